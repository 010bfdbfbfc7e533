/*
 * Reads the video4linux class under a movable sysfs root and asks open nodes for their
 * capabilities. Listing goes from the class folder through the name parser to devices sorted by
 * number, whose attributes can then be read one at a time. No state is kept between calls, so each
 * answer is what the system showed at that moment. Failures come back as results or empty
 * optionals, with the path in the text where one is known.
 */
#include "platform/linux/v4l2_sysfs_linux.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velmora::platform::v4l2 {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

fs::path class_dir(const Roots& roots) { return roots.sysfs / "class" / "video4linux"; }

}  // namespace

std::optional<int> video_number(std::string_view entry) {
  constexpr std::string_view prefix = "video";
  // The size test also makes digits non-empty, which the front() call below relies on.
  if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return std::nullopt;
  std::string_view digits = entry.substr(prefix.size());
  if (digits.front() < '0' || digits.front() > '9') return std::nullopt;  // from_chars takes a sign
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // For "video12" the parse ends at the end of the text and gives 12; for "video1a" it ends early,
  // and a number beyond int sets ec.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

fs::path node_of(const Roots& roots, int number) { return roots.dev / ("video" + std::to_string(number)); }

Result<std::vector<VideoDevice>> video_devices(const Roots& roots) {
  using R = Result<std::vector<VideoDevice>>;
  const fs::path sys_class = roots.sysfs / "class";
  const fs::path dir = class_dir(roots);
  std::error_code ec;
  // The parent is checked first so that a missing sysfs is an error, while a missing video4linux
  // folder below it is just an empty list.
  if (!fs::is_directory(sys_class, ec)) return R::fail("sysfs indisponível: " + sys_class.string());
  // A missing entry may set ec as well, so this test has to come before the general error test, or
  // a machine without video drivers would fail.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return R::ok({});
  if (ec) return R::fail(dir.string() + ": " + ec.message());

  std::vector<VideoDevice> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return R::fail(dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto n = video_number(it->path().filename().string()))
      out.push_back(VideoDevice{*n, it->path(), node_of(roots, *n)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Only ec tells the two apart; without this test a partial list would pass for a whole one.
  if (ec) return R::fail(dir.string() + ": " + ec.message());
  // Directory order is unspecified; find_video_device relies on this sorting to return the lowest
  // number.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return R::ok(std::move(out));
}

Result<std::string> attribute(const VideoDevice& device, std::string_view name) {
  using R = Result<std::string>;
  const fs::path file = device.sysfs_dir / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) return R::fail("não foi possível ler " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return R::fail("não foi possível ler " + file.string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return R::ok(std::move(text));
}

std::optional<std::string> absent(const Roots& roots, int number) {
  std::error_code ec;
  const fs::path node = node_of(roots, number);
  if (!fs::exists(node, ec)) return node.string() + " não existe";
  // The class entry goes as the driver lets the device go, before udev takes
  // the node away. A sandbox that hides the class says nothing either way.
  if (fs::is_directory(class_dir(roots), ec) && !fs::exists(class_dir(roots) / ("video" + std::to_string(number)), ec))
    return node.string() + " desconectada";
  return std::nullopt;
}

bool module_loaded(const Roots& roots, std::string_view module) {
  std::error_code ec;
  return fs::is_directory(roots.sysfs / "module" / module, ec);
}

// After a failure other than EINTR, errno is left as the ioctl set it, for callers to read
// straight away.
int ioctl_retrying(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

Result<std::uint32_t> device_caps(int fd) {
  v4l2_capability cap{};
  if (ioctl_retrying(fd, VIDIOC_QUERYCAP, &cap) == -1)
    return Result<std::uint32_t>::fail("VIDIOC_QUERYCAP: " + errno_text(errno));
  // The capabilities field covers the physical device as a whole, which may have several nodes;
  // device_caps covers just the node that was opened, but is valid only when the flag is set.
  return Result<std::uint32_t>::ok((cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities);
}

Result<std::uint32_t> query_device_caps(const fs::path& node) {
  // Only asks: nothing here may wait on the device.
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Result<std::uint32_t>::fail(node.string() + ": " + errno_text(errno));
  // The error text is made from errno inside this call, so the close that follows cannot change
  // it.
  auto caps = device_caps(fd);
  ::close(fd);
  // device_caps knows only the descriptor, so the node's path is added here.
  if (!caps) return Result<std::uint32_t>::fail(node.string() + ": " + caps.error());
  return caps;
}

}  // namespace velmora::platform::v4l2
