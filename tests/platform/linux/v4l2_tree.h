#pragma once
// A stand-in for /sys and /dev, laid out as the V4L2 helpers read them:
// video4linux entries with the attributes a driver gives them, device nodes
// and loaded modules. Each device node is a plain file that holds the
// capabilities VIDIOC_QUERYCAP would report for it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/v4l2_sysfs_linux.h"
#include "support/scratch_dir.h"

namespace velmora::test {

class V4l2Tree {
  ScratchDir dir_;  // first: the roots are made from it

 public:
  const platform::v4l2::Roots roots = platform::v4l2::Roots::under(dir_.path());

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path class_dir() const { return roots.sysfs / "class" / "video4linux"; }
  std::filesystem::path node(const std::string& entry) const { return roots.dev / entry; }

  // sysfs without any V4L2 driver: sys/class, but no video4linux in it.
  void sysfs() const { std::filesystem::create_directories(roots.sysfs / "class"); }
  // The class, empty, and the device directory.
  void video4linux() const {
    std::filesystem::create_directories(class_dir());
    std::filesystem::create_directories(roots.dev);
  }
  // A class entry with its name file holding `name_text` exactly (line end
  // included when wanted); no text: an entry without a name file.
  void entry(const std::string& entry, const std::optional<std::string>& name_text) const {
    video4linux();
    std::filesystem::create_directories(class_dir() / entry);
    if (name_text) write(class_dir() / entry / "name", *name_text);
  }
  // A device as a driver registers it: the class entry (name with sysfs's
  // line end, index, dev) and the node, which holds `caps`.
  void device(const std::string& entry_name, const std::string& name, std::uint32_t caps, int index = 0) const {
    entry(entry_name, name + "\n");
    write(class_dir() / entry_name / "index", std::to_string(index) + "\n");
    write(class_dir() / entry_name / "dev", "81:0\n");
    write(node(entry_name), std::to_string(caps));
  }
  void module(const std::string& name) const { std::filesystem::create_directories(roots.sysfs / "module" / name); }

  // The capability source of the tests: what the stand-in node holds.
  static Result<std::uint32_t> caps_of(const std::filesystem::path& node) {
    std::ifstream in(node);
    std::uint32_t caps = 0;
    if (!(in >> caps)) return Result<std::uint32_t>::fail("no such node: " + node.string());
    return Result<std::uint32_t>::ok(caps);
  }

 private:
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
};

}  // namespace velmora::test
