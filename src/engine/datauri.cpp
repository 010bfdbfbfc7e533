#include "engine/datauri.h"

#include <memory>
#include <string_view>

#include <openssl/evp.h>

namespace velmora {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// OpenSSL's decoder ends the text at "-" or at padding and drops what follows,
// so garbage after either would decode: only the alphabet, blanks, and at most
// two "=" at the end get through to it.
bool is_base64_text(std::string_view s) {
  int padding = 0;
  for (char c : s) {
    if (is_blank_char(c)) continue;
    if (c == '=') {
      if (++padding > 2) return false;
      continue;
    }
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet || padding > 0) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> datauri_bytes(const Json& u) {
  using R = Result<std::vector<std::uint8_t>>;
  if (!u.is_string()) return R::fail("não é um texto");
  const std::string& text = u.get_ref<const std::string&>();
  auto comma = text.find(',');
  std::string_view data = comma == std::string::npos ? std::string_view(text) : std::string_view(text).substr(comma + 1);

  if (!is_base64_text(data)) return R::fail("Base64 inválido");

  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return R::fail("sem memória");
  // OpenSSL's decoder takes line breaks and checks the padding.
  std::vector<std::uint8_t> out(data.size() / 4 * 3 + 3);
  int written = 0, last = 0;
  EVP_DecodeInit(ctx.get());
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), out.data() + written, &last) < 0)
    return R::fail("Base64 inválido");
  out.resize(static_cast<std::size_t>(written + last));
  return R::ok(std::move(out));
}

}  // namespace velmora
