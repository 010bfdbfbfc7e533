#pragma once
// A certificate authority made for the test run, and the server certificates
// it signs, so the tests reach their servers over real TLS with every check on.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serving/cert_authority.h"

namespace velmora::test {

using serving::IssuedCert;

class TestCa {
 public:
  // A new authority with its own key; `name` goes into its subject.
  explicit TestCa(const std::string& name = "Velmora Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // The authority's certificate as a PEM file, removed with the authority.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server certificate for these names: IP addresses or DNS names.
  IssuedCert issue(const std::vector<std::string>& names) const;

  // One authority for the whole test binary, made on first use.
  static const TestCa& shared();

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  std::shared_ptr<serving::CertAuthority> authority_;
  std::string ca_pem_;
  std::filesystem::path ca_file_;
};

}  // namespace velmora::test
