/*
 * Asks whatever listens on a local port for its status and judges from the reply whether it is
 * another copy of this program. That verdict then picks the wording of the message for a taken
 * port.
 */
#include "shell/running_instance.h"

#include <curl/curl.h>

#include <memory>

#include "common/json.h"
#include "shell/window.h"

namespace velmora {
namespace {

std::size_t keep_bytes(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // A status is a few hundred bytes: anything far larger is not ours.
  if (body->size() + size * count > 64 * 1024) return 0;
  // curl hands the body over in pieces, so each is appended. Returning fewer bytes than given, as
  // the 0 above does, makes curl fail the transfer, and velmora_answers then returns false.
  body->append(data, size * count);
  return size * count;
}

}  // namespace

bool velmora_answers(int port, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Bypasses a proxy set in the environment, which would otherwise receive this loopback request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_bytes);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return false;
  auto status = parse_json(body);
  // Another server may also answer 200 here, so three field names must be present; their values
  // are not checked.
  return status && status->is_object() && status->contains("state") && status->contains("credits") &&
         status->contains("atraso_video");
}

std::string port_taken_line(int port, const std::string& listen_error, bool velmora_there) {
  // Port 8770 suggests 8771; 65535 has no valid successor, so it falls back to 8771.
  std::string other = "VELMORA_PORT=" + std::to_string(port == 65535 ? 8771 : port + 1);
  if (velmora_there)
    return "o Velmora já está em execução: o painel de controle está em " + window_url(port) +
           " (para abrir outro, escolha outra porta com " + other + ")";
  return listen_error + "; escolha outra porta com VELMORA_PORT, por exemplo " + other;
}

}  // namespace velmora
