#pragma once
// A certificate authority with its own key, and the server certificates it
// signs: what the demo backend and the tests' servers present over TLS.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::serving {

struct IssuedCert {
  std::string cert_pem;  // the server's certificate followed by the authority's
  std::string key_pem;
};

class CertAuthority {
 public:
  // A new authority; `name` goes into its subject.
  static Result<std::shared_ptr<CertAuthority>> make(const std::string& name);
  // The authority kept in `dir` as "ca.pem" and "ca-key.pem", made and written
  // there (the key readable by its owner only) when they are not there yet.
  static Result<std::shared_ptr<CertAuthority>> load_or_make(const std::filesystem::path& dir, const std::string& name);

  ~CertAuthority();
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // A server certificate for these names: IP addresses or DNS names.
  Result<IssuedCert> issue(const std::vector<std::string>& names) const;

  struct Keys;
  explicit CertAuthority(std::unique_ptr<Keys> keys);

 private:
  std::unique_ptr<Keys> keys_;
  std::string ca_pem_;
};

}  // namespace velmora::serving
