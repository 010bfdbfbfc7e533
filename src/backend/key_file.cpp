#include "backend/key_file.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/json.h"
#include "platform/private_file.h"

namespace velmora::backend {
namespace {

// A key is a short token; a bigger file is not a key file.
constexpr std::streamsize kMaxKeyFileBytes = 64 * 1024;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool valid_utf8(std::string_view text) {
  try {
    (void)Json(std::string(text)).dump();  // the strict encoder refuses bad UTF-8
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  bool printable = std::none_of(key.begin(), key.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return printable && valid_utf8(key);
}

std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxKeyFileBytes) + 1, '\0');
  in.read(text.data(), kMaxKeyFileBytes + 1);
  if (in.bad() || in.gcount() > kMaxKeyFileBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));

  std::string_view key = text;
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  if (!usable_key(key)) return std::nullopt;
  return std::string(key);
}

Result<Done> write_key_file(const std::filesystem::path& path, std::string_view key) {
  return platform::replace_private_file(path, key);
}

void remove_key_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace velmora::backend
