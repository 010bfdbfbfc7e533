// Frames posted by the control panel: any body gives nothing or a 640 by 480
// picture of three 8-bit channels.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/posted_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto picture = velmora::decode_posted_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (picture && (picture->cols != velmora::kFrameWidth || picture->rows != velmora::kFrameHeight ||
                  picture->type() != CV_8UC3))
    std::abort();
  return 0;
}
