#include "common/tls.h"

namespace velmora {

Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(const std::optional<std::filesystem::path>& ca_file) {
  namespace ssl = boost::asio::ssl;
  using R = Result<std::shared_ptr<ssl::context>>;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_default_verify_paths(ec);
  if (ec) return R::fail("certificados do sistema: " + ec.message());
  if (ca_file) {
    ctx->load_verify_file(ca_file->string(), ec);
    if (ec) return R::fail("VELMORA_CA_FILE: " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return R::ok(std::move(ctx));
}

}  // namespace velmora
