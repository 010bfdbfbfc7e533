#include "engine/frame_codec.h"

#include <turbojpeg.h>

#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

// Larger pictures are refused rather than allocated: no webcam or service
// sends one, and a forged header could ask for gigabytes.
constexpr long long kMaxPixels = 1LL << 25;

struct TjHandle {
  tjhandle h;
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// TurboJPEG handles serve one thread at a time; every media worker has its own.
tjhandle compressor() {
  thread_local TjHandle handle{tjInitCompress()};
  return handle.h;
}
tjhandle decompressor() {
  thread_local TjHandle handle{tjInitDecompress()};
  return handle.h;
}

struct TjBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~TjBuffer() { tjFree(data); }
};

// OpenCV's decoder, for what TurboJPEG does not take (CMYK, other formats).
cv::Mat decode_with_opencv(std::span<const std::uint8_t> bytes) {
  cv::Mat wrapped(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
  try {
    return cv::imdecode(wrapped, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality) {
  tjhandle tj = compressor();
  if (!tj || bgr.empty() || bgr.type() != CV_8UC3) return {};
  // The output buffer grows once to the largest JPEG this thread has made and is kept.
  thread_local TjBuffer out;
  if (tjCompress2(tj, bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &out.data, &out.size,
                  TJSAMP_420, quality, 0) != 0)
    return {};
  return {out.data, out.data + out.size};
}

cv::Mat decode_jpeg(std::span<const std::uint8_t> jpg) {
  if (jpg.empty()) return {};
  tjhandle tj = decompressor();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (!tj || tjDecompressHeader3(tj, jpg.data(), jpg.size(), &width, &height, &subsampling, &colourspace) != 0 ||
      colourspace == TJCS_CMYK || colourspace == TJCS_YCCK)
    return decode_with_opencv(jpg);
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > kMaxPixels) return {};
  cv::Mat bgr(height, width, CV_8UC3);
  // A warning (a picture cut short, say) still leaves a whole picture, as OpenCV's decoder does.
  if (tjDecompress2(tj, jpg.data(), jpg.size(), bgr.data, width, static_cast<int>(bgr.step), height, TJPF_BGR, 0) !=
          0 &&
      tjGetErrorCode(tj) != TJERR_WARNING)
    return {};
  return bgr;
}

std::vector<std::uint8_t> preview_jpeg(const cv::Mat& bgr) {
  if (bgr.empty()) return {};
  thread_local cv::Mat small;
  cv::resize(bgr, small, cv::Size(kPreviewWidthPx, kPreviewHeightPx));
  return encode_jpeg(small, kPreviewQuality);
}

}  // namespace velmora
