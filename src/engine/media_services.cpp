/*
 * Builds a service's stream and upload addresses from its base URL, and posts a reference file as
 * one multipart request whose outcome is passed on as success or the exchange's error.
 */
#include "engine/media_services.h"

#include "backend/https_exchange.h"

namespace velmora {

std::string stream_url(const std::string& base) {
  // Only the scheme changes: an "https" inside the host or path stays.
  constexpr std::string_view kHttps = "https://";
  std::string url = base.rfind(kHttps, 0) == 0 ? "wss://" + base.substr(kHttps.size()) : base;
  return url + "/stream";
}

std::string reference_url(const std::string& base) { return base + "/reference"; }

Result<Done> upload_reference(const std::string& base, const ReferenceUpload& upload,
                              const std::pair<std::string, std::string>& ua,
                              const std::optional<std::filesystem::path>& ca_file, double timeout_s) {
  backend::Exchange ex;
  ex.method = "POST";
  ex.url = reference_url(base);
  ex.file = backend::FilePart{"file", upload.file_name, upload.content_type,
                              std::string_view(reinterpret_cast<const char*>(upload.bytes.data()), upload.bytes.size())};
  // A pair naming another header is ignored, and the exchange keeps its default user agent.
  if (ua.first == "User-Agent") ex.user_agent = ua.second;
  ex.timeout_s = timeout_s;
  backend::Transport transport;
  transport.ca_file = ca_file;
  auto answer = backend::send(ex, transport);
  if (!answer) return Result<Done>::fail(answer.error());
  return Result<Done>::ok({});
}

}  // namespace velmora
