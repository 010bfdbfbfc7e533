#include "engine/video_relay.h"

#include <chrono>
#include <vector>

#include "common/clock.h"
#include "engine/jpeg.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVideoStopped = "vídeo interrompido: ";
// How long the sender rests after a read that gave no frame: a camera that
// fails at once would otherwise spin a core.
constexpr auto kNoFramePause = 10ms;
// How long the player waits on the buffer before it looks at the stop again.
constexpr auto kPlayerPoll = 3ms;

}  // namespace

VideoRelay::VideoRelay(Wiring wiring, WorkerContext ctx)
    : w_(std::move(wiring)),
      ctx_(std::move(ctx)),
      link_(w_.stream, w_.reopen,
            {"vídeo", kVideoStopped, LiveNotes::Place::video, w_.policy, [this] { env_v_.clear(); }}, ctx_) {}

void VideoRelay::_v_send() { run_worker(ctx_, kVideoStopped, [this] { return send_frames(); }); }
void VideoRelay::_v_recv() { run_worker(ctx_, kVideoStopped, [this] { return receive_frames(); }); }
void VideoRelay::_v_play() { run_worker(ctx_, kVideoStopped, [this] { return play_frames(); }); }

Result<Done> VideoRelay::send_frames() {
  env_v_.clear();
  if (!w_.webcam || !w_.stream) return Result<Done>::fail("sem webcam ou sem conexão");
  cv::Mat frame;
  // A link given up has said why; until then a broken stream is waited out.
  while (!ctx_.stopping() && !link_.current().given_up) {
    auto got = w_.webcam->read(frame);
    // A camera unplugged mid-session ends the relay and says so.
    if (got.status == platform::ReadStatus::gone) return Result<Done>::fail(got.why);
    if (got.status != platform::ReadStatus::ok || frame.empty()) {
      ctx_.stop().wait_for(kNoFramePause);
      continue;
    }
    // While the stream is reopened the camera goes on being read, and its
    // frames go nowhere.
    auto link = link_.ready_to_send(env_v_);
    if (!link) continue;
    // A full window drops the frame: the camera is read at its own pace and
    // no backlog of old frames builds up.
    if (env_v_.size() >= kSendWindow) continue;
    auto jpg = encode_jpeg(frame, kWireQuality);
    if (jpg.empty()) continue;
    link_.send(*link, env_v_, jpg);
  }
  return Result<Done>::ok({});
}

Result<Done> VideoRelay::receive_frames() {
  if (!w_.stream) return Result<Done>::fail("sem conexão");
  auto link = link_.current();
  while (auto message = link_.next_message(link)) {
    // An empty answer is no answer: it frees no place in the window.
    if (message->empty()) continue;
    if (auto sent_at = env_v_.take_oldest()) w_.figures.add_video_round_trip(now_s() - *sent_at);
    cv::Mat picture = decode_jpeg(*message);
    if (picture.empty()) continue;
    w_.buffer.por(std::move(picture));
  }
  return Result<Done>::ok({});
}

Result<Done> VideoRelay::play_frames() {
  if (!w_.camera) return Result<Done>::fail("sem câmera virtual");
  while (!ctx_.stopping()) {
    auto frame = w_.buffer.pega_esperando(kPlayerPoll);
    if (!frame) continue;
    if (!w_.camera->send(*frame)) return Result<Done>::fail("a câmera virtual recusou o quadro");
    w_.figures.on_frame(now_s());
    if (auto jpg = preview_jpeg(*frame); !jpg.empty())
      w_.figures.set_preview(std::make_shared<const std::vector<std::uint8_t>>(std::move(jpg)));
  }
  return Result<Done>::ok({});
}

}  // namespace velmora
