#pragma once

#include <cstdint>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora {

// The bytes of a data URI (what follows its first comma) or of bare Base64
// text; fails for a value that is not a text or does not decode.
Result<std::vector<std::uint8_t>> datauri_bytes(const Json& u);

}  // namespace velmora
