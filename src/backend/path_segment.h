#pragma once
// Persona and session identifiers as they go into a backend path.

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace velmora::backend {

// The identifier as one percent-encoded path segment, so that "../me",
// "1?x=2" or "a/b" cannot reach another endpoint. A text goes as it is, a
// whole number as its decimal digits; anything else (null, a truth value, a
// fraction, an empty text, "." or "..") is refused.
Result<std::string> path_segment(const Json& id);

}  // namespace velmora::backend
