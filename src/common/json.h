#pragma once
// JSON as the control API and the backend speak it: members keep their order,
// so records pass through as they came.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora {

using Json = nlohmann::ordered_json;

// Deeper bodies than this are refused: the parser accepts any depth, and
// dumping or copying a deep value recurses.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text, refusing nesting deeper than kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);

// The control API's encoding: separators ", " and ": ", every character
// outside ASCII as a \u escape.
std::string dump_ascii(const Json& value);

// Blank: null, false, zero, an empty text, array or object.
bool is_blank(const Json& value);
// A member is blank when it is absent or its value is blank. `obj` that is
// not an object has only absent members.
bool member_blank(const Json& obj, std::string_view name);

// A member's value, or `fallback` when `obj` has no such member (or is not
// an object); present members pass unchanged, null included.
Json member_or(const Json& obj, std::string_view name, Json fallback);

// Truth value: false for null, false, zero and the empty text, array and
// object; true for everything else.
inline bool truthy(const Json& value) { return !is_blank(value); }

// Whole-number conversion: numbers cut toward zero, true 1, false 0, a text
// holding a whole decimal number with optional sign and blanks around it.
// Everything else, and numbers beyond 64 bits, give nothing.
std::optional<std::int64_t> to_whole(const Json& value);

}  // namespace velmora
