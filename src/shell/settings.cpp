/*
 * Turns environment variables into checked start-up settings and builds the texts that describe
 * them. The variables are read through a function passed in as an argument, so the same code works
 * on any source of values. Reading stops at the first bad value and returns one line naming the
 * variable, so a caller gets complete settings or an error. The virtual camera choice has its own
 * reader, which the help text shares in order to show the state of the chosen camera.
 */
#include "shell/settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/program_path.h"

#ifndef VELMORA_BACKEND_URL
#error "VELMORA_BACKEND_URL is set by the build"
#endif

namespace velmora {
namespace {

Result<Settings> bad(const std::string& line) { return Result<Settings>::fail(line); }

Result<platform::VirtualCameraChoice> read_vcam_choice(const Environment& env) {
  using R = Result<platform::VirtualCameraChoice>;
  platform::VirtualCameraChoice choice;
  auto vcam = env("VELMORA_VCAM");
  // Unset and empty both leave the choice as default-constructed; this is not an error.
  if (!vcam || vcam->empty()) return R::ok(choice);
  constexpr std::string_view y4m_prefix = "y4m:";
  if (*vcam == platform::system_virtual_camera_name()) {
    choice.kind = platform::VirtualCameraChoice::Kind::system;
  } else if (*vcam == "none") {
    choice.kind = platform::VirtualCameraChoice::Kind::none;
  } else if (vcam->size() > y4m_prefix.size() && vcam->compare(0, y4m_prefix.size(), y4m_prefix) == 0) {
    // The size test above demands something after the prefix: "y4m:" alone falls through to the
    // error, while "y4m:out.y4m" gives the path "out.y4m".
    choice.kind = platform::VirtualCameraChoice::Kind::y4m;
    choice.y4m = vcam->substr(y4m_prefix.size());
  } else {
    return R::fail("VELMORA_VCAM inválido: \"" + *vcam + "\" (esperado " + platform::system_virtual_camera_name() +
                   ", y4m:ARQUIVO ou none)");
  }
  return R::ok(std::move(choice));
}

}  // namespace

Environment process_environment() {
  // Keeps unset (nullopt) apart from set but empty (""), a difference the port and backend checks
  // depend on. The value is copied because getenv's pointer may not survive a later change to the
  // environment.
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Settings> read_settings(const Environment& env) {
  Settings s;

  s.backend = env("VELMORA_BACKEND").value_or(VELMORA_BACKEND_URL);
  // The account key travels in every request: the backend is reached over
  // HTTPS only.
  if (s.backend.rfind("https://", 0) != 0 || s.backend.size() <= 8)
    return bad("VELMORA_BACKEND inválido: \"" + s.backend + "\" (esperado um endereço https://)");

  if (auto ca = env("VELMORA_CA_FILE"); ca && !ca->empty()) {
    // With an error code the file test does not throw: a path that cannot be examined counts as
    // not found.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*ca, ec))
      return bad("VELMORA_CA_FILE não encontrado: \"" + *ca + "\"");
    // A file may exist and still deny reading, so it is opened once here to report that at
    // start-up.
    std::ifstream probe(*ca);
    if (!probe) return bad("VELMORA_CA_FILE não pode ser lido: \"" + *ca + "\"");
    s.ca_file = *ca;
  }

  if (auto port = env("VELMORA_PORT")) {
    int value = 0;
    // from_chars stops at the first character that is not part of the number, so the end must also
    // match: "8770x" yields 8770 but is refused. It skips no leading spaces and accepts no plus
    // sign. "70000" parses and then fails the range test. Unlike the other optional settings, an
    // empty port is an error.
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (port->empty() || ec != std::errc{} || end != port->data() + port->size() || value < 1 || value > 65535)
      return bad("VELMORA_PORT inválida: \"" + *port + "\" (esperado um número de 1 a 65535)");
    s.port = value;
  }

  if (auto window = env("VELMORA_WINDOW"); window && !window->empty()) {
    if (*window == "auto") {
      s.window = Settings::Window::automatic;
    } else if (*window == "none") {
      s.window = Settings::Window::none;
    } else {
      // Anything but the two exact, case-sensitive words is taken as a browser's path, so "Auto"
      // is looked up as a file.
      if (!platform::is_executable_file(*window))
        return bad("VELMORA_WINDOW: navegador não encontrado ou não executável: \"" + *window + "\"");
      s.window = Settings::Window::browser;
      s.browser = *window;
    }
  }

  if (auto webcam = env("VELMORA_WEBCAM"); webcam && !webcam->empty()) {
    if (*webcam == "test-pattern") {
      s.webcam.kind = platform::WebcamSource::Kind::test_pattern;
    } else {
      // The file is checked before it is stored, so an unusable video ends start-up with the
      // reason and the path.
      if (auto playable = platform::check_video_file(*webcam); !playable)
        return bad("VELMORA_WEBCAM: " + playable.error() + ": \"" + *webcam + "\" (esperado test-pattern ou um vídeo)");
      s.webcam.kind = platform::WebcamSource::Kind::file;
      s.webcam.file = *webcam;
    }
  }

  auto vcam = read_vcam_choice(env);
  // The reader's message already names its variable and is passed on unchanged.
  if (!vcam) return bad(vcam.error());
  s.vcam = std::move(*vcam);
  return Result<Settings>::ok(std::move(s));
}

// An empty motivo means available; any other text is shown as the reason it is not.
std::string virtual_camera_state(const platform::VirtualCameraFacility& vcam, const std::string& motivo) {
  return vcam.name() + (motivo.empty() ? " (disponível)" : " (indisponível: " + motivo + ")");
}

// Never fails on a bad camera choice: the error becomes part of the text, so help can be printed
// while the setting is wrong. The other variables are not read here.
std::string help_text(const Environment& env) {
  std::string state;
  if (auto choice = read_vcam_choice(env); !choice) {
    state = "nenhuma (" + choice.error() + ")";
  } else {
    auto vcam = platform::virtual_camera_facility(*choice);
    // Probes the chosen facility now, so the last line of the help reports its present state, not
    // just its name.
    auto probed = vcam->probe();
    state = virtual_camera_state(*vcam, probed ? std::string() : probed.error());
  }
  return std::string(
             "velmora: transforms your face and voice in real time for video calls.\n"
             "\n"
             "Usage: velmora [--help | --check]\n"
             "\n"
             "  --check  checks this computer for what a session needs (window, virtual\n"
             "           camera, cameras, sound, the cable, the backend) and prints the\n"
             "           command that fixes each thing missing (exit status 1 if any is)\n"
             "\n"
             "The control panel opens in an app-mode browser window at http://127.0.0.1:PORT/.\n"
             "Closing the window, Ctrl+C or SIGTERM ends the program.\n"
             "\n"
             "Settings, read once at start-up from the environment:\n"
             "  VELMORA_BACKEND  the backend's base URL (https://...; default ") +
         VELMORA_BACKEND_URL +
         ")\n"
         "  VELMORA_CA_FILE  a PEM file of extra certificate authorities to trust for the\n"
         "                   backend and the media services, beside the system's store\n"
         "  VELMORA_PORT     the control port on 127.0.0.1 (default 8770)\n"
         "  VELMORA_WINDOW   auto (default: Microsoft Edge, Google Chrome or Chromium,\n"
         "                   else the default browser), none (open no window and serve\n"
         "                   until interrupted), or the path of a browser executable\n"
         "  VELMORA_WEBCAM   test-pattern (a moving, time-stamped picture at 30 frames\n"
         "                   per second) or the path of a video file played in a loop;\n"
         "                   unset: the camera chosen in the control panel\n"
         "  VELMORA_VCAM     " +
         platform::system_virtual_camera_name() +
         " (default), y4m:PATH (append every frame to\n"
         "                   PATH as a YUV4MPEG2 video) or none (no virtual camera)\n"
         "\n"
         "Câmera virtual em uso: " +
         state + "\n";
}

std::string camera_substituta(const platform::WebcamSource& webcam) {
  switch (webcam.kind) {
    case platform::WebcamSource::Kind::test_pattern: return "Padrão de teste";
    // Shows the file name without its folders: "/videos/clip.mp4" becomes "Vídeo clip.mp4".
    case platform::WebcamSource::Kind::file: return "Vídeo " + webcam.file.filename().string();
    case platform::WebcamSource::Kind::camera: break;
  }
  return "";
}

}  // namespace velmora
