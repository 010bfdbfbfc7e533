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

// Milliseconds of each stage of a frame handed to the virtual camera at
// `out_s`, taken from the buffer at `taken_s`. A picture the control panel
// posted starts its way at the buffer.
VideoStages::Sample stages_of(const FrameTimes& t, double taken_s, double out_s) {
  auto ms = [](double from, double to) { return from > 0 ? (to - from) * 1000.0 : 0.0; };
  VideoStages::Sample s{};
  s[v_atraso] = ms(t.decoded_s, taken_s);
  s[v_saida] = ms(taken_s, out_s);
  if (t.captured_s > 0) {
    s[v_captura] = ms(t.captured_s, t.sent_s);
    s[v_servico] = ms(t.sent_s, t.answered_s);
    s[v_decodificacao] = ms(t.answered_s, t.decoded_s);
    s[v_total] = ms(t.captured_s, out_s);
  } else {
    s[v_total] = ms(t.decoded_s, out_s);
  }
  return s;
}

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
    const double captured_s = now_s();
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
    link_.send(*link, env_v_, jpg, captured_s);
  }
  return Result<Done>::ok({});
}

Result<Done> VideoRelay::receive_frames() {
  if (!w_.stream) return Result<Done>::fail("sem conexão");
  auto link = link_.current();
  while (auto message = link_.next_message(link)) {
    // An empty answer is no answer: it frees no place in the window.
    if (message->empty()) continue;
    FrameTimes times;
    times.answered_s = now_s();
    if (auto trip = pair_with_oldest(env_v_, times)) w_.figures.add_video_round_trip(*trip);
    cv::Mat picture = decode_jpeg(*message);
    if (picture.empty()) continue;
    times.decoded_s = now_s();
    w_.buffer.por(VideoFrame{std::move(picture), times});
  }
  return Result<Done>::ok({});
}

Result<Done> VideoRelay::play_frames() {
  if (!w_.camera) return Result<Done>::fail("sem câmera virtual");
  while (!ctx_.stopping()) {
    auto frame = w_.buffer.pega_esperando(kPlayerPoll);
    if (!frame) continue;
    const double taken_s = now_s();
    if (!w_.camera->send(frame->picture)) return Result<Done>::fail("a câmera virtual recusou o quadro");
    const double out_s = now_s();
    w_.figures.on_frame(out_s);
    w_.figures.add_video_stages(out_s, stages_of(frame->times, taken_s, out_s));
    if (auto jpg = preview_jpeg(frame->picture); !jpg.empty())
      w_.figures.set_preview(std::make_shared<const std::vector<std::uint8_t>>(std::move(jpg)));
  }
  return Result<Done>::ok({});
}

}  // namespace velmora
