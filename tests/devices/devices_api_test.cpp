// GET "/api/devices" end to end: a prepared camera tree and real PortAudio on
// ALSA devices of a temporary home, through the engine, the request handler
// and the control server, read by an HTTP client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "devices/alsa_home.h"
#include "devices/cameras.h"
#include "engine/engine.h"
#include "platform/linux/camera_list_linux.h"
#include "shell/control_server.h"
#include "shell/handler.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The port the handler believes it serves on: requests name it in their Host
// header, as the control panel's would, while the server listens wherever the
// system put it.
constexpr int kPanelPort = 8770;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One request without a body, bounded by `timeout` as a whole.
Reply send(http::verb method, std::uint16_t port, const std::string& target,
           std::chrono::seconds timeout = std::chrono::seconds(20)) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(kPanelPort));
  req.keep_alive(false);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code result = net::error::timed_out;
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return void(result = ec);
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) return void(result = wec);
      http::async_read(stream, buffer, res, [&](beast::error_code rec, std::size_t) { result = rec; });
    });
  });
  ioc.run();
  if (result) throw std::runtime_error(target + ": " + result.message());
  return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

Reply get(std::uint16_t port, const std::string& target) { return send(http::verb::get, port, target); }

// The camera tree of the machine: sysfs entries and device nodes holding the
// capabilities VIDIOC_QUERYCAP would give.
class CameraTree {
 public:
  CameraTree() : dir_("v4l2-tree") { fs::create_directories(dir_.path() / "sys" / "class" / "video4linux"); }
  void node(const std::string& entry, const std::string& name, std::uint32_t caps) const {
    dir_.write(fs::path("sys/class/video4linux") / entry / "name", name + "\n");
    dir_.write(fs::path("dev") / entry, std::to_string(caps));
  }
  void break_it() const { fs::remove_all(dir_.path() / "sys"); }

  // listar_cameras over this tree, counting its calls.
  EngineHooks hooks(std::atomic<int>& calls) const {
    EngineHooks h;
    h.listar_cameras = [this, &calls] {
      ++calls;
      return listar_cameras(
          [this] { return platform::v4l2::list_capture_nodes(platform::v4l2::Roots::under(dir_.path()), caps_from_node); });
    };
    return h;
  }

 private:
  static Result<std::uint32_t> caps_from_node(const fs::path& node) {
    std::ifstream in(node);
    std::uint32_t caps = 0;
    if (!(in >> caps)) return Result<std::uint32_t>::fail("no node " + node.string());
    return Result<std::uint32_t>::ok(caps);
  }
  test::ScratchDir dir_;
};

// An engine, its handler and a control server on a free port of 127.0.0.1.
class Served {
 public:
  explicit Served(EngineHooks hooks) : eng_(Constants{}, std::move(hooks)), handler_(eng_, kPanelPort, "no-panel.html") {
    auto s = ControlServer::listen("127.0.0.1", 0, [this](HttpRequest& req) { return handler_.handle(req); });
    if (!s) throw std::runtime_error(s.error());
    server_ = std::move(*s);
  }
  ~Served() { server_->stop(); }
  std::uint16_t port() const { return server_->port(); }

 private:
  Engine eng_;
  H handler_;
  std::unique_ptr<ControlServer> server_;
};

constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kMeta = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;

// Checks an answer of the route: the cameras exactly as written, then the
// microphones, among which those the temporary home defines, in its order (a
// machine's own ALSA configuration may add devices around them).
void expect_devices(const Reply& reply, const std::string& cams_text) {
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  const std::string head = "{\"cams\": " + cams_text + ", \"mics\": [";
  EXPECT_EQ(reply.body.substr(0, head.size()), head);
  EXPECT_TRUE(reply.body.ends_with("]}")) << reply.body;
  EXPECT_NE(reply.body.find("{\"name\": \"Entrada cable input (s\\u00f3 captura)\"}"), std::string::npos)
      << reply.body;
  auto parsed = Json::parse(reply.body);
  const std::set<std::string> defined{test::kInputOnlyCable, test::kCable, test::kMic, test::kMicOtherCase,
                                      test::kSpeaker, "default"};
  std::vector<std::string> ours;
  for (const auto& m : parsed.at("mics")) {
    EXPECT_EQ(m.size(), 1u) << m.dump();
    auto name = m.at("name").get<std::string>();
    if (defined.count(name)) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{test::kInputOnlyCable, test::kCable, test::kMic, test::kMicOtherCase,
                                            "default"}));
}

class DevicesRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home_ = new test::PortAudioHome<test::AlsaHome>(); }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(home_->audio_started()) << home_->audio_error(); }

  static inline test::PortAudioHome<test::AlsaHome>* home_ = nullptr;
};

TEST_F(DevicesRoute, AnswersTheCamerasListedAtStartAndTheMicrophonesOfNow) {
  CameraTree tree;
  tree.node("video0", "Integrated Camera", kCapture);
  tree.node("video1", "Integrated Camera", kMeta);
  tree.node("video2", "Velmora", kCapture);
  tree.node("video3", "Câmera USB", kCapture);
  std::atomic<int> calls{0};
  Served served(tree.hooks(calls));

  auto first = get(served.port(), "/api/devices");
  expect_devices(first, "[{\"i\": 0, \"name\": \"Integrated Camera\"}, {\"i\": 3, \"name\": \"C\\u00e2mera USB\"}]");

  // A camera plugged in later waits for the next start; the query part of
  // the target is not part of the path.
  tree.node("video4", "New Camera", kCapture);
  auto second = get(served.port(), "/api/devices?t=2");
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DevicesRoute, CamerasThatCannotBeListedGiveTheFallbackAndNoCamerasGiveNone) {
  CameraTree broken;
  broken.break_it();
  CameraTree empty;
  std::atomic<int> calls{0};
  Served with_fallback(broken.hooks(calls));
  Served without(empty.hooks(calls));
  expect_devices(get(with_fallback.port(), "/api/devices"), "[{\"i\": 0, \"name\": \"C\\u00e2mera padr\\u00e3o\"}]");
  expect_devices(get(without.port(), "/api/devices"), "[]");
}

TEST_F(DevicesRoute, RequestsAtOnceAllGetTheWholeAnswer) {
  CameraTree tree;
  tree.node("video0", "Integrated Camera", kCapture);
  std::atomic<int> calls{0};
  Served served(tree.hooks(calls));

  constexpr int kClients = 8;
  std::vector<Reply> replies(kClients);
  std::vector<std::string> errors(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        try {
          replies[i] = get(served.port(), "/api/devices");
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
  }
  expect_devices(replies[0], "[{\"i\": 0, \"name\": \"Integrated Camera\"}]");
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(replies[i].status, 200u);
    EXPECT_EQ(replies[i].body, replies[0].body);
  }
}

TEST_F(DevicesRoute, OnlyTheExactPathByGetHasTheRoute) {
  CameraTree tree;
  std::atomic<int> calls{0};
  Served served(tree.hooks(calls));
  EXPECT_EQ(get(served.port(), "/api/devices/").status, 404u);
  EXPECT_EQ(send(http::verb::post, served.port(), "/api/devices").status, 404u);
}

// PortAudio not started (this suite runs in a process of its own, or after
// the one above has ended PortAudio): the list cannot be read, and the route
// says so instead of answering a list without microphones.
TEST(DevicesRouteWithoutAudio, AnswersTheFailureAs500) {
  CameraTree tree;
  tree.node("video0", "Integrated Camera", kCapture);
  std::atomic<int> calls{0};
  Served served(tree.hooks(calls));
  auto reply = get(served.port(), "/api/devices");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.content_type, "application/json");
  auto body = Json::parse(reply.body);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.size(), 1u);
  ASSERT_TRUE(body["error"].is_string());
  EXPECT_NE(body["error"].get<std::string>().find("PortAudio"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace velmora
