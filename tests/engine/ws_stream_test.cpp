// The media streams over real TLS against the test media service.

#include "engine/ws_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_ca.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string stream_of(const test::TestMediaService& service) {
  return "wss://127.0.0.1:" + std::to_string(service.port()) + "/stream";
}

StreamOptions trusting_run_ca() {
  StreamOptions o;
  o.ca_file = test::TestCa::shared().ca_file();
  return o;
}

TEST(WsStream, BinaryMessagesBothWays) {
  test::TestMediaService service;
  auto stream = open_stream(stream_of(service), trusting_run_ca());
  ASSERT_TRUE(stream) << stream.error();
  for (std::size_t size : {1u, 16000u, 300000u}) {
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE((*stream)->send(message));
    auto back = (*stream)->receive();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, message);
  }
  service.answer_with([](const test::Bytes&) { return test::StreamAnswer::empty(); });
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>{1}));
  auto empty = (*stream)->receive();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "an empty message arrives as one";
}

TEST(WsStream, RefusesWhatItCannotTrust) {
  test::TestCa stranger("Stranger CA");
  test::TestMediaService::Options foreign;
  foreign.ca = &stranger;
  test::TestMediaService untrusted(foreign);
  auto refused = open_stream(stream_of(untrusted), trusting_run_ca());
  EXPECT_FALSE(refused) << "a certificate from an authority nobody trusts";

  test::TestMediaService::Options other_name;
  other_name.cert_names = {"media.example"};
  test::TestMediaService misnamed(other_name);
  EXPECT_FALSE(open_stream(stream_of(misnamed), trusting_run_ca())) << "a certificate for another host";

  test::TestMediaService good;
  EXPECT_FALSE(open_stream(stream_of(good), StreamOptions{})) << "the run's authority only through the CA file";
  EXPECT_FALSE(open_stream("https://127.0.0.1:" + std::to_string(good.port()) + "/stream", trusting_run_ca()));
  EXPECT_FALSE(open_stream("wss://", trusting_run_ca()));
}

TEST(WsStream, ConnectGivesUpAtItsTimeOut) {
  test::TestMediaService::Options stall;
  stall.stall_handshake = true;
  test::TestMediaService silent(stall);
  auto options = trusting_run_ca();
  options.connect_timeout = 300ms;
  auto stream = open_stream(stream_of(silent), options);
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("tempo esgotado"), std::string::npos) << stream.error();
}

TEST(WsStream, ARefusedUpgradeFailsForWhatItIs) {
  test::TestMediaService service;
  auto options = trusting_run_ca();
  options.connect_timeout = 60s;
  auto refused = open_stream("wss://127.0.0.1:" + std::to_string(service.port()) + "/not-a-stream", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("tempo esgotado"), std::string::npos) << refused.error();
}

TEST(WsStreamThreads, ACloseFromAnotherThreadFreesAWaitingReceive) {
  test::TestMediaService service;
  service.answer_with([](const test::Bytes&) { return test::StreamAnswer::silence(); });
  auto stream = open_stream(stream_of(service), trusting_run_ca());
  ASSERT_TRUE(stream) << stream.error();
  std::shared_ptr<MediaStream> s = *stream;
  std::optional<Result<std::vector<std::uint8_t>>> got;
  std::jthread receiver([&] { got = s->receive(); });
  std::jthread sender([&] {
    for (int i = 0; i < 50; ++i)
      if (!s->send(std::vector<std::uint8_t>(1000, 1))) break;
  });
  ASSERT_TRUE(service.wait_received(1));
  s->close();
  receiver.join();
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(s->send(std::vector<std::uint8_t>{1})) << "a closed stream sends nothing";
  EXPECT_FALSE(s->receive());
  s->close();  // twice is harmless
  EXPECT_TRUE(service.wait_streams_open(0));
}

TEST(WsStreamThreads, TheServiceClosingEndsTheReceive) {
  test::TestMediaService service;
  service.answer_with([](const test::Bytes&) { return test::StreamAnswer::close(); });
  auto stream = open_stream(stream_of(service), trusting_run_ca());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>{1, 2}));
  auto got = (*stream)->receive();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace velmora
