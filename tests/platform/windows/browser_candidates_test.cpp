// Where the control panel's window looks for Edge and Chrome on Windows.

#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/environment.h"
#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

// The three folders the browsers install under, pointed at a scratch folder for one test.
class InstallFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      test::set_environment(name, (dir_ / name).string());
    }
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) test::set_environment(name.c_str(), *old);
      else test::unset_environment(name.c_str());
    }
  }
  std::filesystem::path install(const char* base, const char* program) { return dir_.write(std::string(base) + "/" + program, "MZ"); }

  static constexpr const char* kNames[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  test::ScratchDir dir_{"velmora-browsers"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstallFolders, EdgeComesBeforeChromeWhereverEachIsInstalled) {
  EXPECT_TRUE(browser_candidates().empty()) << "neither installed";
  auto chrome = install("LOCALAPPDATA", "Google/Chrome/Application/chrome.exe");  // for one user
  EXPECT_EQ(browser_candidates(), std::vector<std::filesystem::path>{chrome});
  auto edge = install("ProgramFiles(x86)", "Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(browser_candidates(), (std::vector<std::filesystem::path>{edge, chrome}));
  // For all users as well: the Program Files copy is taken, once.
  auto chrome_all = install("ProgramFiles", "Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(browser_candidates(), (std::vector<std::filesystem::path>{edge, chrome_all}));
}

}  // namespace
}  // namespace velmora::platform
