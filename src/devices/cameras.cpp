#include "devices/cameras.h"

#include <algorithm>
#include <string>

namespace velmora {

CameraEntry camera_padrao() { return CameraEntry{0, "Câmera padrão"}; }

bool is_own_virtual_camera(std::string_view name) {
  std::string lower(name);
  // ASCII folding is enough: both words are ASCII, and no other letter
  // lower-cases into one of their letters.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower.find("velmora") != std::string::npos || lower.find("vorovi-ra") != std::string::npos;
}

std::vector<CameraEntry> listar_cameras(const VideoInputSource& source) {
  std::vector<CameraEntry> out;
  try {
    auto inputs = source();
    if (!inputs) return {camera_padrao()};
    for (auto& input : *inputs)
      if (!is_own_virtual_camera(input.name)) out.push_back(CameraEntry{input.index, std::move(input.name)});
  } catch (...) {
    return {camera_padrao()};
  }
  return out;
}

}  // namespace velmora
