#pragma once
// H, the control API's request handler: checks who is asking, takes the path,
// reads a POST's JSON body, runs one engine operation and frames its answer.
// It keeps no state between requests and logs nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "shell/control_server.h"

namespace velmora {

class Engine;

// What the control panel learns from the handler beside the engine's answers.
struct PanelFacts {
  // The stand-in for every camera (VELMORA_WEBCAM) as the camera list shows it; "" when none.
  std::string camera_substituta;
  // The device check's answer, run on a request thread for "/api/checagem"; none: no such route.
  std::function<Json()> checagem;
};

class H {
 public:
  // `page` is the control panel page, read anew for every request of "/".
  // The page's one script file, "video-service.js" beside it (the video
  // service's client), is read once, here: it is large and changes only
  // with the program. Its route is that fixed name alone.
  H(Engine& eng, int port, std::filesystem::path page, PanelFacts facts = {});

  Handling handle(HttpRequest& req);

  // One complete answer: a JSON value encoded, or bytes unchanged.
  static HttpResponse _send(const Json& obj, http::status code = http::status::ok,
                            std::string_view ctype = "application/json");
  static HttpResponse _send_bytes(std::string bytes, http::status code, std::string_view ctype);
  // The body as one JSON value; the empty object when there is none.
  static Result<Json> _body(std::string_view text);

 private:
  Handling do_GET(HttpRequest& req, std::string_view path);
  Handling do_POST(HttpRequest& req, std::string_view path);
  Handling post_route(std::string_view path, Json body);
  bool from_control_panel(const HttpRequest& req) const;
  bool from_other_site(const HttpRequest& req) const;

  Engine& eng_;
  std::filesystem::path page_;
  PanelFacts facts_;
  std::optional<std::string> script_;  // absent when the build made none
  std::string script_etag_;
  std::string host_ip_, host_name_, origin_ip_, origin_name_;
};

}  // namespace velmora
