// The media streams over real TLS against the test media service.

#include "engine/ws_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/test_ca.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;

std::string stream_of(const test::TestMediaService& service) {
  return "wss://127.0.0.1:" + std::to_string(service.port()) + "/stream";
}

// Adds the test run's own authority through a CA file, the one setting that separates an accepted
// service from a refused one in these tests.
StreamOptions trusting_run_ca() {
  StreamOptions o;
  o.ca_file = test::TestCa::shared().ca_file();
  return o;
}

TEST(WsStream, BinaryMessagesBothWays) {
  test::TestMediaService service;
  auto stream = open_stream(stream_of(service), trusting_run_ca());
  ASSERT_TRUE(stream) << stream.error();
  // A WebSocket frame writes its length in three ways: up to 125 in seven bits, up to 65535 in two
  // more bytes, beyond that in eight. Sent as single frames, 1, 16000 and 300000 bytes take one
  // form each.
  for (std::size_t size : {1u, 16000u, 300000u}) {
    std::vector<std::uint8_t> message(size);
    // Seven is odd, so the pattern runs through all 256 byte values before repeating; byte 37 is
    // 259 cut to 3. Lost or shifted bytes then show up in the comparison.
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE((*stream)->send(message));
    auto back = (*stream)->receive();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, message);
  }
  service.answer_with([](const test::Bytes&) { return test::StreamAnswer::empty(); });
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>{1}));
  auto empty = (*stream)->receive();
  // Success and content are checked apart, because an empty message is a valid result and not an
  // error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "an empty message arrives as one";
}

TEST(WsStream, RefusesWhatItCannotTrust) {
  test::TestCa stranger("Stranger CA");
  test::TestMediaService::Options foreign;
  // The options hold only a pointer to the authority, so it is declared before the service and
  // outlives it.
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
  // Port, path and trust are all right here, so only the scheme can cause the refusal.
  EXPECT_FALSE(open_stream("https://127.0.0.1:" + std::to_string(good.port()) + "/stream", trusting_run_ca()));
  EXPECT_FALSE(open_stream("wss://", trusting_run_ca()));
}

TEST(WsStream, ConnectGivesUpAtItsTimeOut) {
  test::TestMediaService::Options stall;
  stall.stall_handshake = true;
  test::TestMediaService silent(stall);
  auto options = trusting_run_ca();
  // The service never finishes the handshake, so this limit alone ends the attempt, and the error
  // has to say that time ran out.
  options.connect_timeout = 300ms;
  auto stream = open_stream(stream_of(silent), options);
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("tempo esgotado"), std::string::npos) << stream.error();
}

