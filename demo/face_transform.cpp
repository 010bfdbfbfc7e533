/*
 * Puts a reference face over the faces found in a JPEG frame and encodes the result as JPEG again.
 * set_reference cuts the face out of a picture and keeps it; transform then blends it over the
 * faces detected in the frame it is given. Both find faces with the same cascade, so make has to
 * load it first. With no reference set, transform recolours the frame instead.
 */
#include "demo/face_transform.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/posted_frame.h"

namespace velmora::demo {
namespace {

constexpr int kWidth = kFrameWidth, kHeight = kFrameHeight;

// Pastes `face` over `area` of `frame` through an oval mask with soft edges.
void blend_in(cv::Mat& frame, const cv::Mat& face, cv::Rect area) {
  // Clipping comes before the resize, so at the frame's edge the face is squeezed into the visible
  // part rather than cut off. What is left under 4 pixels either way is not drawn.
  area &= cv::Rect(0, 0, frame.cols, frame.rows);
  if (area.width < 4 || area.height < 4) return;
  cv::Mat fitted;
  cv::resize(face, fitted, area.size());
  cv::Mat mask(area.size(), CV_32F, cv::Scalar(0));
  cv::ellipse(mask, cv::Point(area.width / 2, area.height / 2), cv::Size(area.width * 9 / 20, area.height * 9 / 20), 0, 0,
              360, cv::Scalar(1), cv::FILLED);
  // GaussianBlur needs an odd kernel size, which the low bit ensures: a width of 180 gives 22,
  // then 23. Wider areas get softer edges.
  int k = std::max(3, (area.width / 8) | 1);
  cv::GaussianBlur(mask, mask, cv::Size(k, k), 0);
  cv::Mat roi = frame(area);
  cv::Mat roi_f, face_f;
  roi.convertTo(roi_f, CV_32FC3);
  fitted.convertTo(face_f, CV_32FC3);
  cv::Mat mask3;
  cv::merge(std::vector<cv::Mat>{mask, mask, mask}, mask3);
  cv::Mat out = face_f.mul(mask3) + roi_f.mul(cv::Scalar(1, 1, 1) - mask3);
  // roi is a view into frame and already has this size and type, so the result is written straight
  // into the frame's pixels; another type would give roi a buffer of its own and leave the frame
  // as it was.
  out.convertTo(roi, CV_8UC3);
}

}  // namespace

std::filesystem::path default_face_cascade() {
  return "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
}

// A cascade that cannot be loaded fails here, so a FaceTransform obtained from this call can
// detect faces.
Result<std::unique_ptr<FaceTransform>> FaceTransform::make(const std::filesystem::path& cascade) {
  auto t = std::make_unique<FaceTransform>();
  if (!t->cascade_.load(cascade.string()))
    return Result<std::unique_ptr<FaceTransform>>::fail("cannot load the face cascade " + cascade.string());
  return Result<std::unique_ptr<FaceTransform>>::ok(std::move(t));
}

std::vector<cv::Rect> FaceTransform::faces(const cv::Mat& bgr) {
  // Found on a half-size picture: as good for webcam faces, and four times faster.
  cv::Mat gray, small;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  cv::resize(gray, small, cv::Size(), 0.5, 0.5);
  cv::equalizeHist(small, small);
  std::vector<cv::Rect> found;
  // The 24-pixel minimum applies to the half-size picture, so faces under about 48 pixels in the
  // original are not found.
  cascade_.detectMultiScale(small, found, 1.15, 4, 0, cv::Size(24, 24));
  for (auto& r : found) r = cv::Rect(r.x * 2, r.y * 2, r.width * 2, r.height * 2);
  // Largest first: set_reference takes the front one as the face to use.
  std::sort(found.begin(), found.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
  return found;
}

void FaceTransform::set_reference(const cv::Mat& picture) {
  if (picture.empty()) {
    reference_.release();
    return;
  }
  auto found = faces(picture);
  cv::Rect area;
  if (!found.empty()) {
    area = found.front();
  } else {
    // With no face found, a centred square of three quarters of the shorter side is used: 640 by
    // 480 gives side 360 at (140, 60).
    int side = std::min(picture.cols, picture.rows) * 3 / 4;
    area = cv::Rect((picture.cols - side) / 2, (picture.rows - side) / 2, side, side);
  }
  // Doubling can overshoot an odd size: a width of 643 is halved to 322, and a rectangle reaching
  // that edge ends at 644. The clone gives the reference its own pixels, apart from the caller's
  // picture.
  reference_ = picture(area & cv::Rect(0, 0, picture.cols, picture.rows)).clone();
}

Result<Bytes> FaceTransform::transform(const Bytes& jpeg) {
  // Sized from its header before it is decoded, as the program's posted frames are.
  auto decoded = decode_posted_frame(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  if (!decoded) return Result<Bytes>::fail("not a JPEG picture of a size that is decoded");
  cv::Mat frame = std::move(*decoded);

  if (reference_.empty()) {
    // No reference: a false-colour picture, so the service still visibly works.
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::applyColorMap(gray, frame, cv::COLORMAP_OCEAN);
  } else {
    auto found = faces(frame);
    // A detection of 100 by 100 at (200, 150) becomes 120 by 133 at (190, 134). The area may leave
    // the frame, as blend_in clips it.
    for (const auto& f : found) {
      // A little larger than the detector's square, which stops at the brows.
      cv::Rect area(f.x - f.width / 10, f.y - f.height / 6, f.width * 6 / 5, f.height * 4 / 3);
      blend_in(frame, reference_, area);
    }
    if (found.empty()) {
      // With no face to cover, the reference is shown in a framed 180-pixel square, 20 pixels from
      // the right and bottom edges of a kWidth by kHeight frame.
      cv::Rect corner(kWidth - 200, kHeight - 200, 180, 180);
      blend_in(frame, reference_, corner);
      cv::rectangle(frame, corner, cv::Scalar(255, 255, 255), 2);
    }
  }
  Bytes out;
  if (!cv::imencode(".jpg", frame, out, {cv::IMWRITE_JPEG_QUALITY, 80})) return Result<Bytes>::fail("JPEG encoding");
  return Result<Bytes>::ok(std::move(out));
}

}  // namespace velmora::demo
