#pragma once
// Whom the program trusts over TLS: the system's certificate store, plus the
// authorities of VELMORA_CA_FILE when it is set.

#include <filesystem>
#include <optional>

#include <boost/asio/ssl/context.hpp>

#include "common/result.h"

namespace velmora {

// Makes a client context that checks the peer's certificate against the
// system's store and `ca_file`.
Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(const std::optional<std::filesystem::path>& ca_file);

}  // namespace velmora
