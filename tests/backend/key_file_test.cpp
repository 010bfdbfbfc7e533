// The key file on a real file system: what a read makes of each content, the
// rights of a written file, and a write that fails.

#include <csignal>
#include <functional>
#include <fstream>
#include <iterator>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/key_file.h"
#include "support/scratch_dir.h"

namespace velmora::backend {
namespace {

using test::ScratchDir;

// Each call replaces the whole content, so one path can serve many cases in turn. Binary mode
// keeps line ends and NUL bytes as given, and the stream closes on return, so a read that follows
// sees all the bytes.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mask 07777 takes in the setuid, setgid and sticky bits as well, so a comparison with 0600
// also fails if one of those is set.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The empty braces make the end iterator. Hidden files count and "." and ".." do not, so 1 means
// the key file alone.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(KeyFile, ReadTrimsWhiteSpaceAndRefusesWhatIsNoKey) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> key;
  };
  // An empty optional means the content is refused. The NUL case gives its length, 5, because a
  // plain literal would end at the NUL; the split literal keeps "abc" from being read as more hex
  // digits of the escape before it. The big case is 102400 plain letters, so only its size can
  // refuse it.
  const std::vector<Case> cases{
      {"plain", "abc123", "abc123"},
      {"line end", "abc123\n", "abc123"},
      {"windows line end and blanks", "  abc123 \r\n", "abc123"},
      {"inner blank kept", "abc 123", "abc 123"},
      {"utf-8", "chave-\xc3\xa7", "chave-\xc3\xa7"},
      {"empty", "", std::nullopt},
      {"blank", " \n\t\r\n", std::nullopt},
      {"line end inside", "abc\r\nX-Other: 1", std::nullopt},
      {"nul inside", std::string("ab\0cd", 5), std::nullopt},
      {"not utf-8", "\xff\xfe" "abc", std::nullopt},
      {"too big", std::string(100 * 1024, 'k'), std::nullopt},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    put(dir / ".velmora_key", c.bytes);
    EXPECT_EQ(read_key_file(dir / ".velmora_key"), c.key) << c.name;
  }
  // Neither an absent file nor a directory may throw: both read as no key.
  EXPECT_EQ(read_key_file(dir / "absent"), std::nullopt);
  std::filesystem::create_directory(dir / "a_directory");
  EXPECT_EQ(read_key_file(dir / "a_directory"), std::nullopt);
}

TEST(KeyFile, WriteLeavesTheKeyAloneOwnerOnlyWhateverTheUmask) {
  ScratchDir dir;
  auto path = dir / ".velmora_key";
  // With a umask of 0 the system takes no rights away, so the 0600 checked below has to come from
  // write_key_file itself.
  mode_t old_mask = ::umask(0);
  auto first = write_key_file(path, "first");
  // An earlier file readable by all is replaced by a private one.
  ::chmod(path.c_str(), 0666);
  auto second = write_key_file(path, "second-key");
  ::umask(old_mask);

  // Checked only once the umask is back: a failed ASSERT leaves the test at once, and the umask
  // belongs to the whole process, so later tests would run with 0.
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(contents(path), "second-key");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left behind";
}

// A file-size limit of zero makes every write fail, for root as well.
class NoRoomToWrite {
 public:
  NoRoomToWrite() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
    // instead, so this has to come before the limit is lowered.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to zero. The hard limit stays, since without privilege the
    // destructor could not raise it again.
    rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // The limit goes back before the signal handler, so at no moment is the zero limit in force with
  // the default action.
  ~NoRoomToWrite() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(KeyFile, AFailedWriteKeepsTheEarlierFileWhole) {
  ScratchDir dir;
  auto path = dir / ".velmora_key";
  ASSERT_TRUE(write_key_file(path, "old-key"));

  // The result is declared outside the block so that the limit is lifted before the checks: their
  // output may itself go to a file, which the limit would stop.
  Result<Done> failed = Result<Done>::fail("not run");
  {
    NoRoomToWrite no_room;
    failed = write_key_file(path, "new-key");
  }
  ASSERT_FALSE(failed);
  // The message has to name the file that could not be written.
  EXPECT_NE(failed.error().find(path.string()), std::string::npos) << failed.error();
  EXPECT_EQ(contents(path), "old-key");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left behind";
}

TEST(KeyFile, AWriteIntoAMissingDirectoryFailsClearly) {
  ScratchDir dir;
  // The missing parent folder is not created for the caller; the write fails and its message names
  // the folder.
  auto r = write_key_file(dir / "no_such_dir" / ".velmora_key", "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no_such_dir"), std::string::npos) << r.error();
}

