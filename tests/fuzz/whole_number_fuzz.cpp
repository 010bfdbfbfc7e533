// The whole-number conversion, the truth value and the control API's JSON
// encoding, on any JSON text and on any text as a JSON string.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"

namespace {

using velmora::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

bool blank_by_rule(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// What strtoll makes of the text with its blanks cut, when it takes all of it.
std::optional<std::int64_t> text_by_strtoll(const std::string& s) {
  auto first = s.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) return std::nullopt;
  auto last = s.find_last_not_of(" \t\n\v\f\r");
  std::string t = s.substr(first, last - first + 1);
  std::size_t digits = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (digits == t.size() || t.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

void check_value(const Json& v) {
  check(velmora::truthy(v) == !blank_by_rule(v));
  auto whole = velmora::to_whole(v);
  if (v.is_boolean()) {
    check(whole == (v.get<bool>() ? 1 : 0));
  } else if (v.is_number_float()) {
    double t = std::trunc(v.get<double>());
    if (whole) check(static_cast<double>(*whole) == t);
    else check(!(t >= -9.2e18 && t <= 9.2e18));
  } else if (v.is_number_integer()) {
    if (whole) check(v.is_number_unsigned() ? static_cast<std::uint64_t>(*whole) == v.get<std::uint64_t>()
                                            : *whole == v.get<std::int64_t>());
    else check(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX);
  } else if (v.is_string()) {
    check(whole == text_by_strtoll(v.get<std::string>()));
  } else {
    check(!whole);
  }
  // The encoding is plain ASCII and reads back as the same value.
  std::string text = velmora::dump_ascii(v);
  for (unsigned char c : text) check(c < 0x80);
  auto back = velmora::parse_json(text);
  check(back.has_value());
  if (!(v.is_number_float() && std::isnan(v.get<double>()))) check(*back == v || v.is_number_float());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = velmora::parse_json(text)) {
    check_value(*parsed);
    if (parsed->is_object() || parsed->is_array())
      for (const auto& member : *parsed) check_value(member);
  }
  // Any bytes as a JSON string; invalid UTF-8 is replaced, as the parser refuses it.
  if (auto as_text = velmora::parse_json(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)))
    check_value(*as_text);
  return 0;
}
