// The video relay: webcam to the face service, its answers into the video
// buffer, and the buffer to the virtual camera, with the figures and the
// preview the control panel shows.

#include <chrono>
#include <exception>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/client_api.h"
#include "engine/engine.h"
#include "engine/frame_codec.h"
#include "engine/media_stream.h"
#include "engine/relay_figures.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVideoStopped = "vídeo interrompido: ";

}  // namespace

void Engine::_v_send(const Event& stop) {
  try {
    env_v.clear();
    win_v.reset();
    auto cam = cap.get();
    auto ws = ws_f.get();
    if (!cam || !ws) return worker_failed(stop, kVideoStopped, "sem webcam ou sem conexão");
    cv::Mat frame;
    while (!stopping(stop)) {
      if (!cam->read(frame) || frame.empty()) {
        // A camera that fails at once would otherwise spin a core.
        stop.wait_for(10ms);
        continue;
      }
      double read_s = now_s();
      auto jpg = encode_jpeg(frame, kWireQuality);
      if (jpg.empty()) continue;
      // With every place taken the frame waits for one, the newest replacing
      // an older one: the camera is read at its own pace and no backlog builds up.
      if (!_v_push(stop, *ws, win_v.offer({std::move(jpg), read_s}))) return;
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVideoStopped, e.what());
  }
}

bool Engine::_v_push(const Event& stop, MediaStream& ws, std::optional<OutgoingFrame> next) {
  while (next) {
    env_v.push(now_s());
    if (auto sent = ws.send(next->jpg); !sent) {
      worker_failed(stop, kVideoStopped, sent.error());
      return false;
    }
    next = win_v.sent();
  }
  return true;
}

void Engine::_v_recv(const Event& stop) {
  try {
    auto ws = ws_f.get();
    if (!ws) return worker_failed(stop, kVideoStopped, "sem conexão");
    while (!stopping(stop)) {
      auto message = ws->receive();
      if (!message) return worker_failed(stop, kVideoStopped, message.error());
      // An empty answer is no answer: it frees no place in the window.
      if (message->empty()) continue;
      if (auto sent_at = env_v.take_oldest()) lat_v = smoothed_latency_ms(lat_v.load(), now_s() - *sent_at);
      // The freed place takes the held frame at once, not at the camera's next read.
      if (!_v_push(stop, *ws, win_v.answered())) return;
      cv::Mat picture = decode_jpeg(*message);
      if (picture.empty()) continue;
      buf_v.por(std::move(picture));
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVideoStopped, e.what());
  }
}

void Engine::_v_play(const Event& stop) {
  try {
    auto camera = vcam.get();
    if (!camera) return worker_failed(stop, kVideoStopped, "sem câmera virtual");
    FrameCounter counter(now_s());
    cv::Mat rgb;
    while (!stopping(stop)) {
      auto frame = buf_v.pega_esperando(3ms);
      if (!frame) continue;
      cv::cvtColor(*frame, rgb, cv::COLOR_BGR2RGB);
      if (!camera->send(rgb)) return worker_failed(stop, kVideoStopped, "a câmera virtual recusou o quadro");
      if (auto n = counter.on_frame(now_s())) fps = *n;
      if (auto jpg = preview_jpeg(*frame); !jpg.empty())
        preview_jpg.set(std::make_shared<const std::vector<std::uint8_t>>(std::move(jpg)));
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVideoStopped, e.what());
  }
}

void Engine::frame_navegador(std::string_view jpg) {
  if (!video_browser.load() || state.load() != State::live || jpg.empty()) return;
  // A damaged body is dropped like one that gives no picture.
  cv::Mat picture = decode_jpeg({reinterpret_cast<const std::uint8_t*>(jpg.data()), jpg.size()});
  if (picture.empty()) return;
  if (picture.cols != 640 || picture.rows != 480) {
    cv::Mat stretched;
    cv::resize(picture, stretched, cv::Size(640, 480));
    picture = stretched;
  }
  buf_v.por(std::move(picture));
}

Json Engine::fal_token() {
  auto client = api.get();
  if (!client) return Json{{"ok", false}, {"error", "não logado"}};
  auto token = client->fal_token();
  if (!token) return Json{{"ok", false}, {"error", token.error()}};
  return Json{{"ok", true}, {"token", *token}};
}

}  // namespace velmora
