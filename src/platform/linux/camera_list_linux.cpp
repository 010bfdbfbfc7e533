// The camera list on Linux: the V4L2 nodes that capture video, from sysfs and
// VIDIOC_QUERYCAP.

#include "platform/linux/camera_list_linux.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::platform {
namespace v4l2 {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// N of "videoN", or nothing for any other entry name.
std::optional<int> video_number(std::string_view entry) {
  constexpr std::string_view prefix = "video";
  if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return std::nullopt;
  std::string_view digits = entry.substr(prefix.size());
  if (digits.front() < '0' || digits.front() > '9') return std::nullopt;  // from_chars takes a sign
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

Result<std::string> read_name(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Result<std::string>::fail("não foi possível ler " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Result<std::string>::fail("não foi possível ler " + file.string());
  // sysfs ends the value with a newline.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return Result<std::string>::ok(std::move(text));
}

}  // namespace

Result<std::uint32_t> query_device_caps(const fs::path& node) {
  using R = Result<std::uint32_t>;
  // Only asks: nothing here may wait on the device.
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return R::fail(node.string() + ": " + errno_text(errno));
  v4l2_capability cap{};
  int r;
  do {
    r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (r < 0) return R::fail(node.string() + ": VIDIOC_QUERYCAP: " + errno_text(err));
  return R::ok((cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities);
}

bool captures_video(std::uint32_t caps) {
  constexpr std::uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE;
  constexpr std::uint32_t m2m = V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE;
  return (caps & capture) != 0 && (caps & m2m) == 0;
}

Result<std::vector<VideoInput>> list_capture_nodes(const fs::path& root, const CapabilitySource& caps) {
  using R = Result<std::vector<VideoInput>>;
  const fs::path sys_class = root / "sys" / "class";
  const fs::path class_dir = sys_class / "video4linux";
  std::error_code ec;
  if (!fs::is_directory(sys_class, ec)) return R::fail("sysfs indisponível: " + sys_class.string());
  auto class_status = fs::symlink_status(class_dir, ec);
  if (class_status.type() == fs::file_type::not_found) return R::ok({});
  if (ec) return R::fail(class_dir.string() + ": " + ec.message());

  std::vector<std::pair<int, std::string>> entries;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return R::fail(class_dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (auto n = video_number(entry)) entries.emplace_back(*n, std::move(entry));
  }
  if (ec) return R::fail(class_dir.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end());

  std::vector<VideoInput> out;
  for (const auto& [n, entry] : entries) {
    auto bits = caps(root / "dev" / entry);
    if (!bits) return R::fail(bits.error());
    if (!captures_video(*bits)) continue;
    auto name = read_name(class_dir / entry / "name");
    if (!name) return R::fail(name.error());
    out.push_back(VideoInput{n, std::move(*name)});
  }
  return R::ok(std::move(out));
}

}  // namespace v4l2

Result<std::vector<VideoInput>> video_inputs() { return v4l2::list_capture_nodes("/", v4l2::query_device_caps); }

}  // namespace velmora::platform
