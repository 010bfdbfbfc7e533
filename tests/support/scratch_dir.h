#pragma once
// A fresh directory under the system's temporary directory for one test,
// removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::test {

class ScratchDir {
 public:
  // `tag` begins the directory's name, to tell a test's leftovers apart.
  explicit ScratchDir(std::string_view tag = "velmora-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `text` to `relative`, making the directories on the way; throws
  // when it cannot.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::test
