/*
 * Prepares the folder that holds the demo's state and gets the certificate authority kept in it.
 * The folder is made or checked first, since the handling of the files inside relies on no other
 * user being able to rename or replace them. An authority with both files present is loaded;
 * otherwise a new one is made in a private subfolder and its two files are copied out under their
 * final names. Failures come back as messages that carry the system's reason where there is one.
 */
#include "demo/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::demo {
namespace {

std::string why() { return std::strerror(errno); }

// Keeps the permission bits and drops the file type: a folder whose st_mode is 040775 gives
// "0775". Four digits and the terminator fit the buffer.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Nothing when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of our own for the time it takes to make the authority in it.
struct Staging {
  // Set only once the folder exists. The destructor deletes whatever this names, so a copy of a
  // Staging would delete the folder early.
  std::filesystem::path path;
  ~Staging() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

Result<Done> open_data_folder(const std::filesystem::path& dir) {
  using R = Result<Done>;
  struct stat st {};
  // lstat sees a link itself, so a dangling link counts as present and no folder is made through
  // it; the stat further down then fails on it.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // The outcome of making the parents is not looked at, because mkdir fails if they are missing.
    // EEXIST is let through: if another process made the folder in the meantime, the checks below
    // judge it like any other.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return R::fail("não foi possível criar a pasta de dados " + dir.string() + ": " + why());
  }
  // stat follows links, so a link to a folder is judged by its target's owner and mode.
  if (::stat(dir.c_str(), &st) != 0) return R::fail("não foi possível abrir a pasta de dados " + dir.string() + ": " + why());
  if (!S_ISDIR(st.st_mode)) return R::fail(dir.string() + " não é uma pasta");
  if (st.st_uid != ::geteuid())
    return R::fail("a pasta de dados " + dir.string() + " pertence a outro usuário (uid " + std::to_string(st.st_uid) +
                   "): use uma pasta sua");
  // Either write bit is enough to refuse: 0775 fails on the group's, while 0755 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return R::fail("a pasta de dados " + dir.string() + " pode ser alterada por outros usuários (permissões " +
                   octal(st.st_mode) + "): tire a escrita deles com chmod go-w");
  return R::ok({});
}

Result<Done> write_new_file(const std::filesystem::path& file, const std::string& text, unsigned mode) {
  using R = Result<Done>;
  // O_EXCL makes the open fail when the name exists, even as a link, so the text never lands in a
  // file that was already there.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return R::fail("não foi possível criar " + file.string() + ": " + why());
  // The umask may have taken bits away; the mode asked for is the one meant.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  // write may take only part of the text, so the loop goes on from what was done. An interrupted
  // call is repeated, and a return of zero counts as failure so that the loop cannot spin.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // The reason is kept before close, which may overwrite errno.
  std::string error = ok ? "" : why();
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(file.c_str());
    return R::fail("não foi possível gravar " + file.string() + ": " + (error.empty() ? why() : error));
  }
  return R::ok({});
}

Result<std::shared_ptr<serving::CertAuthority>> load_or_make_authority(const std::filesystem::path& dir,
                                                                       const std::string& name) {
  using R = Result<std::shared_ptr<serving::CertAuthority>>;
  const auto key_file = dir / "ca-key.pem";
  const auto cert_file = dir / "ca.pem";
  int present = 0;
  // A missing file is just not counted. Links, other file types and files of another owner stop
  // everything here, before anything is loaded or removed.
  for (const auto& file : {key_file, cert_file}) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return R::fail("não foi possível examinar " + file.string() + ": " + why());
    }
    if (S_ISLNK(st.st_mode)) return R::fail("recusado: " + file.string() + " é um link simbólico");
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return R::fail("recusado: " + file.string() + " não é um arquivo comum do usuário");
    ++present;
  }
  if (present == 2) return serving::CertAuthority::load_or_make(dir, name);

  // Half a pair is made again, like a missing one.
  std::error_code ec;
  // Both names must be free, as write_new_file refuses an existing one. Errors are ignored because
  // a file that could not be removed makes that call fail.
  std::filesystem::remove(key_file, ec);
  std::filesystem::remove(cert_file, ec);
  std::string staging_name = (dir / ".ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string, and creates the folder for its
  // owner only.
  if (::mkdtemp(staging_name.data()) == nullptr)
    return R::fail("não foi possível criar uma pasta em " + dir.string() + ": " + why());
  Staging staging{staging_name};
  auto made = serving::CertAuthority::load_or_make(staging.path, name);
  if (!made) return made;
  auto key = read_whole(staging.path / "ca-key.pem");
  auto cert = read_whole(staging.path / "ca.pem");
  if (!key || !cert) return R::fail("a autoridade recém-criada não pôde ser lida em " + staging.path.string());
  // The key first: a certificate on disk always has its key beside it.
  if (auto w = write_new_file(key_file, *key, 0600); !w) return R::fail(w.error());
  // If this write fails, the key is left alone in the folder; the next start then counts one file
  // and makes a new pair.
  if (auto w = write_new_file(cert_file, *cert, 0644); !w) return R::fail(w.error());
  return made;
}

}  // namespace velmora::demo
