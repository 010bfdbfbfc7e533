/*
 * Builds client TLS contexts and gathers the authorities they check a peer against. Outside
 * Windows the system bundle is parsed on first use and its certificates are then shared by every
 * store; on Windows the ROOT store is copied into each context. An unreadable system bundle is
 * tolerated, whereas a ROOT store that does not open or a `ca_file` that does not load fails the
 * context.
 */
#include "common/tls.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/pem.h>

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#include <openssl/x509.h>
#endif

namespace velmora {
namespace {

#ifndef _WIN32
// A variable set to an empty text counts as unset.
const char* setting_or(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? value : fallback;
}

const CertificateList& system_bundle() {
  // A static's initialiser runs once even when several threads arrive together; the others wait
  // for it. A failed read is kept too, as an empty list, until the process ends.
  static const CertificateList bundle = [] {
    auto read = read_certificates(setting_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
    return read ? std::move(*read) : CertificateList{};  // the hashed directory may still hold them
  }();
  return bundle;
}
#endif

#ifdef _WIN32
// OpenSSL's default paths mean nothing on Windows: the authorities the user
// trusts are in the system's ROOT store, copied into the context here.
Result<Done> add_windows_roots(boost::asio::ssl::context& ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return Result<Done>::fail("certificados do sistema: o repositório ROOT não abriu");
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.native_handle());
  // Each call frees the certificate context passed to it, so the loop frees none itself; leaving
  // it early would leak the current one.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and the context's own stays put.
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

Result<CertificateList> read_certificates(const std::filesystem::path& file) {
  using R = Result<CertificateList>;
  std::ifstream in(file, std::ios::binary);
  if (!in) return R::fail("não foi possível ler os certificados em " + file.string());
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads `pem` in place without copying it, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return R::fail("sem memória para os certificados");
  CertificateList out;
  // Reads every PEM block in the file, so entries may hold a key or a revocation list and no
  // certificate; those are passed over.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) {
        // The list needs a reference of its own, since freeing `infos` below drops the one held
        // there.
        X509_up_ref(info->x509);
        out.emplace_back(info->x509);
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // Also reached when the PEM could not be parsed and `infos` is null.
  if (out.empty()) return R::fail("nenhum certificado em " + file.string());
  return R::ok(std::move(out));
}

#ifndef _WIN32
void add_system_authorities(X509_STORE* store) {
  for (const auto& cert : system_bundle()) X509_STORE_add_cert(store, cert.get());  // a reference, not a copy
  X509_STORE_load_path(store, setting_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
}
#endif

Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(const std::optional<std::filesystem::path>& ca_file) {
  namespace ssl = boost::asio::ssl;
  using R = Result<std::shared_ptr<ssl::context>>;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Leaves TLS 1.2 and newer.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
#ifdef _WIN32
  if (auto roots = add_windows_roots(*ctx); !roots) return R::fail(roots.error());
#else
  add_system_authorities(SSL_CTX_get_cert_store(ctx->native_handle()));
#endif
  if (ca_file) {
    // Adds to the authorities already in the store; it does not replace them.
    ctx->load_verify_file(ca_file->string(), ec);
    if (ec) return R::fail("VELMORA_CA_FILE: " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return R::ok(std::move(ctx));
}

}  // namespace velmora
