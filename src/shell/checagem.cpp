/*
 * Runs the checks one after another into a list of lines, then renders that list as JSON for the
 * panel or as text for the console. Settings decide which checks run and which fix a failed one
 * suggests; Linux gets a longer set than Windows, and both end with the backend. The order of the
 * lines matters, because the JSON gives the first line that blocks a mode as that mode's reason.
 * Both renderers work only from the finished list and query no device.
 */
#include "shell/checagem.h"

#include <cstdlib>
#include <sstream>

#include "devices/audio_devices.h"
#include "devices/cameras.h"
#include "devices/device_check.h"
#include "platform/camera_list.h"
#include "platform/window.h"
#ifndef _WIN32
#include <unistd.h>

#include "platform/linux/capture_module_linux.h"
#include "platform/linux/device_check_linux.h"
#endif

namespace velmora {
namespace {

using platform::DeviceCheck;

// The labels the session looks the virtual camera up by, ours first.
const std::vector<std::string> kCameraLabels = {"Velmora", "Vorovi-RA"};

#ifndef _WIN32
// An unset PATH is read as an empty one, giving false. Empty entries are skipped, though a shell
// would take them as the current directory.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

// The installed package brings the cable's script as a command; a build has it among the sources.
std::string cable_fix() {
  return on_path("velmora-cable-setup") ? "velmora-cable-setup" : "scripts/cable-setup  (na pasta do código do Velmora)";
}
#endif

// A passing line keeps its modes and fix empty. A failing one blocks "gpu" and "api" but not
// "voz", and its fix depends on whether the settings turn the virtual camera off or choose one.
DeviceCheck virtual_camera_line(const platform::VirtualCameraFacility& vcam, const Settings& settings) {
  auto probe = vcam.probe();
  DeviceCheck c{"camera_virtual", "câmera virtual (" + vcam.name() + ")", bool(probe), probe ? "pronta" : probe.error(), "", {}};
  if (!c.ok) {
    c.modes = {"gpu", "api"};
    c.fix = settings.vcam.kind == platform::VirtualCameraChoice::Kind::none
                ? "unset VELMORA_VCAM  (e inicie o Velmora de novo)"
                : "escolha em VELMORA_VCAM=y4m:ARQUIVO um arquivo numa pasta em que você possa escrever";
  }
  return c;
}

}  // namespace

// Starts out as a failure that blocks all three modes, and is turned into a pass only once send
// returns an answer. The answer's content is not looked at.
DeviceCheck check_backend(const std::string& backend_url, const backend::Transport& transport) {
  DeviceCheck c{"backend", "servidor da Velmora (" + backend_url + ")", false, "", "", {"gpu", "api", "voz"}};
  backend::Exchange probe;
  probe.method = "GET";
  probe.url = backend_url;
  probe.timeout_s = 10;
  auto answer = backend::send(probe, transport);
  if (answer) {
    c.ok = true;
    c.detail = "responde com um certificado confiável";
    // checagem_json reads modes without looking at ok, so a passing line must not list any.
    c.modes.clear();
    return c;
  }
  c.detail = answer.error();
  // The error is plain text, so its kind is found by a case-sensitive search. A message with "SSL"
  // in it suggests setting a CA file; one with neither word points to the network, proxy or
  // address.
  bool certificate = answer.error().find("certificate") != std::string::npos || answer.error().find("SSL") != std::string::npos;
  c.fix = certificate ? "VELMORA_CA_FILE=/caminho/da-ca.pem velmora  (a autoridade que assina o certificado do servidor)"
                      : "verifique a rede, o proxy (https_proxy) e VELMORA_BACKEND";
  return c;
}

std::vector<DeviceCheck> checagem(const Settings& settings, const platform::VirtualCameraFacility& vcam) {
  std::vector<DeviceCheck> lines;
  std::string stand_in = camera_substituta(settings.webcam);
#ifndef _WIN32
  namespace lc = platform::linux_check;
  if (settings.window != Settings::Window::none) {
    lines.push_back(lc::check_window(settings.window == Settings::Window::browser
                                         ? std::vector<std::filesystem::path>{settings.browser}
                                         : platform::browser_candidates()));
    // Turns getenv's null into nullopt, so the check can tell an unset variable from one set to an
    // empty string.
    lines.push_back(lc::check_display([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }));
  }
  if (settings.vcam.kind == platform::VirtualCameraChoice::Kind::system) {
    platform::v4l2::Roots roots;
    lines.push_back(lc::check_loopback(roots, kCameraLabels));
    // Access is tested for reading and writing together, with the real user's rights, which
    // access() uses rather than the effective ones.
    lines.push_back(lc::check_loopback_access(roots, kCameraLabels, [](const std::filesystem::path& node) {
      return ::access(node.c_str(), R_OK | W_OK) == 0;
    }));
  } else {
    lines.push_back(virtual_camera_line(vcam, settings));
  }
  auto inputs = platform::video_inputs();
  // The program's own virtual camera is taken out first, so it does not pass for a real one. A
  // failed listing skips this and reaches the check as the failure it is.
  if (inputs) std::erase_if(*inputs, [](const platform::VideoInput& v) { return is_own_virtual_camera(v.name); });
  lines.push_back(lc::check_cameras(inputs, stand_in));
  auto run = [](const std::vector<std::string>& argv) { return lc::run_command(argv); };
  lines.push_back(lc::check_sound_server(run));
  auto devices = portaudio_devices();
  auto cable = check_cable(devices, cable_fix());
  // Kept before the line is moved into the list, because the default output check below needs it.
  bool cable_ok = cable.ok;
  lines.push_back(std::move(cable));
  lines.push_back(lc::check_cable_mic(run, cable_fix()));
  // The default output is queried only when the devices could be listed; otherwise the listing's
  // error stands in for the answer.
  lines.push_back(check_default_output(devices ? default_output_present() : Result<bool>::fail(devices.error()), cable_ok));
  auto module = platform::capture_module();
  // Only success or the error text is passed on, not the module itself. The flag is false just for
  // the test pattern source.
  lines.push_back(lc::check_capture_module(module ? Result<Done>::ok({}) : Result<Done>::fail(module.error()),
                                           settings.webcam.kind != platform::WebcamSource::Kind::test_pattern));
#else
  lines.push_back(virtual_camera_line(vcam, settings));
  auto devices = portaudio_devices();
  lines.push_back(check_cable(devices, "instale o VB-CABLE"));
  // Here back() is still the cable's line, since arguments are evaluated before push_back runs. A
  // line added in between would hand over the wrong result.
  lines.push_back(check_default_output(devices ? default_output_present() : Result<bool>::fail(devices.error()),
                                       lines.back().ok));
#endif
  backend::Transport transport;
  transport.ca_file = settings.ca_file;
  // Coming last, the backend is given as the reason only for modes that no earlier line blocks.
  lines.push_back(check_backend(settings.backend, transport));
  return lines;
}

// With the virtual camera and the backend both failing and nothing else, "gpu" and "api" name the
// camera, which comes first, and "voz" names the backend.
Json checagem_json(const std::vector<DeviceCheck>& lines) {
  Json out{{"verificacoes", Json::array()}, {"bloqueios", Json::object()}};
  for (const auto& c : lines) {
    out["verificacoes"].push_back(Json{{"id", c.id}, {"item", c.item}, {"ok", c.ok}, {"detalhe", c.detail}, {"correcao", c.fix}});
    // The first need missing for a mode is its reason.
    for (const auto& mode : c.modes)
      if (!out["bloqueios"].contains(mode)) out["bloqueios"][mode] = c.item + ": " + c.detail;
  }
  return out;
}

std::string checagem_text(const std::vector<DeviceCheck>& lines) {
  std::string out;
  for (const auto& c : lines) {
    out += (c.ok ? "✓ " : "✗ ") + c.item + ": " + c.detail + "\n";
    // A failed line without a known fix prints just its detail, with no empty hint below it.
    if (!c.ok && !c.fix.empty()) out += "    para corrigir: " + c.fix + "\n";
  }
  return out;
}

}  // namespace velmora
