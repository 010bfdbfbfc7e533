/*
 * Reads, writes and converts JSON values. The nesting cap set while parsing also bounds the
 * writer, which recurses once per level of a value. The blank test and the whole-number conversion
 * switch on the stored type, so that a value of an unexpected type gets an answer instead of an
 * exception.
 */
#include "common/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

// Thrown out of the parser's callback, because returning false there would only drop the value and
// parse on. It is no Json::exception, so parse_json can give it a message of its own.
struct TooDeep {};

// Containers are laid out by hand because the library's compact form puts no space after
// separators: {"a":[1,2]} comes out as {"a": [1, 2]}. Everything else goes through dump.
void write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // The key becomes a Json text to get the quoting and escapes of any other text; bytes that
        // are not UTF-8 turn into the replacement character instead of throwing.
        out += Json(k).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        write(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(item, out);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Result<Json> parse_json(std::string_view text) {
  auto limit = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container has depth 0, so 64 nested ones pass and the opening of the 65th
    // throws.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Result<Json>::ok(Json::parse(text.begin(), text.end(), limit));
  } catch (const TooDeep&) {
    return Result<Json>::fail("JSON aninhado demais");
  } catch (const Json::exception& e) {
    return Result<Json>::fail(e.what());
  }
}

std::string dump_ascii(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

bool is_blank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return v.empty();
    case Json::value_t::discarded: return true;
  }
  return true;
}

Json member_or(const Json& obj, std::string_view name, Json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(name);
  return it == obj.end() ? std::move(fallback) : *it;
}

bool member_blank(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return true;
  auto it = obj.find(name);
  return it == obj.end() || is_blank(*it);
}

std::optional<std::int64_t> to_whole(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Cut before the range check: 2.9 gives 2 and -0.5 gives 0. NaN and the infinities come
      // through the cut unchanged and are refused below.
      double d = std::trunc(v.get<double>());
      // 2^63 is the first double outside int64's range.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      std::string_view s = v.get_ref<const std::string&>();
      while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
      while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
      bool negative = false;
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      // A digit must follow the one sign allowed, so "+-5" and "- 5" give nothing.
      if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
      // The whole text must be used up: "12a" and "3.5" stop early and are refused, as is a
      // magnitude beyond 64 bits.
      if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (negative) {
        // The negative side reaches one further, to 2^63. Negating while still unsigned avoids
        // signed overflow: for 5 it wraps to 2^64 - 5, which converts to -5.
        if (magnitude > max + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
      }
      if (magnitude > max) return std::nullopt;
      return static_cast<std::int64_t>(magnitude);
    }
    default: return std::nullopt;
  }
}

}  // namespace velmora
