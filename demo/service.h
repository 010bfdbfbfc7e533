#pragma once
// The whole demo backend, running: its certificate authority and database in
// the data folder, the HTTPS/WSS server on 127.0.0.1, and the metering
// thread. Stopped and joined on destruction.

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "demo/config.h"

namespace velmora::demo {

class DemoService {
 public:
  static Result<std::unique_ptr<DemoService>> start(const Config& config);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // "https://127.0.0.1:PORT/api"
  std::string base_url() const;
  std::uint16_t port() const;
  std::filesystem::path ca_file() const;
  void stop();

  struct Impl;
  explicit DemoService(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::demo
