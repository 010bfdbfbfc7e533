#include "platform/private_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<Done> replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
  using R = Result<Done>;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();

  // mkostemp creates the file exclusively with mode 0600: never readable by
  // others, not even for a moment.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return R::fail("não foi possível criar um arquivo em " + dir.string() + ": " + os_error(errno));

  auto give_up = [&](const std::string& step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return R::fail("não foi possível gravar " + path.string() + " (" + step + "): " + os_error(err));
  };
  // The umask may have taken the owner's own rights away.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return give_up("permissões", errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("escrita", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return R::fail("não foi possível gravar " + path.string() + " (close): " + os_error(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return R::fail("não foi possível gravar " + path.string() + " (rename): " + os_error(err));
  }
  // The rename itself lasts only once the directory is on disk; the new file
  // is whole either way, so a failure here changes nothing for the caller.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return R::ok({});
}

}  // namespace velmora::platform
