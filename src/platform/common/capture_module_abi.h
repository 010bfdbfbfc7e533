#pragma once
// The boundary between the program and its capture module, which holds
// OpenCV's camera and video-file capture (and so FFmpeg, GStreamer and the
// rest of what they pull in) apart from the program until a camera or a video
// is really opened. Plain C on both sides: no C++ type and no exception
// crosses it.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table below changes in any way.
#define VELMORA_CAPTURE_ABI_VERSION 2
// The module's one exported symbol, of type velmora_capture_factory.
#define VELMORA_CAPTURE_FACTORY "velmora_capture_module"

typedef struct velmora_capture_webcam velmora_capture_webcam;

// A picture in blue-green-red order, 8 bits a channel, lent by the module:
// valid until the next read or the destroy of the same webcam.
typedef struct {
  const unsigned char* data;
  int width_px;
  int height_px;
  size_t row_bytes;
} velmora_capture_frame;

// What a read gives: a frame; none yet (a slow camera, or another read under
// way); none ever again (the device is gone or was released).
#define VELMORA_CAPTURE_NO_FRAME 0
#define VELMORA_CAPTURE_FRAME 1
#define VELMORA_CAPTURE_GONE 2

// Each call that can fail returns null or 0 and writes why, in UTF-8 and
// NUL-terminated, into `error` (at most `error_size` bytes).
typedef struct {
  int abi_version;
  // Camera `index` at a requested 640 by 480; a negative index names no camera.
  velmora_capture_webcam* (*open_camera)(int index, char* error, size_t error_size);
  // A video file played in a loop at its own rate, stretched to 640 by 480.
  velmora_capture_webcam* (*open_file)(const char* path, char* error, size_t error_size);
  // Whether the file opens as a video and gives a frame.
  int (*check_file)(const char* path, char* error, size_t error_size);
  // VELMORA_CAPTURE_FRAME with `frame` set, VELMORA_CAPTURE_NO_FRAME, or
  // VELMORA_CAPTURE_GONE with why in `error`. One reader at a time;
  // `release` may come from another thread meanwhile.
  int (*read)(velmora_capture_webcam* webcam, velmora_capture_frame* frame, char* error, size_t error_size);
  void (*release)(velmora_capture_webcam* webcam);
  // Frees the webcam; no other call on it may be under way or follow.
  void (*destroy)(velmora_capture_webcam* webcam);
} velmora_capture_api;

typedef const velmora_capture_api* (*velmora_capture_factory)(void);

#ifdef __cplusplus
}
#endif
