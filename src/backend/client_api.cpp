#include "backend/client_api.h"

#include <utility>

namespace velmora {
namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

SaaSClient::SaaSClient(std::string base_url, std::string api_key)
    : base_(without_trailing_slashes(std::move(base_url))), key_(std::move(api_key)) {}

}  // namespace velmora
