#pragma once
// The face and voice services of a session: where their streams and reference
// uploads are, and the upload itself.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/result.h"

namespace velmora {

// The stream of a service: its base URL with the scheme "https://" turned
// into "wss://", followed by "/stream".
std::string stream_url(const std::string& base);

// The reference upload of a service: its base URL followed by "/reference".
std::string reference_url(const std::string& base);

struct ReferenceUpload {
  std::string file_name;     // "f.jpg" or "v.wav"
  std::string content_type;  // "image/jpeg" or "audio/wav"
  std::span<const std::uint8_t> bytes;
};

// Sends the persona's picture or voice sample as the multipart file "file",
// within 60 seconds. Only the transport can fail: the answer is not read.
Result<Done> upload_reference(const std::string& base, const ReferenceUpload& upload,
                              const std::pair<std::string, std::string>& ua,
                              const std::optional<std::filesystem::path>& ca_file, double timeout_s = 60);

}  // namespace velmora
