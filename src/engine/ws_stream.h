#pragma once
// The stream to a media service: a WebSocket over TLS carrying binary
// messages both ways, with certificates checked as for the backend.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/media_stream.h"

namespace velmora {

struct StreamOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds send_timeout{10'000};
  std::optional<std::filesystem::path> ca_file;  // trusted beside the system's store
  std::size_t max_message_bytes = 16u << 20;
};

// Connects to a "wss://" URL: the TCP connection, the TLS handshake with the
// host name checked, and the WebSocket handshake, all within the time-out.
Result<std::shared_ptr<MediaStream>> open_stream(const std::string& url, const StreamOptions& options);

}  // namespace velmora
