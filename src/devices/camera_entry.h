#pragma once

#include <string>

namespace velmora {

// A camera offered to the user: the index the webcam capture opens, and the
// device's name.
struct CameraEntry {
  int index = 0;
  std::string name;
  bool operator==(const CameraEntry&) const = default;
};

}  // namespace velmora
