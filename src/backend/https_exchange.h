#pragma once
// One HTTPS exchange with the backend on a libcurl easy handle of its own:
// certificate and host-name checks always on, the environment's proxy
// settings honoured, a time-out for the whole exchange.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velmora::backend {

// How every exchange reaches the backend; fixed when a client is built.
struct Transport {
  // Certificate authorities trusted besides the system's own store.
  std::optional<std::filesystem::path> ca_file;
  // Shortens every exchange's time-out to this many seconds at most; the
  // tests use it so that a silent server costs them a second, not thirty.
  std::optional<double> timeout_cap_s;
};

// A file sent as the one part of a multipart form.
struct FilePart {
  std::string field;         // the part's name
  std::string file_name;
  std::string content_type;
  std::string_view bytes;    // the caller's, alive for the exchange
};

struct Exchange {
  std::string_view method;                 // "GET", "POST" or "DELETE"
  std::string url;
  std::optional<std::string> bearer_key;   // sent as "Authorization: Bearer <key>"
  std::optional<std::string> json_body;    // none: the exchange carries no body at all
  double timeout_s = 15;
  std::optional<FilePart> file;            // a POST of a multipart form instead of JSON
  std::optional<std::string> user_agent;
};

struct Answer {
  long status = 0;
  std::string body;
};

// An answer of any status, or the transport's failure (no connection, a
// refused certificate, the time-out, an oversized answer).
Result<Answer> send(const Exchange& exchange, const Transport& transport);

// A JSON request body in UTF-8; text that is not valid UTF-8 is sent mended
// rather than refused.
inline std::string request_body(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Statuses 400 to 599; every other answer is a success.
// The cause of a failed transfer in the user's words: "servidor inacessível",
// "tempo esgotado", "certificado não aceito", ...
std::string cause_of(int curl_code);

inline bool is_error_status(long status) { return status >= 400 && status <= 599; }

// The description of an error status, for the failures built from it.
std::string describe_status(std::string_view method, const std::string& url, long status);

}  // namespace velmora::backend
