// The program as a user runs it: a real process, its settings, its window
// and its end.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <opencv2/videoio.hpp>

#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The stream is a temporary, so it is flushed and closed at the end of its statement. The script
// is then complete on disk before chmod makes it executable and before a test starts it.
void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// A file that is missing gives an empty string rather than an error, so a comparison in a test
// fails and shows what was expected.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program looks at its window once a second: give it a few looks.
void expect_no_exit_yet(test::Process& app) { EXPECT_FALSE(app.wait(2500ms)) << "the program ended early"; }

// Gives a test its own folder, port and environment. A test changes env_ first and then calls
// start(), since a running process does not see later changes to the map.
class App : public testing::Test {
 protected:
  void SetUp() override {
    // Picked before the program starts, so that a test can build the address it expects to read on
    // stderr.
    port_ = test::free_port();
    std::filesystem::create_directories(dir_ / "bin");
    env_ = test::base_environment();
    // With the home and cache folders inside dir_, the key file is looked for at dir_/.velmora_key
    // and the browser profile lands in dir_/cache/velmora_win, where tests plant or expect them.
    env_["HOME"] = dir_.path().string();
    env_["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env_["VELMORA_PORT"] = std::to_string(port_);
    // Not a setting of the program: it passes through the program's environment to the fake
    // browser, whose script writes its arguments there.
    env_["FAKE_DIR"] = dir_.path().string();
  }

  std::unique_ptr<test::Process> start(const std::vector<std::string>& args = {}) {
    return std::make_unique<test::Process>(VELMORA_BINARY, args, env_);
  }

  // A browser that records its arguments, says so on stderr and runs until killed.
  std::string fake_browser() {
    auto p = dir_ / "bin" / "fake-browser";
    // The arguments are written before the line on stderr, so a test that has read the line may
    // read the file. $$ is the shell's pid, and exec lets sleep take over that same process, so a
    // signal to the reported pid ends the browser itself and leaves no child behind.
    write_script(p,
                 "printf '%s\\n' \"$@\" > \"$FAKE_DIR/args\"\n"
                 "echo \"fake-browser $$ started\" >&2\n"
                 "exec /bin/sleep 600\n");
    return p.string();
  }

  // Waits for the fake browser's line and gives its pid.
  static pid_t browser_pid(test::Process& app, const std::string& word) {
    // Lines from the program itself share this stderr and are skipped. "fake-browser 4242 started"
    // yields pid 4242 when word is "started"; if the second word is no number the extraction
    // fails, said stays empty and the line does not match.
    while (auto line = app.stderr_line()) {
      std::istringstream in(*line);
      std::string name, said;
      pid_t pid = -1;
      in >> name >> pid >> said;
      if (name == "fake-browser" && said == word) return pid;
    }
    // Callers must check for a positive pid before they use it: kill() with -1 signals every
    // process the user is allowed to signal.
    return -1;
  }

  test::ScratchDir dir_;
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
};

// Help is a success and ends with 0; an unknown option ends with 2, the same code as a bad
// setting, and is named on stderr.
TEST_F(App, HelpListsTheSettings) {
  auto app = start({"--help"});
  EXPECT_EQ(app->wait(), 0);
  auto bad = start({"--nope"});
  EXPECT_EQ(bad->wait(), 2);
  EXPECT_NE(bad->stderr_line().value_or("").find("--nope"), std::string::npos);
}

TEST_F(App, ABadSettingEndsStartUpWithOneLine) {
  // One value that does not parse as a number and two paths that do not exist, each reported under
  // the name of its variable.
  const std::pair<const char*, const char*> cases[] = {
      {"VELMORA_PORT", "abc"}, {"VELMORA_CA_FILE", "/nonexistent/ca.pem"}, {"VELMORA_WINDOW", "/nonexistent/browser"}};
  for (auto [name, value] : cases) {
    // A fresh copy for each case, so that an earlier bad value cannot be the one reported.
    auto env = env_;
    env[name] = value;
    test::Process app(VELMORA_BINARY, {}, env);
    EXPECT_EQ(app.wait(), 2) << name;
    auto line = app.stderr_line();
    ASSERT_TRUE(line) << name;
    EXPECT_NE(line->find(name), std::string::npos) << *line;
    // The process has already ended here, so a second line would be waiting to be read; the
    // timeout only bounds the wait.
    EXPECT_FALSE(app.stderr_line(100ms)) << "one line only";
  }
}

TEST_F(App, APortThatIsTakenEndsStartUp) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. The constructor binds and listens at once, and the
  // object lives to the end of the test, so the program cannot get the port. Nothing ever answers
  // on it, unlike in the next test, where the occupant is this same program and the message
  // differs.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  env_["VELMORA_PORT"] = std::to_string(taken.local_endpoint().port());
  env_["VELMORA_WINDOW"] = "none";
  auto app = start();
  EXPECT_EQ(app->wait(), 2);
  auto line = app->stderr_line().value_or("");
  EXPECT_NE(line.find("em uso"), std::string::npos) << line;
  EXPECT_NE(line.find("VELMORA_PORT="), std::string::npos) << "says how to pick another port: " << line;
}

