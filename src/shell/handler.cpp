#include "shell/handler.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "engine/engine.h"

namespace velmora {
namespace {

// Bodies up to this size are parsed on the server's own thread; larger ones
// on a request thread, so a big upload never holds up "/api/status".
constexpr std::size_t kInlineBody = 64 * 1024;

constexpr std::string_view kScriptPath = "/video-service.js";

HttpResponse forbidden() { return H::_send(Json{{"error", "forbidden"}}, http::status::forbidden); }

HttpResponse not_found() { return H::_send(Json{{"error", "404"}}, http::status::not_found); }

HttpResponse bad_request(std::string_view reason) { return H::_send(Json{{"error", reason}}, http::status::bad_request); }

// The types of body that a page of any site may post here without the
// browser asking first (a form, or a fetch of text): the control panel posts
// JSON and pictures only.
bool cross_site_form_type(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  std::erase_if(media, [](unsigned char c) { return std::isspace(c); });
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  return media == "application/x-www-form-urlencoded" || media == "multipart/form-data" || media == "text/plain";
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A validator for the script's one version: FNV-1a over its bytes.
std::string etag_of(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[19];
  std::snprintf(out, sizeof out, "\"%016llx\"", static_cast<unsigned long long>(h));
  return out;
}

// The CSP source of one inline script: its SHA-256, in base64.
std::string script_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = ::EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The page may run its own script file and the inline scripts it carries,
// each allowed by its hash, and nothing else: an injected script has neither.
// Mode "api"'s client reaches its service's fixed API hosts and the media
// room whose wss address the service hands out at connect time.
std::string content_security_policy(std::string_view page) {
  std::string scripts = "'self'";
  constexpr std::string_view open = "<script>", close = "</script>";
  for (auto at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    auto begin = at + open.size();
    auto end = page.find(close, begin);
    if (end == std::string_view::npos) break;
    scripts += " " + script_hash(page.substr(begin, end - begin));
    at = end + close.size();
  }
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' data: blob: mediastream:; "
         "worker-src 'self' blob:; connect-src 'self' https://api.decart.ai https://platform.decart.ai wss:; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
}

}  // namespace

H::H(Engine& eng, int port, std::filesystem::path page, PanelFacts facts)
    : eng_(eng),
      page_(std::move(page)),
      facts_(std::move(facts)),
      script_(read_file(page_.parent_path() / kScriptPath.substr(1))),
      script_etag_(script_ ? etag_of(*script_) : ""),
      host_ip_("127.0.0.1:" + std::to_string(port)),
      host_name_("localhost:" + std::to_string(port)),
      origin_ip_("http://" + host_ip_),
      origin_name_("http://" + host_name_) {}

HttpResponse H::_send(const Json& obj, http::status code, std::string_view ctype) {
  return _send_bytes(dump_ascii(obj), code, ctype);
}

HttpResponse H::_send_bytes(std::string bytes, http::status code, std::string_view ctype) {
  HttpResponse res{code, 11};
  res.set(http::field::content_type, ctype);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(bytes);
  return res;
}

Result<Json> H::_body(std::string_view text) {
  if (text.empty()) return Result<Json>::ok(Json::object());
  return parse_json(text);
}

// Any web page the user visits can send requests to 127.0.0.1, and a rebound
// DNS name can carry a page's own origin there: only requests addressed to
// this server by its own names get through.
bool H::from_control_panel(const HttpRequest& req) const {
  auto host = req[http::field::host];
  return host == host_ip_ || host == host_name_;
}

// A request that a page of another origin made: it says so by its Origin, or
// the browser says so in Sec-Fetch-Site ("same-site" is another port here).
// curl and scripts send neither; the panel's own requests are same-origin,
// and "none" is the user opening the address.
bool H::from_other_site(const HttpRequest& req) const {
  auto origin = req.find(http::field::origin);
  if (origin != req.end() && origin->value() != origin_ip_ && origin->value() != origin_name_) return true;
  auto site = req.find("Sec-Fetch-Site");
  return site != req.end() && site->value() != "same-origin" && site->value() != "none";
}

Handling H::handle(HttpRequest& req) {
  if (!from_control_panel(req)) return forbidden();
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  // Every route under /api/ acts or reads the user's state; the page and its
  // script file may be opened from anywhere, to be shown only where they may.
  bool api_route = path.starts_with("/api/");
  if ((api_route || req.method() == http::verb::post) && from_other_site(req)) return forbidden();
  // What a browser sends for another site without Origin is refused by its type.
  if (req.method() == http::verb::post && cross_site_form_type(req[http::field::content_type]))
    return _send(Json{{"error", "Content-Type não aceito: envie application/json"}}, http::status::unsupported_media_type);
  switch (req.method()) {
    case http::verb::get: return do_GET(req, path);
    case http::verb::post: return do_POST(req, path);
    default: {
      auto res = _send(Json{{"error", "método não suportado"}}, http::status::not_implemented);
      res.set(http::field::allow, "GET, POST");
      return res;
    }
  }
}

Handling H::do_GET(HttpRequest& req, std::string_view path) {
  if (path == "/") {
    auto page = read_file(page_);
    if (!page) return _send(Json{{"error", "painel.html não pode ser lido"}}, http::status::internal_server_error);
    std::string policy = content_security_policy(*page);
    auto res = _send_bytes(std::move(*page), http::status::ok, "text/html; charset=utf-8");
    // No other page may show the panel in a frame and trick clicks out of the user.
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy", policy);
    return res;
  }
  if (path == kScriptPath) {
    if (!script_) return not_found();
    // Checked by the browser at each load, sent whole only when it changed.
    bool fresh = req[http::field::if_none_match] == script_etag_;
    auto res = _send_bytes(fresh ? "" : *script_, fresh ? http::status::not_modified : http::status::ok,
                           "text/javascript; charset=utf-8");
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::etag, script_etag_);
    return res;
  }
  if (path == "/api/preview.jpg") {
    // One read of the field: the answer is that one picture, whole.
    JpegBytes jpg = eng_.preview();
    if (!jpg) return _send_bytes("", http::status::no_content, "image/jpeg");
    return _send_bytes(std::string(jpg->begin(), jpg->end()), http::status::ok, "image/jpeg");
  }
  if (path == "/api/devices") {
    // PortAudio's list is read on a thread of its own.
    return Job([this] {
      auto r = eng_.devices();
      if (!r) return _send(Json{{"error", r.error()}}, http::status::internal_server_error);
      if (!facts_.camera_substituta.empty()) (*r)["camera_substituta"] = facts_.camera_substituta;
      return _send(*r);
    });
  }
  // The device check reads devices, the sound server and the backend: on a thread of its own.
  if (path == "/api/checagem" && facts_.checagem) return Job([this] { return _send(facts_.checagem()); });
  if (path == "/api/fal_token") return Job([this] { return _send(eng_.fal_token()); });
  if (path == "/api/status") return _send(eng_.status());
  // Routes that reach the backend run on a request thread of their own.
  if (path == "/api/me") return Job([this] { return _send(eng_.me()); });
  if (path == "/api/personas") return Job([this] { return _send(eng_.personas()); });
  return not_found();
}

Handling H::do_POST(HttpRequest& req, std::string_view path) {
  if (path == "/api/vframe") {
    // The raw picture, never read as JSON; decoding runs off the server's threads.
    return Job([this, jpg = std::move(req.body())] {
      eng_.frame_navegador(jpg);
      return _send(Json{{"ok", true}});
    });
  }
  auto answer = [this, p = std::string(path)](const std::string& text) -> Handling {
    auto body = _body(text);
    if (!body) return bad_request("corpo não é JSON: " + body.error());
    return post_route(p, std::move(*body));
  };
  if (req.body().size() <= kInlineBody) return answer(req.body());
  // Already on a request thread: a route's own job runs right here.
  return Job([answer, text = std::move(req.body())] {
    Handling h = answer(text);
    if (auto* job = std::get_if<Job>(&h)) return (*job)();
    return std::get<HttpResponse>(std::move(h));
  });
}

Handling H::post_route(std::string_view path, Json body) {
  bool known = path == "/api/sync" || path == "/api/monitor" || path == "/api/auth" || path == "/api/logout" ||
               path == "/api/personas" || path == "/api/persona_del" || path == "/api/start" || path == "/api/stop" ||
               path == "/api/sync_auto" || path == "/api/persona_sync";
  if (!known) return not_found();
  // Logout and stop read no member, so any JSON body will do.
  if (path == "/api/logout") return Job([this] { return _send(eng_.logout()); });
  if (path == "/api/stop") return Job([this] { return _send(eng_.parar()); });
  if (!body.is_object()) return bad_request("o corpo deve ser um objeto JSON");
  if (path == "/api/auth") {
    return Job([this, mode = member_or(body, "mode", nullptr), email = member_or(body, "email", ""),
                senha = member_or(body, "senha", "")] { return _send(eng_.auth(mode, email, senha)); });
  }
  // The whole body is the persona, the empty object when none was sent.
  if (path == "/api/personas") return Job([this, dados = std::move(body)] { return _send(eng_.criar_persona(dados)); });
  if (path == "/api/persona_del") {
    return Job([this, id = member_or(body, "id", nullptr)] { return _send(eng_.apagar_persona(id)); });
  }
  if (path == "/api/persona_sync") {
    return Job([this, id = member_or(body, "id", nullptr), ms = member_or(body, "sync_ms", nullptr)] {
      return _send(eng_.salvar_sync(id, ms));
    });
  }
  if (path == "/api/sync_auto") return _send(eng_.set_sync_auto(member_or(body, "on", nullptr)));
  if (path == "/api/start") {
    auto r = eng_.start(member_or(body, "persona_id", nullptr), member_or(body, "cam_i", 0), member_or(body, "mic_name", ""),
                        member_or(body, "mode", "gpu"));
    if (!r) return bad_request(r.error());
    return _send(*r);
  }
  if (path == "/api/sync") {
    auto r = eng_.sync(member_or(body, "video", 0), member_or(body, "voz", 0));
    if (!r) return bad_request(r.error());
    return _send(*r);
  }
  return _send(eng_.set_monitor(member_or(body, "on", nullptr)));
}

}  // namespace velmora
