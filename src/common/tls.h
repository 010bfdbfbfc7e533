#pragma once
// Whom the program trusts over TLS: the system's certificate store, plus the
// authorities of VELMORA_CA_FILE when it is set.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/x509.h>

#include "common/result.h"

namespace velmora {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertificateList = std::vector<std::unique_ptr<X509, X509Free>>;

// The certificates of a PEM file; a file without any is a failure.
Result<CertificateList> read_certificates(const std::filesystem::path& file);

#ifndef _WIN32
// Adds the system's authorities to `store`: OpenSSL's default bundle
// (SSL_CERT_FILE when set), read once per process, and its hashed directory
// (SSL_CERT_DIR), looked up as a chain needs it. OpenSSL 3 parses
// certificates under process-wide locks: reading the whole bundle again for
// every connection costs ~0.1 s of CPU each, and many times that when several
// threads connect at once.
void add_system_authorities(X509_STORE* store);
#endif

// Makes a client context that checks the peer's certificate against the
// system's store and `ca_file`.
Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(const std::optional<std::filesystem::path>& ca_file);

}  // namespace velmora
