#include "shell/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace velmora {
namespace {

Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, Defaults) {
  auto s = read_settings(env_of({}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->backend, VELMORA_TEST_BACKEND_URL);
  EXPECT_EQ(s->port, 8770);
  EXPECT_FALSE(s->ca_file);
  EXPECT_EQ(s->window, Settings::Window::automatic);
}

TEST(Settings, GoodValues) {
  test::TempDir dir;
  std::ofstream(dir / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  auto s = read_settings(env_of({{"VELMORA_BACKEND", "https://127.0.0.1:9443/api"},
                                 {"VELMORA_CA_FILE", (dir / "ca.pem").string()},
                                 {"VELMORA_PORT", "65535"},
                                 {"VELMORA_WINDOW", "/bin/sh"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->backend, "https://127.0.0.1:9443/api");
  EXPECT_EQ(s->ca_file, dir / "ca.pem");
  EXPECT_EQ(s->port, 65535);
  EXPECT_EQ(s->window, Settings::Window::browser);
  EXPECT_EQ(s->browser, "/bin/sh");
  EXPECT_EQ(read_settings(env_of({{"VELMORA_WINDOW", "none"}}))->window, Settings::Window::none);
}

TEST(Settings, BadValuesNameTheSetting) {
  test::TempDir dir;
  std::ofstream(dir / "plain.txt") << "x";
  const std::pair<const char*, const char*> cases[] = {
      {"VELMORA_PORT", "abc"},       {"VELMORA_PORT", ""},          {"VELMORA_PORT", "0"},
      {"VELMORA_PORT", "65536"},     {"VELMORA_PORT", "-1"},        {"VELMORA_PORT", "80x"},
      {"VELMORA_PORT", " 8770"},     {"VELMORA_CA_FILE", "/nonexistent/ca.pem"},
      {"VELMORA_CA_FILE", "/tmp"},   {"VELMORA_BACKEND", "http://backend.example/api"},
      {"VELMORA_BACKEND", "backend.example"},                       {"VELMORA_WINDOW", "/nonexistent/browser"},
  };
  for (auto [name, value] : cases) {
    auto s = read_settings(env_of({{name, value}}));
    ASSERT_FALSE(s) << name << "=" << value;
    EXPECT_NE(s.error().find(name), std::string::npos) << s.error();
    EXPECT_EQ(s.error().find('\n'), std::string::npos) << "one line";
  }
  auto not_executable = read_settings(env_of({{"VELMORA_WINDOW", (dir / "plain.txt").string()}}));
  EXPECT_FALSE(not_executable);
}

TEST(Settings, HelpListsEverySetting) {
  auto help = help_text();
  for (const char* name : {"VELMORA_BACKEND", "VELMORA_CA_FILE", "VELMORA_PORT", "VELMORA_WINDOW"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace velmora
