#pragma once
// The backend client: every exchange with the backend but login and
// registration goes through it, with the account key in its header.

#include <string>

namespace velmora {

class SaaSClient {
 public:
  SaaSClient(std::string base_url, std::string api_key);

  const std::string& base() const { return base_; }
  const std::string& key() const { return key_; }

 private:
  const std::string base_;
  const std::string key_;
};

}  // namespace velmora
