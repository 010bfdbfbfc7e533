#include "engine/jpeg.h"

#include <memory>

#include <turbojpeg.h>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

// A picture larger than this is refused before anything is allocated for it.
constexpr long long kMaxPixels = 8192LL * 8192LL;

struct HandleDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// A handle per call: it is not to be shared between threads, and one kept per
// thread (thread_local) is destroyed at thread exit after mingw's emulated
// thread-local storage has been reused. A handle takes under a microsecond
// to make; a frame's encode, a millisecond.
Handle compressor() { return Handle(tjInitCompress()); }

Handle decompressor() { return Handle(tjInitDecompress()); }

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality) {
  Handle handle = compressor();
  tjhandle h = handle.get();
  if (!h || bgr.empty() || bgr.type() != CV_8UC3) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &out, &size, TJSAMP_420,
                       quality, 0);
  std::vector<std::uint8_t> bytes;
  if (rc == 0) bytes.assign(out, out + size);
  tjFree(out);
  return bytes;
}

std::optional<cv::Size> jpeg_size(std::span<const std::uint8_t> jpg) {
  Handle handle = decompressor();
  tjhandle h = handle.get();
  if (!h || jpg.empty()) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(h, const_cast<unsigned char*>(jpg.data()), jpg.size(), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0)
    return std::nullopt;
  return cv::Size(width, height);
}

cv::Mat decode_jpeg(std::span<const std::uint8_t> jpg) {
  auto size = jpeg_size(jpg);
  if (!size || static_cast<long long>(size->width) * size->height > kMaxPixels) return {};
  const int width = size->width, height = size->height;
  Handle handle = decompressor();
  tjhandle h = handle.get();
  auto* data = const_cast<unsigned char*>(jpg.data());
  cv::Mat picture(height, width, CV_8UC3);
  // A warning (a picture cut short, say) still gives what could be read, as
  // OpenCV's decoder does; only a fatal error gives nothing.
  if (tjDecompress2(h, data, jpg.size(), picture.data, width, static_cast<int>(picture.step), height, TJPF_BGR, 0) != 0 &&
      tjGetErrorCode(h) == TJERR_FATAL)
    return {};
  return picture;
}

std::vector<std::uint8_t> preview_jpeg(const cv::Mat& bgr) {
  if (bgr.empty()) return {};
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(kPreviewWidthPx, kPreviewHeightPx));
  return encode_jpeg(small, kPreviewQuality);
}

}  // namespace velmora
