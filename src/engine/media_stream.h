#pragma once
// A stream to a remote media service: binary messages both ways.

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace velmora {

class MediaStream {
 public:
  virtual ~MediaStream() = default;
  virtual Result<Done> send(std::span<const std::uint8_t> message) = 0;
  // Waits for the next message; fails once the stream is closed.
  virtual Result<std::vector<std::uint8_t>> receive() = 0;
  // May come from another thread; frees a receive that is waiting.
  virtual void close() = 0;
};

}  // namespace velmora
