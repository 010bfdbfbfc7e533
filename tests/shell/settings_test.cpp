/*
 * Feeds made-up environments to read_settings and help_text and checks what comes back. A test
 * describes its variables as a map, env_of turns that map into the lookup function both calls
 * take, and the outcome is either a filled settings value or an error text. Cases that need real
 * files build them in a scratch directory first, because the paths are checked against the disk.
 * The tests share no state, so they can run in any order.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <opencv2/videoio.hpp>

#include "platform/program_path.h"
#include "support/scratch_dir.h"

namespace velmora {
namespace {

// The map is moved into the closure, so the returned lookup owns its variables and stays valid
// after this call. A missing name gives nullopt while a name mapped to "" gives an empty string,
// and the tests depend on that difference: no VELMORA_PORT means 8770, an empty one is an error.
Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, Defaults) {
  auto s = read_settings(env_of({}));
  // Stops the test on an error, since the lines below dereference the result.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->backend, VELMORA_TEST_BACKEND_URL);
  EXPECT_EQ(s->port, 8770);
  EXPECT_FALSE(s->ca_file);
  EXPECT_EQ(s->window, Settings::Window::automatic);
  EXPECT_EQ(s->webcam.kind, platform::WebcamSource::Kind::camera);
  EXPECT_EQ(s->vcam.kind, platform::VirtualCameraChoice::Kind::system);
}

TEST(Settings, GoodValues) {
  test::ScratchDir dir;
  // Only the opening line of a certificate is written, so the test also shows that reading the
  // settings does not demand a complete one.
  std::ofstream(dir / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  // A program that runs on either system: this test's own.
  const std::string program = platform::executable_path().string();
  // 65535 is the highest port 16 bits can hold; 65536 is among the bad values below.
  auto s = read_settings(env_of({{"VELMORA_BACKEND", "https://127.0.0.1:9443/api"},
                                 {"VELMORA_CA_FILE", (dir / "ca.pem").string()},
                                 {"VELMORA_PORT", "65535"},
                                 {"VELMORA_WINDOW", program}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->backend, "https://127.0.0.1:9443/api");
  EXPECT_EQ(s->ca_file, dir / "ca.pem");
  EXPECT_EQ(s->port, 65535);
  // A path to an executable selects the browser kind and is kept in `browser`, whereas "none" is a
  // keyword.
  EXPECT_EQ(s->window, Settings::Window::browser);
  EXPECT_EQ(s->browser, program);
  EXPECT_EQ(read_settings(env_of({{"VELMORA_WINDOW", "none"}}))->window, Settings::Window::none);
}

TEST(Settings, WebcamAndVirtualCamera) {
  test::ScratchDir dir;
  auto video = dir / "clip.avi";
  {
    // The writer lives in its own block so that its destructor finishes the file before
    // read_settings looks at it. The size is width by height, 64 by 48, but cv::Mat takes rows
    // first, hence 48, 64.
    cv::VideoWriter writer(video.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                           cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)));
  }
  // One environment and the four values it must produce; a path stays empty unless its kind uses
  // one. Empty webcam and virtual camera variables act as if unset, unlike an empty port. After
  // "y4m:" the rest is kept verbatim, so "y4m:/tmp/out put.y4m" yields "/tmp/out put.y4m", space
  // included.
  struct Case {
    std::map<std::string, std::string> env;
    platform::WebcamSource::Kind webcam;
    std::filesystem::path file;
    platform::VirtualCameraChoice::Kind vcam;
    std::filesystem::path y4m;
  } cases[] = {
      {{{"VELMORA_WEBCAM", "test-pattern"}}, platform::WebcamSource::Kind::test_pattern, {},
       platform::VirtualCameraChoice::Kind::system, {}},
      {{{"VELMORA_WEBCAM", video.string()}}, platform::WebcamSource::Kind::file, video,
       platform::VirtualCameraChoice::Kind::system, {}},
      {{{"VELMORA_WEBCAM", ""}, {"VELMORA_VCAM", ""}}, platform::WebcamSource::Kind::camera, {},
       platform::VirtualCameraChoice::Kind::system, {}},
      {{{"VELMORA_VCAM", "none"}}, platform::WebcamSource::Kind::camera, {}, platform::VirtualCameraChoice::Kind::none, {}},
      {{{"VELMORA_VCAM", platform::system_virtual_camera_name()}}, platform::WebcamSource::Kind::camera, {},
       platform::VirtualCameraChoice::Kind::system, {}},
      {{{"VELMORA_VCAM", "y4m:/tmp/out put.y4m"}}, platform::WebcamSource::Kind::camera, {},
       platform::VirtualCameraChoice::Kind::y4m, "/tmp/out put.y4m"},
      {{{"VELMORA_VCAM", "y4m:relative.y4m"}}, platform::WebcamSource::Kind::camera, {},
       platform::VirtualCameraChoice::Kind::y4m, "relative.y4m"},
  };
  for (const auto& c : cases) {
    auto s = read_settings(env_of(c.env));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->webcam.kind, c.webcam);
    EXPECT_EQ(s->webcam.file, c.file);
    EXPECT_EQ(s->vcam.kind, c.vcam);
    EXPECT_EQ(s->vcam.y4m, c.y4m);
  }
}

TEST(Settings, BadValuesNameTheSetting) {
  test::ScratchDir dir;
  std::ofstream(dir / "plain.txt") << "x";
  // Near misses for each rule: "80x" and " 8770" show that the whole port text must be a number,
  // "/tmp" exists but is a directory, and "NONE" and "Test-Pattern" show that keywords are
  // case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"VELMORA_PORT", "abc"},       {"VELMORA_PORT", ""},          {"VELMORA_PORT", "0"},
      {"VELMORA_PORT", "65536"},     {"VELMORA_PORT", "-1"},        {"VELMORA_PORT", "80x"},
      {"VELMORA_PORT", " 8770"},     {"VELMORA_CA_FILE", "/nonexistent/ca.pem"},
      {"VELMORA_CA_FILE", "/tmp"},   {"VELMORA_BACKEND", "http://backend.example/api"},
      {"VELMORA_BACKEND", "backend.example"},                       {"VELMORA_WINDOW", "/nonexistent/browser"},
      {"VELMORA_WEBCAM", "/nonexistent/clip.mp4"},                  {"VELMORA_WEBCAM", "/tmp"},
      {"VELMORA_WEBCAM", "Test-Pattern"},                           {"VELMORA_VCAM", "y4m:"},
      {"VELMORA_VCAM", "Y4M:/tmp/out.y4m"},                         {"VELMORA_VCAM", "NONE"},
      {"VELMORA_VCAM", "v4l2"},                                     {"VELMORA_VCAM", "/tmp/out.y4m"},
  };
  for (auto [name, value] : cases) {
    // Just one variable is set, so the error has to name that one.
    auto s = read_settings(env_of({{name, value}}));
    ASSERT_FALSE(s) << name << "=" << value;
    EXPECT_NE(s.error().find(name), std::string::npos) << s.error();
    EXPECT_EQ(s.error().find('\n'), std::string::npos) << "one line";
  }
  // Unlike /nonexistent/browser this file exists, so the refusal comes from its not being a
  // program.
  auto not_executable = read_settings(env_of({{"VELMORA_WINDOW", (dir / "plain.txt").string()}}));
  EXPECT_FALSE(not_executable);
  auto not_a_video = read_settings(env_of({{"VELMORA_WEBCAM", (dir / "plain.txt").string()}}));
  ASSERT_FALSE(not_a_video);
  EXPECT_NE(not_a_video.error().find("VELMORA_WEBCAM"), std::string::npos) << not_a_video.error();
}

TEST(Settings, HelpListsEverySetting) {
  auto help = help_text(env_of({}));
  for (const char* name : {"VELMORA_BACKEND", "VELMORA_CA_FILE", "VELMORA_PORT", "VELMORA_WINDOW", "VELMORA_WEBCAM",
                           "VELMORA_VCAM", "test-pattern", "y4m:", platform::system_virtual_camera_name()})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

// The help ends with the virtual camera VELMORA_VCAM chooses, probed.
TEST(Settings, HelpSaysWhichVirtualCameraIsInUseAndWhyItCannotBeUsed) {
  test::ScratchDir dir;
  // Each value is paired with how its line must begin. A y4m file that does not exist yet counts
  // as available if its folder does. An invalid value still produces the help, and its expected
  // text stops after the quoted value, leaving the wording that follows unchecked.
  const std::pair<std::string, std::string> cases[] = {
      {"y4m:" + (dir / "out.y4m").string(), "y4m:" + (dir / "out.y4m").string() + " (disponível)"},
      {"y4m:" + (dir / "missing" / "out.y4m").string(),
       "y4m:" + (dir / "missing" / "out.y4m").string() + " (indisponível: a pasta " + (dir / "missing").string() +
           " não existe)"},
      {"none", "câmera virtual (indisponível: desligada (VELMORA_VCAM=none))"},
      {"bogus", "nenhuma (VELMORA_VCAM inválido: \"bogus\""},
  };
  for (const auto& [vcam, says] : cases) {
    auto help = help_text(env_of({{"VELMORA_VCAM", vcam}}));
    // The leading newline makes the match start at the beginning of a line.
    EXPECT_NE(help.find("\nCâmera virtual em uso: " + says), std::string::npos) << help;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.y4m")) << "the help makes nothing";
}

}  // namespace
}  // namespace velmora
