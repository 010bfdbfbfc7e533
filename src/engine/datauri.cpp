#include "engine/datauri.h"

#include <memory>

#include <openssl/evp.h>

namespace velmora {

Result<std::vector<std::uint8_t>> datauri_bytes(const Json& u) {
  using R = Result<std::vector<std::uint8_t>>;
  if (!u.is_string()) return R::fail("não é um texto");
  const std::string& text = u.get_ref<const std::string&>();
  auto comma = text.find(',');
  std::string_view data = comma == std::string::npos ? std::string_view(text) : std::string_view(text).substr(comma + 1);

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
