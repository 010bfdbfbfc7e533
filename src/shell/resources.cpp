#include "shell/resources.h"

#include <system_error>

#include "platform/program_path.h"

#ifndef VELMORA_RELATIVE_DATADIR
#error "the data directory, relative to the program's own, is set by the build"
#endif

namespace velmora {

std::filesystem::path resource_directory() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto exe_dir = std::filesystem::weakly_canonical(platform::executable_path(), ec).parent_path();
    // Installed, under whatever prefix: the data directory sits where the
    // install layout puts it relative to the program. In the build tree the
    // files lie beside the program instead.
    auto installed = exe_dir / VELMORA_RELATIVE_DATADIR;
    if (std::filesystem::is_directory(installed, ec)) return installed.lexically_normal();
    return exe_dir;
  }();
  return dir;
}

std::filesystem::path recurso(std::string_view nome) { return resource_directory() / nome; }

}  // namespace velmora
