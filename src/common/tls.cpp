#include "common/tls.h"

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#include <openssl/x509.h>
#endif

namespace velmora {
namespace {

#ifdef _WIN32
// OpenSSL's default paths mean nothing on Windows: the authorities the user
// trusts are in the system's ROOT store, copied into the context here.
Result<Done> add_windows_roots(boost::asio::ssl::context& ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return Result<Done>::fail("certificados do sistema: o repositório ROOT não abriu");
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.native_handle());
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!cert) continue;  // one OpenSSL cannot read is one it could not check against either
    X509_STORE_add_cert(trusted, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  CertCloseStore(store, 0);
  return Result<Done>::ok({});
}
#endif

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(const std::optional<std::filesystem::path>& ca_file) {
  namespace ssl = boost::asio::ssl;
  using R = Result<std::shared_ptr<ssl::context>>;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
#ifdef _WIN32
  if (auto roots = add_windows_roots(*ctx); !roots) return R::fail(roots.error());
#else
  ctx->set_default_verify_paths(ec);
  if (ec) return R::fail("certificados do sistema: " + ec.message());
#endif
  if (ca_file) {
    ctx->load_verify_file(ca_file->string(), ec);
    if (ec) return R::fail("VELMORA_CA_FILE: " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return R::ok(std::move(ctx));
}

}  // namespace velmora
