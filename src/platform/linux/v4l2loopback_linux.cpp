/*
 * Feeds I420 frames to a v4l2loopback device. Opening checks the size and rate, finds the node by
 * its label, opens it and settles the format, and only then hands the descriptor to a camera
 * object. Each send converts into one buffer reused for the camera's life and writes it whole. The
 * descriptor is shared by sending, closing and destruction, and the gate decides which of them
 * closes it. The module check in probe is separate: open does not call it.
 */
#include "platform/linux/v4l2loopback_linux.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/common/i420.h"
#include "platform/common/os_backends.h"

namespace velmora::platform {
namespace {

using OpenResult = Result<std::shared_ptr<VirtualCamera>>;
using v4l2::ioctl_retrying;

// Serves both as the name shown to callers and as the folder looked up under sysfs/module, so
// changing it changes the probe.
constexpr char loopback_module[] = "v4l2loopback";

std::string errno_text(int err) { return std::strerror(err); }

// Asks for I420 at this size and rate; the description of what went wrong otherwise.
std::optional<std::string> set_format(int fd, const std::string& node, int width_px, int height_px, int fps) {
  auto device_caps = v4l2::device_caps(fd);
  if (!device_caps) return node + " não é um dispositivo de vídeo: " + device_caps.error();
  // With exclusive_caps=1 the device stops taking writes once another program writes to it.
  if (!(*device_caps & V4L2_CAP_VIDEO_OUTPUT))
    return node + " não aceita quadros (outro programa já escreve nele?)";

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  format.fmt.pix.width = static_cast<std::uint32_t>(width_px);
  format.fmt.pix.height = static_cast<std::uint32_t>(height_px);
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  // Rows are set to exactly the width, without padding, and the size to the full frame: 640x480
  // has 640 bytes a luma row and 640 * 480 * 3 / 2 = 460800 bytes in all.
  format.fmt.pix.bytesperline = static_cast<std::uint32_t>(width_px);
  format.fmt.pix.sizeimage = static_cast<std::uint32_t>(i420_bytes(width_px, height_px));
  format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  if (ioctl_retrying(fd, VIDIOC_S_FMT, &format) == -1)
    return node + " recusou o formato I420 " + std::to_string(width_px) + "x" + std::to_string(height_px) + ": " +
           errno_text(errno);
  // The driver may answer with a format of its own, one that a reader has fixed.
  if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420 || format.fmt.pix.width != static_cast<std::uint32_t>(width_px) ||
      format.fmt.pix.height != static_cast<std::uint32_t>(height_px))
    return node + " está preso a outro formato (" + std::to_string(format.fmt.pix.width) + "x" +
           std::to_string(format.fmt.pix.height) + ")";

  // The rate is only what readers are told; a driver that will not take it still works.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  // Time per frame is the inverse of the rate: 30 frames a second is 1/30 of a second.
  parm.parm.output.timeperframe.numerator = 1;
  parm.parm.output.timeperframe.denominator = static_cast<std::uint32_t>(fps);
  (void)ioctl_retrying(fd, VIDIOC_S_PARM, &parm);
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> find_video_device(const std::string& name, const v4l2::Roots& roots) {
  // Ordered by number: the first match is the lowest-numbered one.
  if (auto devices = v4l2::video_devices(roots)) {
    // A device whose name cannot be read is skipped, so it does not hide a later match.
    for (const auto& device : *devices)
      if (auto label = v4l2::attribute(device, "name"); label && *label == name)
        return Result<std::filesystem::path>::ok(device.node);
  }
  // A class that could not be listed ends here too, with the same message as a label that was not
  // found.
  return Result<std::filesystem::path>::fail("nenhuma câmera v4l2loopback chamada \"" + name +
                                             "\" (carregue o módulo com card_label=\"" + name + "\")");
}

V4l2LoopbackFacility::V4l2LoopbackFacility(v4l2::Roots roots) : roots_(std::move(roots)) {}

std::string V4l2LoopbackFacility::name() const { return loopback_module; }

Result<Done> V4l2LoopbackFacility::probe() const {
  if (!v4l2::module_loaded(roots_, loopback_module))
    return Result<Done>::fail("o módulo v4l2loopback não está carregado");
  return Result<Done>::ok({});
}

Result<std::shared_ptr<VirtualCamera>> V4l2LoopbackFacility::open(const std::string& device_name, int width_px,
                                                                  int height_px, int fps) const {
  // Checked before anything is opened, because set_format casts these values to unsigned, where a
  // negative one would become huge.
  if (!i420_size_ok(width_px, height_px) || fps <= 0)
    return OpenResult::fail("v4l2loopback: tamanho " + std::to_string(width_px) + "x" + std::to_string(height_px) +
                            " a " + std::to_string(fps) + " q/s não serve (lados pares e positivos)");
  auto node = find_video_device(device_name, roots_);
  if (!node) return OpenResult::fail(node.error());
  const std::string where = node->string();

  // O_NONBLOCK is what lets send drop a frame: write then reports EAGAIN instead of waiting for
  // the device.
  int fd = ::open(where.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    // Kept at once, since later calls, such as those building the message, may change errno.
    int err = errno;
    if (err == EACCES || err == EPERM)
      return OpenResult::fail("sem permissão para abrir " + where + " (entre no grupo video)");
    return OpenResult::fail("não foi possível abrir " + where + ": " + errno_text(err));
  }
  if (auto why = set_format(fd, where, width_px, height_px, fps)) {
    ::close(fd);
    return OpenResult::fail(*why);
  }
  // From here the camera owns the descriptor and closes it; on the failure path above it was
  // closed by hand.
  return OpenResult::ok(std::make_shared<V4l2LoopbackCamera>(fd, width_px, height_px));
}

V4l2LoopbackCamera::V4l2LoopbackCamera(int fd, int width_px, int height_px)
    : fd_(fd), width_px_(width_px), height_px_(height_px), frame_(i420_bytes(width_px, height_px)) {}

V4l2LoopbackCamera::~V4l2LoopbackCamera() {
  // A true answer from the gate means the descriptor is this caller's to close, so after an
  // earlier close() it is not closed twice.
  if (gate_.close()) ::close(fd_);
}

bool V4l2LoopbackCamera::send(const cv::Mat& bgr) {
  // Once entered, the descriptor must stay open until leave(), or the write could reach a number
  // the system has since given to another file.
  if (!gate_.enter()) return false;
  bool ok = bgr_to_i420(bgr, width_px_, height_px_, frame_.data());
  if (ok) {
    ssize_t n;
    do {
      n = ::write(fd_, frame_.data(), frame_.size());
    } while (n == -1 && errno == EINTR);
    // A full device (EAGAIN) counts as success, as the frame is merely dropped. A partial write
    // counts as failure, because the rest is not sent afterwards.
    ok = n == static_cast<ssize_t>(frame_.size()) || (n == -1 && errno == EAGAIN);
  }
  // True when the camera was closed while this send was under way: the close was left to this
  // call, and the result is false even if the frame was written.
  if (gate_.leave()) {
    ::close(fd_);
    return false;
  }
  return ok;
}

void V4l2LoopbackCamera::close() {
  // When the gate answers false, the descriptor is left alone here; a send still running closes it
  // on leaving.
  if (gate_.close()) ::close(fd_);
}

std::shared_ptr<VirtualCameraFacility> system_virtual_camera_facility() {
  return std::make_shared<V4l2LoopbackFacility>();
}

const char* system_virtual_camera_name() { return loopback_module; }

}  // namespace velmora::platform
