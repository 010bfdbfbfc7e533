#include "platform/linux/device_check_linux.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::platform::linux_check {
namespace {

namespace fs = std::filesystem;

DeviceCheck line(std::string id, std::string item, bool ok, std::string detail, std::string fix = "",
                 std::vector<std::string> modes = {}) {
  return DeviceCheck{std::move(id), std::move(item), ok, std::move(detail), ok ? "" : std::move(fix),
                     ok ? std::vector<std::string>{} : std::move(modes)};
}

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The loopback device with the first label of `labels` that has one.
std::optional<std::pair<std::string, fs::path>> labelled_device(const v4l2::Roots& roots, const std::vector<std::string>& labels) {
  for (const auto& label : labels)
    if (auto node = find_video_device(label, roots)) return std::make_pair(label, *node);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string loopback_fix(const std::string& label) {
  return "sudo apt-get install v4l2loopback-dkms linux-headers-$(uname -r) && sudo modprobe -r v4l2loopback; "
         "sudo modprobe v4l2loopback devices=1 "
         "card_label=\"" + label + "\" exclusive_caps=1";
}

DeviceCheck check_window(const std::vector<fs::path>& browsers) {
  if (!browsers.empty()) return line("janela", "navegador para a janela", true, browsers.front().string());
  return line("janela", "navegador para a janela", false,
              "nem Microsoft Edge, Google Chrome ou Chromium: o painel abre no navegador padrão",
              "sudo apt-get install chromium");
}

DeviceCheck check_display(const Lookup& env) {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (auto v = env(name); v && !v->empty()) return line("tela", "tela", true, std::string(name) + "=" + *v);
  return line("tela", "tela", false, "nem DISPLAY nem WAYLAND_DISPLAY: sem tela para a janela",
              "rode numa sessão gráfica (ou VELMORA_WINDOW=none velmora e abra o painel num navegador)");
}

DeviceCheck check_loopback(const v4l2::Roots& roots, const std::vector<std::string>& labels) {
  const std::string item = "câmera virtual (v4l2loopback \"" + labels.front() + "\")";
  const std::vector<std::string> video = {"gpu", "api"};
  if (!v4l2::module_loaded(roots, "v4l2loopback"))
    return line("camera_virtual", item, false, "o módulo v4l2loopback não está carregado", loopback_fix(labels.front()), video);
  auto device = labelled_device(roots, labels);
  if (!device)
    return line("camera_virtual", item, false, "v4l2loopback carregado, mas sem um dispositivo \"" + labels.front() + "\"",
                loopback_fix(labels.front()), video);
  auto caps = read_line(roots.sysfs / "module/v4l2loopback/parameters/exclusive_caps");
  // One value per device ("Y,N,..."): browsers list the camera only with it on.
  bool exclusive = caps.find('Y') != std::string::npos || caps.find('1') != std::string::npos;
  if (!caps.empty() && !exclusive)
    return line("camera_virtual", item, false, device->second.string() + " sem exclusive_caps=1: os navegadores não a listam",
                loopback_fix(labels.front()), video);
  return line("camera_virtual", item, true, device->second.string() + " (\"" + device->first + "\")");
}

DeviceCheck check_loopback_access(const v4l2::Roots& roots, const std::vector<std::string>& labels, const CanOpen& can_open) {
  const std::string item = "acesso à câmera virtual (grupo video)";
  auto device = labelled_device(roots, labels);
  // The line above says how to make the device.
  if (!device) return line("acesso_video", item, false, "sem câmera virtual para abrir", "", {"gpu", "api"});
  if (can_open(device->second)) return line("acesso_video", item, true, device->second.string() + " abre para leitura e escrita");
  return line("acesso_video", item, false, "sem permissão para abrir " + device->second.string(),
              "sudo usermod -aG video \"$USER\"  (e entre de novo na sessão)", {"gpu", "api"});
}

DeviceCheck check_cameras(const Result<std::vector<VideoInput>>& cameras, const std::string& stand_in) {
  if (!stand_in.empty()) return line("cameras", "câmeras", true, stand_in + " no lugar da câmera (VELMORA_WEBCAM)");
  if (!cameras) return line("cameras", "câmeras", false, "a lista de câmeras não pode ser lida: " + cameras.error(),
                            "VELMORA_WEBCAM=test-pattern velmora", {"gpu"});
  if (cameras->empty())
    return line("cameras", "câmeras", false, "nenhuma câmera encontrada",
                "conecte uma webcam (ou rode VELMORA_WEBCAM=test-pattern velmora)", {"gpu"});
  std::string names;
  for (const auto& c : *cameras) names += (names.empty() ? "" : ", ") + c.name;
  return line("cameras", "câmeras", true, names);
}

DeviceCheck check_sound_server(const Command& run) {
  const std::string fix = "sudo apt-get install pulseaudio-utils pipewire-pulse && systemctl --user start pipewire-pulse";
  auto info = run({"pactl", "info"});
  if (!info) return line("som", "servidor de som", false, "pactl não responde (sem PulseAudio nem PipeWire)", fix);
  std::istringstream in(*info);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("Server Name: ", 0) == 0) return line("som", "servidor de som", true, l.substr(13));
  return line("som", "servidor de som", true, "responde");
}

DeviceCheck check_cable_mic(const Command& run, const std::string& cable_fix) {
  const std::string item = "microfone do cabo (\"CABLE Output\")";
  auto sources = run({"pactl", "list", "short", "sources"});
  if (!sources) return line("cabo_mic", item, false, "o servidor de som não responde", cable_fix);
  std::istringstream in(*sources);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream fields(l);
    std::string index, name;
    fields >> index >> name;
    if (name == "velmora_cable_mic") return line("cabo_mic", item, true, name);
  }
  return line("cabo_mic", item, false, "nenhuma fonte velmora_cable_mic: o programa da chamada não tem o microfone", cable_fix);
}

DeviceCheck check_capture_module(const Result<Done>& loaded, bool needed) {
  if (loaded) return line("captura", "módulo de captura (câmeras e vídeos)", true, "carregado");
  return line("captura", "módulo de captura (câmeras e vídeos)", !needed, loaded.error(),
              "reinstale o Velmora (falta velmora-capture.so)", {"gpu"});
}

}  // namespace velmora::platform::linux_check