TEST_F(App, ASecondProgramOnThePortPointsToTheRunningOne) {
  env_["VELMORA_WINDOW"] = "none";
  auto first = start();
  // The first line shows that the port is held. Without this wait the second process could bind it
  // first and the roles would be swapped.
  ASSERT_TRUE(first->stderr_line()) << "the first one serves";
  auto second = start();
  EXPECT_EQ(second->wait(), 2);
  auto line = second->stderr_line().value_or("");
  EXPECT_NE(line.find("já está em execução"), std::string::npos) << line;
  EXPECT_NE(line.find("http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos) << line;
  // Asked after the second has ended, to show that its failed start did not disturb the first.
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200) << "the first one serves on";
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(App, WithoutAWindowItServesUntilSigterm) {
  env_["VELMORA_WINDOW"] = "none";
  auto app = start();
  // The address is printed once the panel is served, so reading this line is also the signal that
  // requests may be sent.
  auto line = app->stderr_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos) << *line;
  auto page = test::get(port_, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
  EXPECT_NE(page->body().find("<html"), std::string::npos);
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200);
  // The client sends no Origin header, which the server accepts from programs that are not
  // browsers.
  EXPECT_EQ(test::post(port_, "/api/sync", R"({"video": 10})")->body(), R"({"ok": true})");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// A key file that others may change is not this user's account: the program
// says so at start and is logged out; the file stays as it was.
TEST_F(App, AKeyFileOthersMayChangeLogsOutWithAReason) {
  auto key = dir_ / ".velmora_key";
  // The file is closed at the end of this statement, and its mode is then widened to 0666 so that
  // group and others may write to it.
  std::ofstream(key) << "chave-plantada";
  ::chmod(key.c_str(), 0666);
  env_["VELMORA_WINDOW"] = "none";
  auto app = start();
  // Two lines are expected in this order: the complaint about the key file, then the address. The
  // request below has to wait for the second one.
  auto line = app->stderr_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(key.string()), std::string::npos) << *line;
  EXPECT_NE(line->find("outros usuários podem alterar"), std::string::npos) << *line;
  ASSERT_TRUE(app->stderr_line()) << "the panel's address, once it is served";
  EXPECT_EQ(test::get(port_, "/api/me")->body(), R"({"ok": false})") << "logged out";
  // Being logged out must come from ignoring the key, not from deleting or rewriting the file.
  EXPECT_EQ(read_all(key), "chave-plantada");
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(App, ClosingTheWindowEndsTheProgram) {
  env_["VELMORA_WINDOW"] = fake_browser();
  auto app = start();
  pid_t browser = browser_pid(*app, "started");
  // Stops the test before kill() could be given -1.
  ASSERT_GT(browser, 0);
  auto profile = dir_ / "cache" / "velmora_win";
  // The script puts one argument on a line, so this compares their number and order as well as
  // their text.
  EXPECT_EQ(read_all(dir_ / "args"), "--app=http://127.0.0.1:" + std::to_string(port_) + "/\n--user-data-dir=" +
                                         profile.string() + "\n--window-size=560,760\n");
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200) << "the server runs while the window is open";
  ::kill(browser, SIGTERM);
  // No signal goes to the program: it has to notice by itself that its browser is gone, and it
  // counts this as a normal end.
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(App, ABrowserThatFailsAtOnceLeavesThePanelServedAndSaysWhy) {
  auto p = dir_ / "bin" / "failing-browser";
  // Exit code 1 right after the start is what separates this case from a window the user closed:
  // the program stays up and reports the code as "código 1".
  write_script(p, "echo 'fake-browser $$ failing' >&2\nexit 1\n");
  env_["VELMORA_WINDOW"] = p.string();
  auto app = start();
  std::optional<std::string> told;
  // Other lines may come first, so the search goes on until the message is found or stderr has no
  // more to give, in which case told stays empty.
  for (auto line = app->stderr_line(); line; line = app->stderr_line()) {
    if (line->find("a janela não abriu") != std::string::npos) {
      told = line;
      break;
    }
  }
  ASSERT_TRUE(told) << "one line says why";
  EXPECT_NE(told->find("código 1"), std::string::npos) << *told;
  EXPECT_NE(told->find("http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos) << *told;
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200) << "the panel is still served";
  app->signal(SIGINT);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(App, InterruptClosesTheWindowAndEndsCleanly) {
  env_["VELMORA_WINDOW"] = fake_browser();
  auto app = start();
  pid_t browser = browser_pid(*app, "started");
  ASSERT_GT(browser, 0);
  // Sent to the program alone, not to the browser, so the browser's end below is the program's
  // doing.
  app->signal(SIGINT);
  EXPECT_EQ(app->wait(), 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but
  // has not been reaped still exists, so a failure here shows both.
  EXPECT_NE(::kill(browser, 0), 0) << "the window's browser was ended and reaped";
}

// A Chromium-family browser whose profile folder is in use by a browser that
// is already running hands the window to that one and ends at once. The one
// running is the same script, started with the profile folder and "own".
TEST_F(App, AWindowHandedToARunningBrowserKeepsTheProgram) {
  auto p = dir_ / "bin" / "handing-browser";
  // The first run makes the profile folder, starts a copy of itself with "own", points
  // SingletonLock at "host-pid" of that copy, prints its pid and ends. The copy sleeps in the
  // background and waits, because a shell runs its TERM trap during wait but not during a
  // foreground command; the signal then takes effect at once.
  write_script(p,
               "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n"
               "if [ \"$1\" = own ]; then trap 'exit 0' TERM; while :; do /bin/sleep 1 & wait $!; done; fi\n"
               "/bin/mkdir -p \"$profile\"\n"
               "\"$0\" own \"--user-data-dir=$profile\" &\n"
               "/bin/ln -sf \"$(/bin/uname -n)-$!\" \"$profile/SingletonLock\"\n"
               "echo \"fake-browser $! handed-off\" >&2\n");
  env_["VELMORA_WINDOW"] = p.string();
  auto app = start();
  pid_t owner = browser_pid(*app, "handed-off");
  ASSERT_GT(owner, 0);
  // The process the program started has already ended by now, so staying up for several looks
  // means that it follows the owner named in the lock.
  expect_no_exit_yet(*app);
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200);
  ::kill(owner, SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// A lock left by a browser that crashed names a pid now given to an unrelated
// program: the window counts as closed, and that program is never signalled.
TEST_F(App, AStaleLockNamingAnUnrelatedProcessIsNotFollowed) {
  test::Process unrelated("/bin/sleep", {"600"}, test::base_environment());
  // Reaches the script through the program's environment, so that the lock can name a live pid on
  // this host.
  env_["UNRELATED_PID"] = std::to_string(unrelated.pid());
  auto p = dir_ / "bin" / "crashed-browser";
  write_script(p,
               "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n"
               "/bin/mkdir -p \"$profile\"\n"
               "/bin/ln -sf \"$(/bin/uname -n)-$UNRELATED_PID\" \"$profile/SingletonLock\"\n");
  env_["VELMORA_WINDOW"] = p.string();
  auto app = start();
  // A live pid in the lock is not enough: were sleep taken for the browser, this wait would go on
  // for as long as it runs.
  EXPECT_EQ(app->wait(), 0) << "the window is gone with its browser";
  // A zero timeout only polls; false means that sleep is still running.
  EXPECT_FALSE(unrelated.wait(std::chrono::milliseconds(0))) << "the unrelated process was signalled";
}

TEST_F(App, WithoutABrowserTheDefaultBrowserOpensThePanel) {
  // Stands in for the desktop's opener and prints the address it was given.
  write_script(dir_ / "bin" / "xdg-open", "echo \"xdg-open $1\" >&2\n");
  // The scripts still run with this PATH, because their interpreter is given by its full path and
  // echo is built into the shell.
  env_["PATH"] = (dir_ / "bin").string();  // no browser candidate on it
  auto app = start();
  bool opened = false, told = false;
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  std::string seen;
  // The two lines come from different processes and may arrive in either order, so both are looked
  // for in one pass.
  while (!(opened && told)) {
    auto line = app->stderr_line();
    if (!line) break;
    seen += *line + "\n";
    opened |= *line == "xdg-open " + url;
    // The line must begin with "velmora"; the opener's line holds the address too and would
    // otherwise count for both.
    told |= line->find(url) != std::string::npos && line->rfind("velmora", 0) == 0;
  }
  EXPECT_TRUE(opened && told) << seen;
  // xdg-open ends at once after handing over the address, and that must not be taken for a closed
  // window.
  expect_no_exit_yet(*app);
  app->signal(SIGINT);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(App, AnInstalledProgramFindsItsPanelAndItsCaptureModule) {
  auto prefix = dir_ / "prefix";
  test::Process install(VELMORA_CMAKE, {"--install", VELMORA_BUILD_DIR, "--prefix", prefix.string()}, env_);
  ASSERT_EQ(install.wait(60s), 0);
  // Appending a marker to the installed copy alone lets the check below tell it from the page in
  // the source or build tree.
  std::ofstream(prefix / "share" / "velmora" / "painel.html", std::ios::app) << "<!-- installed -->";
  env_["VELMORA_WINDOW"] = "none";
  // A video as the webcam is checked at start through the capture module,
  // which the installed program finds in its installed place.
  auto video = dir_ / "video.avi";
  cv::VideoWriter writer(video.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                         cv::Size(64, 48));
  ASSERT_TRUE(writer.isOpened());
  // cv::Mat takes rows first and cv::Size takes width first, so both describe a frame 64 wide and
  // 48 high.
  writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
  // Finishes the file; the program opens it at start and needs it complete.
  writer.release();
  env_["VELMORA_WEBCAM"] = video.string();
  test::Process app((prefix / "bin" / "velmora").string(), {}, env_);
  ASSERT_TRUE(app.stderr_line());
  auto page = test::get(port_, "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body().find("<!-- installed -->"), std::string::npos);
  // The page's script, when the build made one, is installed beside it.
  if (std::filesystem::exists(std::filesystem::path(VELMORA_BUILD_DIR) / "video-service.js")) {
    auto script = test::get(port_, "/video-service.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->result_int(), 200);
    EXPECT_FALSE(script->body().empty());
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace velmora
