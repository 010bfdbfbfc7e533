// The video relay: webcam to the face service, its answers into the video
// buffer, and the buffer to the virtual camera, with the figures and the
// preview the control panel shows.

#include <chrono>
#include <exception>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/client_api.h"
#include "engine/engine.h"
#include "engine/jpeg.h"
#include "engine/media_stream.h"
#include "engine/posted_frame.h"
#include "engine/relay_figures.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSendWindow = 8;  // frames in flight to the face service
constexpr const char* kVideoStopped = "vídeo interrompido: ";

}  // namespace

void Engine::_v_send(const Event& stop) {
  try {
    env_v.clear();
    auto cam = cap.get();
    auto ws = ws_f.get();
    if (!cam || !ws) return worker_failed(stop, kVideoStopped, "sem webcam ou sem conexão");
    cv::Mat frame;
    while (!stopping(stop)) {
      auto got = cam->read(frame);
      if (got.status == platform::ReadStatus::gone) return worker_failed(stop, kVideoStopped, got.why);
      if (got.status != platform::ReadStatus::ok || frame.empty()) {
        // A camera that fails at once would otherwise spin a core.
        stop.wait_for(10ms);
        continue;
      }
      // A full window drops the frame: the camera is read at its own pace and
      // no backlog of old frames builds up.
      if (env_v.size() >= kSendWindow) continue;
      auto jpg = encode_jpeg(frame, kWireQuality);
      if (jpg.empty()) continue;
      env_v.push(now_s());
      if (auto sent = ws->send(jpg); !sent) return worker_failed(stop, kVideoStopped, sent.error());
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVideoStopped, e.what());
  }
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
    while (!stopping(stop)) {
      auto frame = buf_v.pega_esperando(3ms);
      if (!frame) continue;
      if (!camera->send(*frame)) return worker_failed(stop, kVideoStopped, "a câmera virtual recusou o quadro");
      if (auto n = counter.on_frame(now_s())) fps = *n;
      if (auto jpg = preview_jpeg(*frame); !jpg.empty())
        preview_jpg.set(std::make_shared<const std::vector<std::uint8_t>>(std::move(jpg)));
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVideoStopped, e.what());
  }
}

void Engine::frame_navegador(std::string_view jpg) {
  // A stop sets the event well before the state leaves "live": frames posted
  // meanwhile would fill the buffer that nobody plays any more.
  auto taking = [&] { return video_browser.load() && state.load() == State::live && !ev.is_set(); };
  if (!taking()) return;
  auto picture = decode_posted_frame(jpg);
  if (picture && taking()) buf_v.por(std::move(*picture));
}

Json Engine::fal_token() {
  auto client = api.get();
  if (!client) return Json{{"ok", false}, {"error", "não logado"}};
  auto token = client->fal_token();
  if (!token) return Json{{"ok", false}, {"error", token.error()}};
  return Json{{"ok", true}, {"token", *token}};
}

}  // namespace velmora
