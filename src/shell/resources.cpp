#include "shell/resources.h"

#include <system_error>

#include "platform/program_path.h"

#if !defined(VELMORA_INSTALL_BINDIR) || !defined(VELMORA_INSTALL_DATADIR)
#error "the install directories are set by the build"
#endif

namespace velmora {
namespace {

std::filesystem::path canonical_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::path() : c;
}

}  // namespace

std::filesystem::path resource_directory() {
  static const std::filesystem::path dir = [] {
    auto exe_dir = canonical_or_empty(platform::executable_path()).parent_path();
    auto installed_bin = canonical_or_empty(VELMORA_INSTALL_BINDIR);
    if (!exe_dir.empty() && exe_dir == installed_bin) return std::filesystem::path(VELMORA_INSTALL_DATADIR);
    return exe_dir;
  }();
  return dir;
}

std::filesystem::path recurso(std::string_view nome) { return resource_directory() / nome; }

}  // namespace velmora
