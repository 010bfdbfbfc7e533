#pragma once
// Base64 text of bytes, as the control panel sends pictures and sound.

#include <string>
#include <vector>

#include <openssl/evp.h>

namespace velmora::test {

inline std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace velmora::test
