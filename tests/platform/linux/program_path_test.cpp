// Where the user's own files go: the home folder, never the folder the
// program happened to be started in.

#include "platform/program_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

// Sets HOME for one test and gives the old value back after it.
class HomeVariable : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir) << "the test user has a passwd entry";
    passwd_home_ = pw->pw_dir;
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::optional<std::string> saved_;
  std::string passwd_home_;
};

TEST_F(HomeVariable, AnAbsoluteHomeIsUsedAndAnyOtherFallsBackToThePasswdEntry) {
  struct Case {
    const char* home;  // nullptr: unset
    bool from_home;
  } cases[] = {{"/srv/users/ana", true}, {"relative/home", false}, {"", false}, {".", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    std::string what = c.home ? std::string("HOME=\"") + c.home + "\"" : "HOME unset";
    auto home = home_directory();
    EXPECT_EQ(home, c.from_home ? std::filesystem::path(c.home) : std::filesystem::path(passwd_home_)) << what;
    EXPECT_TRUE(home.is_absolute()) << what;
  }
}

}  // namespace
}  // namespace velmora::platform
