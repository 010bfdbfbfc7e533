// Hostile requests against the real program: every web page the user visits
// can reach its port. Throughout each test a watcher keeps asking for the
// control panel, which must keep being served.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Answer;

const char* const kPostRoutes[] = {"/api/vframe", "/api/auth",  "/api/logout", "/api/personas", "/api/persona_del",
                                   "/api/start",  "/api/stop",  "/api/sync",   "/api/monitor", "/api/sync_auto",
                                   "/api/persona_sync"};

std::atomic<long> g_refused{0};

// A bare connection, left idle: one descriptor each, however many are open.
class IdleConnection {
 public:
  explicit IdleConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect failed");
  }
  ~IdleConnection() { ::close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  // Whether the server has closed it, waiting up to `deadline` for that.
  bool closed_by_server(std::chrono::milliseconds deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
};

std::size_t entries_of(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Asks for the control panel on a fresh connection, again and again, until
// told to end; every answer must be the page. A refused or dropped
// connection is a miss at once; a starved one waits out a deadline that a
// loaded machine under the sanitizers does not reach.
constexpr auto kPanelDeadline = std::chrono::seconds(30);

class PanelWatch {
 public:
  explicit PanelWatch(std::uint16_t port)
      : thread_([this, port](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::optional<Answer> a;
            std::string why;
            try {
              test::HttpConnection c(port, kPanelDeadline);
              c.send_raw("GET / HTTP/1.1\r\nHost: " + test::host_of(port) + "\r\n\r\n");
              a = c.read();
            } catch (const std::exception& e) {
              why = e.what();
            }
            if (a && a->result_int() == 200 && a->body().find("<html") != std::string::npos) {
              ++served_;
            } else {
              ++missed_;
              std::lock_guard g(m_);
              if (first_miss_.empty()) first_miss_ = a ? "answer " + std::to_string(a->result_int()) : why;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  struct Seen {
    long served, missed;
    std::string first_miss;
  };
  // Ends the watch; what it saw.
  Seen end() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard g(m_);
    return {served_.load(), missed_.load(), first_miss_};
  }

 private:
  std::atomic<long> served_{0}, missed_{0};
  std::mutex m_;
  std::string first_miss_;
  std::jthread thread_;
};

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    env_ = test::base_environment();
    env_["HOME"] = dir_.path().string();
    env_["VELMORA_PORT"] = std::to_string(port_);
    env_["VELMORA_WINDOW"] = "none";
    env_["VELMORA_BACKEND"] = test::unreachable_base_url();
    // A stored key: a post that got through to logout would remove it.
    std::ofstream(dir_ / ".velmora_key") << "chave-guardada";
    ::chmod((dir_ / ".velmora_key").c_str(), 0600);
  }
  void start_program() {
    app_ = std::make_unique<test::Process>(VELMORA_BINARY, std::vector<std::string>{}, env_);
    ASSERT_TRUE(app_->stderr_line()) << "the program says where its panel is once it serves";
    watch_ = std::make_unique<PanelWatch>(port_);
  }
  void TearDown() override {
    if (watch_) {
      auto [served, missed, first_miss] = watch_->end();
      EXPECT_GT(served, 0);
      EXPECT_EQ(missed, 0) << "the control panel was not served " << missed << " times of " << served + missed
                           << ", first: " << first_miss;
    }
    if (app_) {
      EXPECT_FALSE(app_->wait(0ms)) << "the program ended";
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / ".velmora_key")) << "a refused request changed nothing";
    std::cout << "hostile: " << g_refused.load() << " requests refused so far" << std::endl;
  }

  std::optional<Answer> raw(const std::string& bytes) {
    test::HttpConnection c(port_);
    c.send_raw(bytes);
    return c.read();
  }
  std::string host() const { return test::host_of(port_); }
  std::string post(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  void expect_refused(const std::optional<Answer>& a, int status, const std::string& what) {
    ASSERT_TRUE(a) << what;
    EXPECT_EQ(a->result_int(), status) << what << ": " << a->body();
    ++g_refused;
  }

  test::ScratchDir dir_;
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::Process> app_;
  std::unique_ptr<PanelWatch> watch_;
};

TEST_F(Hostile, ForeignHostsAndOriginsAreRefusedOnEveryRoute) {
  start_program();
  const std::string port = std::to_string(port_);
  // A page whose own name was rebound to 127.0.0.1 sends its own name as Host.
  for (const std::string& h : std::vector<std::string>{"evil.example:" + port, "127.0.0.1.evil.example:" + port, "localhost", "[::1]:" + port}) {
    for (const char* path : {"/", "/api/status", "/api/me", "/api/fal_token", "/api/preview.jpg"})
      expect_refused(raw(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n"), 403, h + path);
    for (const char* path : kPostRoutes)
      expect_refused(raw(std::string("POST ") + path + " HTTP/1.1\r\nHost: " + h +
                         "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"),
                     403, h + path);
  }
  const std::string origins[] = {"http://evil.example", "null", "http://127.0.0.1:" + port + ".evil.example",
                                 "https://127.0.0.1:" + port, "http://127.0.0.1:" + std::to_string(port_ + 1),
                                 "http://localhost"};
  for (const auto& origin : origins)
    for (const char* path : kPostRoutes)
      expect_refused(raw(post(path, "Origin: " + origin + "\r\nContent-Type: application/json\r\n", "{}")), 403,
                     origin + " " + path);
  auto own = raw(post("/api/sync", "Origin: http://" + host() + "\r\nContent-Type: application/json\r\n", "{}"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->result_int(), 200) << "the panel's own origin gets through";
}

// A page of any site can post a form or text without the browser asking
// first; whatever its Origin says, such a body is refused.
TEST_F(Hostile, CrossSiteFormsAndTextPostsAreRefused) {
  start_program();
  const std::string types[] = {"application/x-www-form-urlencoded", "multipart/form-data; boundary=xyz",
                               "text/plain;charset=UTF-8", "TEXT/PLAIN", " text/plain "};
  for (const auto& type : types) {
    for (const char* path : kPostRoutes) {
      expect_refused(raw(post(path, "Content-Type: " + type + "\r\n", R"({"on": true})")), 415, type + " " + path);
      expect_refused(raw(post(path, "Origin: http://" + host() + "\r\nContent-Type: " + type + "\r\n", R"({"on": true})")),
                     415, type + " with the panel's Origin " + path);
    }
  }
  // What the panel and the command line send still works.
  for (const char* headers : {"Content-Type: application/json\r\n", "", "Content-Type: application/json; charset=utf-8\r\n"}) {
    auto a = raw(post("/api/monitor", headers, R"({"on": false})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200) << headers;
  }
  auto frame = raw(post("/api/vframe", "Content-Type: image/jpeg\r\n", "\xff\xd8\xff"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->result_int(), 200);
}

TEST_F(Hostile, LyingLengthsDeepJsonAndTricklingHeaders) {
  start_program();
  const std::string lengths[] = {"99999999999999999999999", "1000000000000", "-1", "12, 13", "0x10", " "};
  for (const auto& length : lengths) {
    auto a = raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + length + "\r\n\r\n{}");
    ASSERT_TRUE(a) << length;
    EXPECT_TRUE(a->result_int() == 400 || a->result_int() == 413) << length << ": " << a->result_int();
    ++g_refused;
  }
  // A length longer than the body, and the client gone: nothing is answered
  // and nothing is left behind.
  for (int i = 0; i < 50; ++i) {
    test::HttpConnection c(port_);
    c.send_raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1000\r\n\r\n{\"video\"");
  }
  // Bodies nested far deeper than anything the panel sends.
  for (const std::string& deep : {std::string(100000, '['), std::string(200000, '{'),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 50000; ++i) s += "{\"a\":";
                                    return s + "1" + std::string(50000, '}');
                                  }()}) {
    for (const char* path : {"/api/sync", "/api/personas", "/api/start"})
      expect_refused(raw(post(path, "Content-Type: application/json\r\n", deep)), 400, path);
  }
  // Headers a byte at a time from many clients: the panel is served meanwhile.
  std::vector<std::unique_ptr<test::HttpConnection>> tricklers;
  for (int i = 0; i < 40; ++i) tricklers.push_back(std::make_unique<test::HttpConnection>(port_));
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ";
  for (std::size_t byte = 0; byte < head.size() + 60; ++byte) {
    for (auto& t : tricklers) t->send_raw(byte < head.size() ? std::string(1, head[byte]) : "a");
    std::this_thread::sleep_for(20ms);  // the trickle's own pace
  }
  auto status = test::get(port_, "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result_int(), 200);
}

// Far more connections than the server keeps, opened and left idle: the
// oldest idle ones are dropped, the program's descriptors stay bounded and
// the panel is served all the while.
TEST_F(Hostile, ThousandsOfIdleConnections) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // The program starts from the common soft limit and raises it itself.
  rlimit low = mine;
  low.rlim_cur = std::min<rlim_t>(1024, mine.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start_program();
  rlimit high = mine;
  high.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);

  std::ifstream limits("/proc/" + std::to_string(app_->pid()) + "/limits");
  std::string line, seen;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) seen = line;
  std::istringstream fields(seen.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << "the soft limit is raised to the hard one: " << seen;

  const std::size_t n = std::min<std::size_t>(3000, high.rlim_cur > 300 ? high.rlim_cur - 300 : 0);
  ASSERT_GT(n, 600u) << "the test needs descriptors of its own";
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (std::size_t i = 0; i < n; ++i) idle.push_back(std::make_unique<IdleConnection>(port_));
  for (int i = 0; i < 5; ++i) {
    auto page = test::get(port_, "/");
    ASSERT_TRUE(page) << "the panel with " << n << " idle connections open";
    EXPECT_EQ(page->result_int(), 200);
  }
  std::size_t fds = entries_of("/proc/" + std::to_string(app_->pid()) + "/fd");
  EXPECT_LT(fds, 256u + 100u) << "descriptors of the program with " << n << " connections open";
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < 200; ++i) dropped += idle[i]->closed_by_server(5s);
  EXPECT_EQ(dropped, 200u) << "the oldest idle connections are the ones dropped";
  g_refused += static_cast<long>(n > 256 ? n - 256 : 0);
  std::cout << "hostile: " << n << " idle connections, the program held " << fds << " descriptors" << std::endl;
}

}  // namespace
}  // namespace velmora
