#pragma once
// The video relay of one session: the webcam to the face service, its answers
// into the video buffer, and the buffer to the virtual camera, with the
// figures and the preview the control panel shows. Built with what it uses,
// so a test or a benchmark runs one alone.

#include <memory>

#include <opencv2/core/mat.hpp>

#include "engine/delay_buffer.h"
#include "engine/live_controls.h"
#include "engine/media_stream.h"
#include "engine/relay_figures.h"
#include "engine/service_link.h"
#include "engine/worker.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {

// Frames in flight to the face service: a full window drops the webcam's frame.
inline constexpr std::size_t kSendWindow = 8;

class VideoRelay {
 public:
  struct Wiring {
    std::shared_ptr<platform::Webcam> webcam;        // null when the control panel posts the frames
    std::shared_ptr<MediaStream> stream;             // the face service; null likewise
    std::shared_ptr<platform::VirtualCamera> camera;
    DelayBuffer<VideoFrame>& buffer;
    RelayFigures& figures;
    // Opens the face stream again when it drops; none: a drop ends the relay.
    ServiceLink::Reopen reopen = {};
    ReconnectPolicy policy = {};
  };
  VideoRelay(Wiring wiring, WorkerContext ctx);

  // The three workers, each on a thread of its own until the session's stop.
  void _v_send();
  void _v_recv();
  void _v_play();

  // The send times of what awaits its answer, oldest first.
  SendTimes& pending() { return env_v_; }

 private:
  Result<Done> send_frames();
  Result<Done> receive_frames();
  Result<Done> play_frames();

  Wiring w_;
  const WorkerContext ctx_;
  SendTimes env_v_;
  ServiceLink link_;
};

}  // namespace velmora
