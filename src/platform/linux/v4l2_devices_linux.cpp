/*
 * Finds a video device by the name sysfs gives it and turns its number into a path under the dev
 * root. The class folder is walked once, entries that are not videoN are dropped, and the names of
 * the rest are compared. The path is built from the number without looking at the node itself.
 */
#include "platform/linux/v4l2_devices_linux.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora::platform {
namespace {

// N of a "videoN" entry; nothing for any other entry (v4l-subdevN, media0...).
std::optional<int> video_number(const std::string& entry) {
  constexpr std::string_view prefix = "video";
  if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  int n = 0;
  const char* first = entry.data() + prefix.size();
  const char* last = entry.data() + entry.size();
  // Parsing must use up the whole rest: "video1a" stops at the a, so end differs from last, and a
  // number too large for int sets ec.
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc{} || end != last || n < 0) return std::nullopt;
  return n;
}

// A sysfs attribute's text without the line end that sysfs adds.
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool loopback_module_loaded(const V4l2Roots& roots) {
  std::error_code ec;
  return std::filesystem::is_directory(roots.sysfs / "module" / "v4l2loopback", ec);
}

Result<std::filesystem::path> find_video_device(const std::string& name, const V4l2Roots& roots) {
  std::vector<int> matches;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(roots.sysfs / "class" / "video4linux", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto n = video_number(it->path().filename().string());
    if (!n) continue;
    // An attribute that cannot be read gives an empty optional, which equals no string, so that
    // device is passed over.
    if (read_attribute(it->path() / "name") == name) matches.push_back(*n);
  }
  if (matches.empty())
    return Result<std::filesystem::path>::fail("nenhuma câmera v4l2loopback chamada \"" + name +
                                               "\" (carregue o módulo com card_label=\"" + name + "\")");
  // Directory order is unspecified, so all matches are gathered first. They are compared as
  // numbers: of video10 and video2, video2 wins, though text order would put video10 first.
  int lowest = *std::min_element(matches.begin(), matches.end());
  return Result<std::filesystem::path>::ok(roots.dev / ("video" + std::to_string(lowest)));
}

}  // namespace velmora::platform
