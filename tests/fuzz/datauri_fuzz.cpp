// datauri_bytes on any text: a data URI and its bare Base64 part give the same
// bytes, and only Base64 text decodes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>

#include "engine/datauri.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = velmora::datauri_bytes(velmora::Json(text));
  auto comma = text.find(',');
  std::string part = comma == std::string::npos ? text : text.substr(comma + 1);
  if (comma != std::string::npos && part.find(',') == std::string::npos) {
    auto bare = velmora::datauri_bytes(velmora::Json(part));
    check(bare.has_value() == decoded.has_value());
    if (decoded) check(*bare == *decoded);
  }
  // What decodes is Base64 through and through: a plain decoder, which stops
  // at the first character outside the alphabet, takes all of it (blanks,
  // line breaks and padding aside) and gives the same bytes.
  if (decoded) {
    std::string compact;
    for (char c : part)
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    while (!compact.empty() && compact.back() == '=') compact.pop_back();
    std::vector<std::uint8_t> plain(boost::beast::detail::base64::decoded_size(compact.size()) + 3);
    auto [written, read] = boost::beast::detail::base64::decode(plain.data(), compact.data(), compact.size());
    plain.resize(written);
    check(read == compact.size());
    check(plain == *decoded);
  }
  return 0;
}
