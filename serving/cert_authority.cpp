/*
 * Makes and keeps a small certificate authority with OpenSSL and signs short-lived server
 * certificates with it. An authority is either created in memory or loaded from two PEM files,
 * which are written on first use. Both kinds of certificate are built by make_cert, where a null
 * issuer selects the self-signed form. Helpers report failure by throwing CaError, and the public
 * functions that return a Result turn it into a failed one. OpenSSL objects mostly sit in owning
 * pointers, so a throw partway releases them.
 */
#include "serving/cert_authority.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::serving {
namespace {

// Failures inside this file are thrown and caught at its public functions.
struct CaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) { throw CaError("certificate authority: " + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key`; `issuer` is null for the
// authority's own, self-signed one.
Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::string>* names, long valid_s) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("random serial");
  // DER integers are signed, so a first byte of 0x80 or more would need a zero byte in front.
  // Clearing the top bit, 0xff to 0x7f for example, keeps the serial within eight bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated by an hour, so that a peer whose clock runs somewhat behind still accepts a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_s);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);

  X509V3_CTX ctx;
  // The context tells the extension code whose keys to use: "hash" is computed from the subject's
  // public key, which must therefore be set already, and "keyid" is taken from the issuer's
  // certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    std::string san;
    // Only this branch reads `names`, which is why a self-signed call may pass null.
    for (const auto& n : *names) {
      bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    add_extension(cert.get(), &ctx, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!write(bio.get())) fail("PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  return to_pem([cert](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

std::string key_pem(EVP_PKEY* key) {
  return to_pem([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written whole under a temporary name with `mode`, then renamed into place.
#ifdef _WIN32
// Windows: the folder's own access rules, the user's profile, guard the files.
void write_file(const std::filesystem::path& p, const std::string& text, int /*mode*/) {
  std::filesystem::path tmp = p;
  tmp += ".new";
  {
    // The inner block closes the stream before the rename, since Windows may refuse to rename a
    // file that is still open.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  if (ec) fail("cannot write " + p.string());
}
#else
void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode) {
  std::filesystem::path tmp = p;
  tmp += ".new";
  // The mode given to open counts only for a new file and is reduced by the umask; the fchmod
  // after it also covers a leftover ".new" file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + tmp.string());
  ::fchmod(fd, mode);
  // A short write counts as failure, and the data is synced before the rename so that a crash does
  // not leave the final name on incomplete contents.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) fail("cannot write " + p.string());
}
#endif

// 315,360,000 seconds, which still fits a 32-bit long.
constexpr long ca_valid_s = 10L * 365 * 24 * 3600;
constexpr long server_valid_s = 30L * 24 * 3600;

}  // namespace

struct CertAuthority::Keys {
  Pkey key;
  Cert cert;
};

// `keys_` is declared before `ca_pem_` and so is initialized first; the parameter is already empty
// by the time the PEM is made.
CertAuthority::CertAuthority(std::unique_ptr<Keys> keys) : keys_(std::move(keys)), ca_pem_(cert_pem(keys_->cert.get())) {}
// Defined here because destroying the unique_ptr needs the complete Keys type.
CertAuthority::~CertAuthority() = default;

Result<std::shared_ptr<CertAuthority>> CertAuthority::make(const std::string& name) {
  try {
    auto keys = std::make_unique<Keys>();
    keys->key = new_key();
    // The same key is both certified and signing, which makes the certificate self-signed.
    keys->cert = make_cert(name, keys->key.get(), nullptr, keys->key.get(), nullptr, ca_valid_s);
    return Result<std::shared_ptr<CertAuthority>>::ok(std::make_shared<CertAuthority>(std::move(keys)));
  } catch (const CaError& e) {
    return Result<std::shared_ptr<CertAuthority>>::fail(e.what());
  }
}

Result<std::shared_ptr<CertAuthority>> CertAuthority::load_or_make(const std::filesystem::path& dir,
                                                                   const std::string& name) {
  using R = Result<std::shared_ptr<CertAuthority>>;
  const auto cert_file = dir / "ca.pem";
  const auto key_file = dir / "ca-key.pem";
  try {
    std::error_code ec;
    // Unless both files are found, a new pair is made and a lone survivor is overwritten. `name`
    // matters only in this case.
    if (!std::filesystem::exists(cert_file, ec) || !std::filesystem::exists(key_file, ec)) {
      auto made = make(name);
      if (!made) return made;
      // The key first: a certificate on disk always has its key beside it.
      write_file(key_file, key_pem((*made)->keys_->key.get()), 0600);
      write_file(cert_file, (*made)->ca_pem(), 0644);
      return made;
    }
    auto keys = std::make_unique<Keys>();
    std::string cert_text = read_whole(cert_file), key_text = read_whole(key_file);
    Bio cb(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())), BIO_free);
    keys->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Bio kb(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())), BIO_free);
    keys->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!keys->cert || !keys->key) fail("unreadable " + cert_file.string() + " or " + key_file.string());
    // With a mismatched pair, issued certificates would not verify against the authority's
    // certificate.
    if (X509_check_private_key(keys->cert.get(), keys->key.get()) != 1) fail(key_file.string() + " does not match " + cert_file.string());
    // Kept owner-only even when something loosened it.
#ifndef _WIN32
    ::chmod(key_file.c_str(), 0600);
#endif
    return R::ok(std::make_shared<CertAuthority>(std::move(keys)));
  } catch (const CaError& e) {
    return R::fail(e.what());
  }
}

Result<IssuedCert> CertAuthority::issue(const std::vector<std::string>& names) const {
  try {
    Pkey key = new_key();
    Cert cert = make_cert(names.empty() ? "server" : names.front(), key.get(), keys_->cert.get(), keys_->key.get(),
                          &names, server_valid_s);
    // The server's certificate goes first, as TLS expects of a chain. Each call makes a new key,
    // handed out only in this result.
    return Result<IssuedCert>::ok({cert_pem(cert.get()) + ca_pem_, key_pem(key.get())});
  } catch (const CaError& e) {
    return Result<IssuedCert>::fail(e.what());
  }
}

}  // namespace velmora::serving
