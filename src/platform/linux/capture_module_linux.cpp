// Loads the capture module with dlopen. A Windows build compiles the capture
// webcams into the program and links OpenCV's videoio directly, so it has no
// loader.

#include "platform/linux/capture_module_linux.h"

#include <mutex>
#include <string>
#include <system_error>

#include <dlfcn.h>

#include "platform/program_path.h"

#if !defined(VELMORA_RELATIVE_MODULEDIR) || !defined(VELMORA_CAPTURE_MODULE)
#error "the capture module's name, and its directory relative to the program's own, are set by the build"
#endif

namespace velmora::platform {

std::filesystem::path capture_module_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe_dir = std::filesystem::weakly_canonical(executable_path(), ec).parent_path();
    // Installed, under whatever prefix: the module directory sits where the
    // install layout puts it relative to the program.
    auto installed = (exe_dir / VELMORA_RELATIVE_MODULEDIR).lexically_normal();
    if (std::filesystem::is_directory(installed, ec)) return installed / VELMORA_CAPTURE_MODULE;
    return exe_dir / VELMORA_CAPTURE_MODULE;
  }();
  return path;
}

Result<const velmora_capture_api*> load_capture_module(const std::filesystem::path& file) {
  using R = Result<const velmora_capture_api*>;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return R::fail("módulo de captura não encontrado: " + file.string());
  // Local, so that OpenCV's and FFmpeg's symbols stay out of the program's namespace.
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return R::fail("módulo de captura inválido: " + std::string(why ? why : file.string()));
  }
  auto factory = reinterpret_cast<velmora_capture_factory>(::dlsym(lib, VELMORA_CAPTURE_FACTORY));
  const velmora_capture_api* api = factory ? factory() : nullptr;
  if (api == nullptr || api->abi_version != VELMORA_CAPTURE_ABI_VERSION) {
    ::dlclose(lib);
    return R::fail("módulo de captura inválido: " + file.string() +
                   (factory ? ": versão diferente da do programa" : ": sem " VELMORA_CAPTURE_FACTORY));
  }
  return R::ok(api);
}

Result<const velmora_capture_api*> capture_module() {
  static std::mutex m;
  static const velmora_capture_api* loaded = nullptr;
  std::lock_guard g(m);
  if (loaded != nullptr) return Result<const velmora_capture_api*>::ok(loaded);
  auto api = load_capture_module(capture_module_path());
  if (api) loaded = *api;
  return api;
}

}  // namespace velmora::platform