TEST(KeyFile, RemoveIgnoresAnAbsentFile) {
  ScratchDir dir;
  auto path = dir / ".velmora_key";
  // Nothing is there yet, so this call passes by not throwing; the second call has a file to
  // remove.
  remove_key_file(path);
  ASSERT_TRUE(write_key_file(path, "k"));
  remove_key_file(path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Whose the file is decides whose account is used: only a regular file of
// this user's that nobody else may change holds the key; anything else logs
// out with a reason, and is left as it is.
TEST(KeyFile, OnlyTheUsersOwnUnsharedFileIsUsed) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Turns a plain key file, freshly written by the loop, into the state the case is about.
    std::function<void(const std::filesystem::path& key, const std::filesystem::path& dir)> make;
    const char* refusal;  // nullptr: the key is used
    bool needs_root = false;
  } cases[] = {
      {"owner only", [](auto& key, auto&) { ::chmod(key.c_str(), 0600); }, nullptr},
      {"readable by others", [](auto& key, auto&) { ::chmod(key.c_str(), 0644); }, nullptr},
      {"writable by the group", [](auto& key, auto&) { ::chmod(key.c_str(), 0620); }, "outros usuários podem alterar"},
      {"writable by all", [](auto& key, auto&) { ::chmod(key.c_str(), 0666); }, "outros usuários podem alterar"},
      {"a link to the user's own key",
       [](auto& key, auto& dir) {
         // The real file stays the user's own and keeps its content, so the link alone is what
         // gets refused.
         std::filesystem::rename(key, dir / "real_key");
         std::filesystem::create_symlink(dir / "real_key", key);
       },
       "link simbólico"},
      {"a named pipe",
       [](auto& key, auto&) {
         // A blocking open of a pipe without a writer waits for one, so a read that did not look
         // at the file's type first would hang here.
         std::filesystem::remove(key);
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
       },
       "não é um arquivo comum"},
      {"another user's key", [](auto& key, auto&) { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); },
       "pertence a outro usuário", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    // Each case gets its own folder, because the cases change the file's type, owner or rights.
    ScratchDir dir;
    auto key = dir / ".velmora_key";
    put(key, "their-key\n");
    c.make(key, dir.path());
    // A read gives the same empty answer for an absent file and a refused one; this second call
    // tells them apart and gives the reason.
    auto refusal = key_file_refusal(key);
    if (!c.refusal) {
      EXPECT_EQ(read_key_file(key), "their-key") << c.name;
      EXPECT_EQ(refusal, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(read_key_file(key), std::nullopt) << c.name;
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find(key.string()), std::string::npos) << *refusal;
    // Called for each refused case, but checked only for another user's file. That case runs as
    // root, whom the system would let delete it, so the file stays by remove_key_file's own
    // choice.
    remove_key_file(key);
    if (c.needs_root) {
      EXPECT_TRUE(std::filesystem::exists(key)) << "another user's file stays on logout";
    }
  }
  EXPECT_EQ(key_file_refusal(ScratchDir() / "absent"), std::nullopt) << "no file is no refusal";
  // This comes last so that the other cases have run and been checked before the test is marked as
  // skipped.
  if (!root) GTEST_SKIP() << "another user's key file needs root (chown) to be made";
}

TEST(KeyFile, WithoutAHomeFolderNoKeyIsKept) {
  // The empty path stands for a user without a home folder.
  EXPECT_EQ(read_key_file({}), std::nullopt);
  auto written = write_key_file({}, "key");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("HOME"), std::string::npos) << written.error();
  // A relative path would resolve against the working directory, so this shows that the empty path
  // was not turned into a bare file name.
  EXPECT_FALSE(std::filesystem::exists(".velmora_key")) << "never in the working directory";
}

}  // namespace
}  // namespace velmora::backend
