/*
 * Checks when the server answers, waits, refuses or drops a connection, with small handlers over
 * real sockets. A handler returns either a finished response or a Job, which may block without
 * holding up other requests. Where the order of events matters, a job signals through a promise
 * that it has begun, and the test acts only after that. Servers listen on port 0 and are asked for
 * the port they got, except where a clash is wanted. Whatever a handler refers to is declared
 * before the server, so it outlives it.
 */
#include "shell/control_server.h"

#include <gtest/gtest.h>

#include <future>

#include "support/http_client.h"

namespace velmora {
namespace {

// 11 is how Beast writes HTTP/1.1.
HttpResponse text(std::string body) {
  HttpResponse res{http::status::ok, 11};
  res.body() = std::move(body);
  return res;
}

// A handler whose "/slow" holds a request thread until released; any other
// path is answered "fast" at once.
struct SlowRoute {
  // A promise can be set only once, so a SlowRoute serves a single "/slow" request.
  std::promise<void> release, started;
  // Must stay below release, since members are initialised in the order of their declaration and
  // this one takes release's future.
  std::shared_future<void> released = release.get_future().share();

  // The handler and its jobs keep a pointer to this object, so the object must not move or go away
  // while the server runs.
  RequestHandler handler() {
    return [this](HttpRequest& req) -> Handling {
      if (req.target() == "/slow")
        return Job([this] {
          started.set_value();
          released.wait();
          return text("slow");
        });
      return text("fast");
    };
  }
};

TEST(ControlServer, AJobThatBlocksDoesNotDelayOtherRequests) {
  SlowRoute route;
  auto server = ControlServer::listen("127.0.0.1", 0, route.handler());
  ASSERT_TRUE(server) << server.error();
  auto port = (*server)->port();

  test::HttpConnection slow(port);
  slow.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // From here the job is known to be blocked, so the quick answers below are given while it is
  // under way.
  route.started.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    auto fast = test::get(port, "/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body(), "fast");
  }
  // Must come before the read, which would otherwise wait for an answer that is held back.
  route.release.set_value();
  auto answer = slow.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "slow");
}

TEST(ControlServer, KeepsTheConnectionForTheNextRequest) {
  auto server = ControlServer::listen("127.0.0.1", 0, [](HttpRequest& req) -> Handling {
    return text(std::string(req.target()));
  });
  ASSERT_TRUE(server);
  test::HttpConnection c((*server)->port());
  // Both requests go out in one write, so bytes of the second may be read along with the first;
  // the server has to keep them and answer in order.
  c.send_raw("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read(), b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body(), "/a");
  EXPECT_EQ(b->body(), "/b");
}

TEST(ControlServer, APortThatIsTakenIsRefused) {
  auto handler = [](HttpRequest&) -> Handling { return text(""); };
  auto first = ControlServer::listen("127.0.0.1", 0, handler);
  ASSERT_TRUE(first);
  // The first server is still alive and holds the port, so the refusal comes back as an error
  // value with a message for the user.
  auto second = ControlServer::listen("127.0.0.1", (*first)->port(), handler);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("em uso"), std::string::npos) << second.error();
}

TEST(ControlServer, ATricklingClientIsCutOffAtTheDeadline) {
  ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(300);
  auto server = ControlServer::listen("127.0.0.1", 0, [](HttpRequest&) -> Handling { return text("x"); }, options);
  ASSERT_TRUE(server);
  test::HttpConnection silent((*server)->port());
  test::HttpConnection trickle((*server)->port());
  // Announces ten body bytes and sends two, so the server is left waiting inside the body, while
  // the silent client never sends a header. The deadline has to cover both.
  trickle.send_raw("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(trickle.closed_by_server());
  EXPECT_TRUE(test::get((*server)->port(), "/")) << "the server goes on serving";
}

TEST(ControlServer, PastItsConnectionsTheOldestIdleOnesAreDropped) {
  SlowRoute route;
  ServerOptions options;
  options.max_connections = 4;
  auto server = ControlServer::listen("127.0.0.1", 0, route.handler(), options);
  ASSERT_TRUE(server);
  auto port = (*server)->port();
  test::HttpConnection busy(port);
  busy.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  route.started.get_future().wait();
  std::vector<std::unique_ptr<test::HttpConnection>> idle;
  // With the busy connection and the later "/fast" one this makes 14 against a limit of 4, so 10
  // have to go. The first eight idle ones are checked, which leaves a margin of two.
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<test::HttpConnection>(port));
  auto fast = test::get(port, "/fast");
  ASSERT_TRUE(fast) << "a new connection is served";
  EXPECT_EQ(fast->body(), "fast");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(idle[i]->closed_by_server()) << "idle connection " << i;
  route.release.set_value();
  auto answer = busy.read();
  ASSERT_TRUE(answer) << "a connection being answered is never the one dropped";
  EXPECT_EQ(answer->body(), "slow");
}

TEST(ControlServer, StopWaitsForJobsUnderWay) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto server = ControlServer::listen("127.0.0.1", 0, [&](HttpRequest&) -> Handling {
    return Job([&] {
      // Signals before the job is done, so that stop() may be called while it is still running. If
      // stop() did not wait, finished could still be false when it is read.
      started.set_value();
      finished = true;
      return text("late");
    });
  });
  ASSERT_TRUE(server);
  test::HttpConnection c((*server)->port());
  c.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  (*server)->stop();
  EXPECT_TRUE(finished);
  (*server)->stop();  // a second stop is harmless
}

}  // namespace
}  // namespace velmora
