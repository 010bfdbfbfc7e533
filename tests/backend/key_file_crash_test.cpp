// The key file when the program is killed: the real program logs in again
// and again against the test backend, each login bringing a new key, and is
// killed (SIGKILL) at a random moment. The key file must then hold a whole
// key, the one last confirmed or a newer one, readable by its owner only,
// and the program started again must use it.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Reply;

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Keys long enough that a torn write could not pass for a whole one.
std::string key_number(long n) { return "chave-" + std::to_string(n) + "-" + std::string(3000, 'k') + "-fim"; }

TEST(KeyFileCrash, AKilledLoginLeavesAWholeKey) {
  const long rounds = [] {
    const char* v = std::getenv("VELMORA_KEY_CRASH_ROUNDS");
    return v && *v ? std::strtol(v, nullptr, 10) : 30;
  }();
  const auto seed = static_cast<std::uint32_t>(std::random_device{}());
  std::cout << "key file crash: seed " << seed << ", " << rounds << " rounds" << std::endl;
  std::minstd_rand rng(seed);

  test::ScratchDir home;
  const auto keyfile = home / ".velmora_key";
  test::TestBackend backend;
  std::atomic<long> issued{0};
  backend.on("POST", "/auth/login", [&](const test::ArrivedRequest&) {
    return Reply::json({{"api_key", key_number(++issued)}, {"email", "a@b.c"}, {"creditos", 1}});
  });
  backend.on("GET", "/personas", Reply::json(Json::array()));

  auto env = test::base_environment();
  env["HOME"] = home.path().string();
  env["VELMORA_WINDOW"] = "none";
  env["VELMORA_BACKEND"] = backend.base_url();
  env["VELMORA_CA_FILE"] = test::TestCa::shared().ca_file().string();

  long confirmed = 0;  // the newest key whose login the program answered
  long kills_mid_login = 0;
  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const auto port = test::free_port();
    env["VELMORA_PORT"] = std::to_string(port);
    test::Process app(VELMORA_BINARY, {}, env);
    ASSERT_TRUE(app.stderr_line()) << "the program serves";

    if (confirmed > 0) {
      // The program started again holds the key the file holds.
      std::size_t before = backend.requests().size();
      auto list = test::get(port, "/api/personas");
      ASSERT_TRUE(list);
      ASSERT_TRUE(backend.wait_for_requests(before + 1));
      auto auth = backend.requests().back().header("authorization");
      EXPECT_EQ(auth.value_or(""), "Bearer " + contents(keyfile));
    }

    auto login = [&]() -> std::optional<bool> {
      try {
        auto a = test::post(port, "/api/auth", R"({"mode": "login", "email": "a@b.c", "senha": "x"})",
                            {{"Content-Type", "application/json"}});
        if (!a) return std::nullopt;
        auto answer = Json::parse(a->body(), nullptr, false);
        return answer.is_object() && answer.value("ok", false) == true;
      } catch (const std::exception&) {
        return std::nullopt;  // the program is gone
      }
    };
    if (confirmed == 0) {
      ASSERT_EQ(login(), std::optional<bool>(true));
      confirmed = issued;
    }
    std::atomic<bool> done{false};
    std::atomic<long> last_ok{confirmed};
    std::jthread logins([&] {
      while (!done) {
        auto ok = login();
        if (!ok) return;  // killed
        // Confirmed means written: the answer comes after the file is in place.
        if (*ok) last_ok = issued.load();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));  // a random moment of the logins
    app.signal(SIGKILL);
    ASSERT_EQ(app.wait(), 128 + SIGKILL);
    done = true;
    logins.join();
    kills_mid_login += last_ok.load() < issued.load();

    ASSERT_TRUE(std::filesystem::exists(keyfile)) << "after " << issued << " logins";
    std::string held = contents(keyfile);
    long held_n = -1;
    for (long n = std::max(1L, confirmed); n <= issued; ++n)
      if (held == key_number(n)) held_n = n;
    EXPECT_NE(held_n, -1) << "not a whole key: " << held.size() << " bytes, starting " << held.substr(0, 20);
    EXPECT_GE(held_n, last_ok.load()) << "a confirmed login was lost";
    EXPECT_EQ(mode_of(keyfile), 0600u);
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
      EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path() << " is readable by others";
    confirmed = std::max(confirmed, held_n);
  }
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    leftovers += e.path().filename().string().rfind(".velmora_key.", 0) == 0;
  std::cout << "key file crash: " << rounds << " kills, " << issued << " logins, " << kills_mid_login
            << " kills with a login under way, " << leftovers << " unfinished temporary files left" << std::endl;
}

}  // namespace
}  // namespace velmora
