/*
 * Makes a certificate authority, writes its PEM certificate to a scratch file that lives as long
 * as the object, and turns failed results into exceptions.
 */
#include "support/test_ca.h"

#include <fstream>
#include <stdexcept>

#include "support/scratch_dir.h"

namespace velmora::test {

struct TestCa::Files {
  ScratchDir dir;
};

TestCa::TestCa(const std::string& name) : files_(std::make_unique<Files>()) {
  auto made = serving::CertAuthority::make(name);
  if (!made) throw std::runtime_error("test CA: " + made.error());
  authority_ = *made;
  ca_pem_ = authority_->ca_pem();
  ca_file_ = files_->dir / "ca.pem";
  std::ofstream out(ca_file_, std::ios::binary);
  out << ca_pem_;
  // The stream is buffered, so a failed write may show only at the flush; a failed open is caught
  // here too.
  if (!out.flush()) throw std::runtime_error("test CA: writing " + ca_file_.string());
}

TestCa::~TestCa() = default;

IssuedCert TestCa::issue(const std::vector<std::string>& names) const {
  auto cert = authority_->issue(names);
  if (!cert) throw std::runtime_error("test CA: " + cert.error());
  return *cert;
}

const TestCa& TestCa::shared() {
  static const TestCa ca;
  return ca;
}

}  // namespace velmora::test
