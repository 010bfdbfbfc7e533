// velmora: start-up, the control server and the control panel window.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "backend/key_file.h"
#include "devices/portaudio_session.h"
#include "engine/engine.h"
#include "platform/descriptor_limit.h"
#include "platform/program_path.h"
#include "platform/window.h"
#include "shell/checagem.h"
#include "shell/control_server.h"
#include "shell/handler.h"
#include "shell/resources.h"
#include "shell/running_instance.h"
#include "shell/settings.h"
#include "shell/window.h"

using namespace velmora;

namespace {

// The panel's window opens this long after the control server starts.
constexpr std::chrono::milliseconds window_delay{400};
// A browser that ends with a failure this soon after it started never showed
// the window.
constexpr std::chrono::seconds window_failure_grace{10};

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << help_text(process_environment());
      return 0;
    }
    if (arg == "--check") {
      check = true;
      continue;
    }
    std::cerr << "velmora: opção desconhecida: " << arg << " (veja velmora --help)\n";
    return 2;
  }

  // Before any thread exists, so that every thread inherits it.
  platform::prepare_interrupts();
  platform::raise_descriptor_limit();
  // The program keeps no log: a camera that does not open shows in the
  // session, not as OpenCV's warnings on the console.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // OpenCV's calls run on the thread that makes them: the media workers
  // already work side by side, and OpenCV's own pool, a thread per core,
  // would outlive every session.
  cv::setNumThreads(0);

  auto settings = read_settings(process_environment());
  if (!settings) {
    std::cerr << "velmora: " << settings.error() << "\n";
    return 2;
  }

  Constants constants;
  constants.BACKEND = settings->backend;
  constants.PORT = settings->port;
  // No home folder, no key kept: never a file in the working directory.
  if (auto home = platform::home_directory(); !home.empty()) constants.KEYFILE = home / ".velmora_key";
  else std::cerr << "velmora: sem pasta pessoal (HOME), a conta não fica guardada entre uma execução e outra\n";
  if (auto refusal = backend::key_file_refusal(constants.KEYFILE)) std::cerr << "velmora: " << *refusal << "\n";
  constants.CA_FILE = settings->ca_file;
  // Once: a facility that is missing is told on the console once the program
  // serves, and again in the message of each session with video it refuses.
  constants.VCAM = platform::virtual_camera_facility(settings->vcam);
  auto probed = constants.VCAM->probe();
  constants.TEM_VCAM = probed.has_value();
  if (!probed) constants.VCAM_MOTIVO = probed.error();
  constants.WEBCAM = settings->webcam;

  // Audio for the program's life; it must outlive the engine and the server,
  // so it is made before them. Without it the audio device lookups fail and
  // say why, and the rest goes on.
  auto audio = PortAudioSession::start();
  if (!audio) std::cerr << "velmora: áudio indisponível: " << audio.error() << "\n";
  if (check) {
    auto lines = checagem(*settings, *constants.VCAM);
    std::cout << checagem_text(lines);
    return std::all_of(lines.begin(), lines.end(), [](const auto& c) { return c.ok; }) ? 0 : 1;
  }

  Engine ENG(constants);
  H handler(ENG, constants.PORT, recurso("painel.html"), PanelFacts{camera_substituta(settings->webcam), [&settings, &constants] {
    return checagem_json(checagem(*settings, *constants.VCAM));
  }});
  auto server = ControlServer::listen("127.0.0.1", static_cast<std::uint16_t>(constants.PORT),
                                      [&handler](HttpRequest& req) { return handler.handle(req); });
  if (!server) {
    std::cerr << "velmora: " << port_taken_line(constants.PORT, server.error(), velmora_answers(constants.PORT)) << "\n";
    return 2;
  }

  std::unique_ptr<platform::WindowProcess> window;
  auto end = platform::WaitEnd::interrupted;
  if (platform::pause_unless_interrupted(window_delay)) {
    window = abrir_janela(*settings);
    if (!window)
      std::cerr << "velmora: painel de controle em " << window_url(constants.PORT) << "\n";
    // After the panel's address, which is the first line of a program that serves.
    if (!constants.TEM_VCAM)
      std::cerr << "velmora: câmera virtual em uso: " << virtual_camera_state(*constants.VCAM, constants.VCAM_MOTIVO)
                << "; sessões com vídeo não começam\n";
    const auto opened_at = std::chrono::steady_clock::now();
    end = platform::wait_for_window_or_interrupt(window.get());
    // A browser that fails at once never showed a window: the panel is still
    // served, and the user is told where and why.
    if (end == platform::WaitEnd::window_closed && window && window->failure() &&
        std::chrono::steady_clock::now() - opened_at < window_failure_grace) {
      std::cerr << "velmora: a janela não abriu: " << *window->failure() << "; painel de controle em "
                << window_url(constants.PORT) << " (Ctrl+C encerra)\n";
      end = platform::wait_for_window_or_interrupt(nullptr);
    }
  }
  if (end == platform::WaitEnd::interrupted && window) window->terminate();

  ENG._stop_media();
  (*server)->stop();
  return 0;
}