TEST(WsStream, ARefusedUpgradeFailsForWhatItIs) {
  test::TestMediaService service;
  auto options = trusting_run_ca();
  // With a minute to spare, a quick refusal cannot be mistaken for a time-out; the last check
  // wants the time-out text absent from the error.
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
  // The outer optional tells whether receive returned at all, the inner result whether it brought
  // a message. Here it must return and must fail.
  std::optional<Result<std::vector<std::uint8_t>>> got;
  std::jthread receiver([&] { got = s->receive(); });
  std::jthread sender([&] {
    for (int i = 0; i < 50; ++i)
      if (!s->send(std::vector<std::uint8_t>(1000, 1))) break;
  });
  // One message has reached the service before the close, so the stream is known to be in use by
  // then.
  ASSERT_TRUE(service.wait_received(1));
  s->close();
  // Joining first makes the receiver's write to got visible here without a lock.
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

// A WebSocket peer written against the protocol itself, not Beast: TLS from
// Asio, the upgrade and the first frame's header read byte by byte, so the
// test sees exactly what goes on the wire.
class PlainPeer {
 public:
  struct Seen {
    std::string host;
    bool fin = false;
    // No real opcode is negative, so -1 means no frame header was read, while 0 would be a
    // continuation frame.
    int opcode = -1;
    std::uint64_t length = 0;
  };

  // Port 0 lets the system pick a free one, which port() reports. The thread starts last, once the
  // certificate and key its TLS stream needs are loaded.
  PlainPeer() : tls_(net::ssl::context::tls_server), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    auto cert = test::TestCa::shared().issue({"127.0.0.1"});
    tls_.use_certificate_chain(net::buffer(cert.cert_pem));
    tls_.use_private_key(net::buffer(cert.key_pem), net::ssl::context::pem);
    thread_ = std::jthread([this] { serve(); });
  }
  ~PlainPeer() {
    // Wakes an accept that no client came to.
#ifdef _WIN32
    ::shutdown(acceptor_.native_handle(), SD_BOTH);
#else
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
#endif
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Call it once only: a promise gives out a single future, and a second request throws.
  std::future<Seen> seen() { return seen_.get_future(); }

 private:
  void serve() {
    Seen seen;
    try {
      net::ssl::stream<net::ip::tcp::socket> s(ioc_, tls_);
      acceptor_.accept(s.next_layer());
      s.handshake(net::ssl::stream_base::server);
      std::string request;
      net::read_until(s, net::dynamic_buffer(request), "\r\n\r\n");
      // Finds a header by its exact spelling and gives an empty string when it is missing. The 4
      // skips the line break before the name and the colon and space after it.
      auto header = [&](std::string name) {
        auto at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        at += name.size() + 4;
        return request.substr(at, request.find("\r\n", at) - at);
      };
      seen.host = header("Host");
      // The accept value: SHA-1 of the key and the protocol's GUID, in base64.
      std::string key = header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[20];
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
      // Base64 turns the 20 digest bytes into 28 characters, and EVP_EncodeBlock adds a
      // terminating zero: 29 bytes, within the 32.
      unsigned char accept[32] = {};
      EVP_EncodeBlock(accept, digest, sizeof digest);
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
      net::write(s, net::buffer(answer));
      std::uint8_t head[2];
      net::read(s, net::buffer(head));
      // The top bit marks a message's last frame and the low four bits hold the opcode, so a whole
      // binary message starts with 0x82.
      seen.fin = (head[0] & 0x80) != 0;
      seen.opcode = head[0] & 0x0f;
      seen.length = head[1] & 0x7f;
      if (seen.length == 126 || seen.length == 127) {
        std::vector<std::uint8_t> more(seen.length == 126 ? 2 : 8);
        net::read(s, net::buffer(more));
        seen.length = 0;
        // The length comes high byte first. For 100000 the last three bytes are 1, 0x86 and 0xA0:
        // 1, then 256 + 134 = 390, then 390 * 256 + 160 = 100000.
        for (auto b : more) seen.length = seen.length << 8 | b;
      }
      // The mask and the payload, read whole so the sender's write completes.
      std::vector<std::uint8_t> rest(((head[1] & 0x80) ? 4 : 0) + seen.length);
      net::read(s, net::buffer(rest));
      // Told before the wait below, so the test can check the frame while its stream is still
      // open.
      seen_.set_value(seen);
      // Held open until the client closes, as a service would.
      std::uint8_t more[1];
      beast::error_code ec;
      // The error code overload keeps a dropped connection from throwing after the result is set.
      net::read(s, net::buffer(more), ec);
      return;
    } catch (const std::exception&) {
      // What was seen so far is the answer.
    }
    // Reached only after an exception. Setting the partial result keeps a waiting test from
    // blocking on a future nobody fulfils.
    try {
      seen_.set_value(seen);
    } catch (const std::future_error&) {
      // Already told.
    }
  }

  net::io_context ioc_;
  net::ssl::context tls_;
  net::ip::tcp::acceptor acceptor_;
  std::promise<Seen> seen_;
  // Declared last, so it is destroyed and joined first, while the acceptor, the TLS context and
  // the promise used by serve() still exist.
  std::jthread thread_;
};

TEST(WsStream, APlainPeerSeesThePortInTheHostAndEachMessageAsOneFrame) {
  PlainPeer peer;
  auto seen = peer.seen();
  auto stream = open_stream("wss://127.0.0.1:" + std::to_string(peer.port()) + "/stream", trusting_run_ca());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>(100'000, 7)));
  // The bounded wait turns a frame that never comes into a failure instead of a hang.
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  auto s = seen.get();
  EXPECT_EQ(s.host, "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(s.fin) << "not fragmented";
  EXPECT_EQ(s.opcode, 2) << "binary";
  // A message split into frames would show a smaller first length here, besides a clear final bit.
  EXPECT_EQ(s.length, 100'000u);
  (*stream)->close();
}

}  // namespace
}  // namespace velmora
