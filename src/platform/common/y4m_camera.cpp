#include "platform/common/y4m_camera.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/common/i420.h"

namespace velmora::platform {
namespace {

constexpr char frame_marker[] = "FRAME\n";
constexpr std::size_t frame_marker_bytes = sizeof frame_marker - 1;

using OpenResult = Result<std::shared_ptr<VirtualCamera>>;

bool writable(const std::filesystem::path& p) {
#ifdef _WIN32
  return ::_waccess(p.c_str(), 2) == 0;
#else
  return ::access(p.c_str(), W_OK) == 0;
#endif
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

std::FILE* open_for_append(const std::filesystem::path& file) {
#ifdef _WIN32
  return ::_wfopen(file.c_str(), L"ab");
#else
  return std::fopen(file.c_str(), "ab");
#endif
}

std::string read_start(const std::filesystem::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::string start(bytes, '\0');
  in.read(start.data(), static_cast<std::streamsize>(bytes));
  start.resize(static_cast<std::size_t>(in.gcount()));
  return start;
}

}  // namespace

std::string y4m_header(int width_px, int height_px, int fps) {
  // 420jpeg: chroma sited between the lumas, as the 2x2 averaging makes it.
  return "YUV4MPEG2 W" + std::to_string(width_px) + " H" + std::to_string(height_px) + " F" +
         std::to_string(fps) + ":1 Ip A1:1 C420jpeg\n";
}

Y4mFacility::Y4mFacility(std::filesystem::path file) : file_(std::move(file)) {}

std::string Y4mFacility::name() const { return "y4m:" + file_.string(); }

Result<Done> Y4mFacility::probe() const {
  std::error_code ec;
  auto folder = folder_of(file_);
  if (!std::filesystem::is_directory(folder, ec))
    return Result<Done>::fail("a pasta " + folder.string() + " não existe");
  if (std::filesystem::exists(file_, ec)) {
    if (!std::filesystem::is_regular_file(file_, ec))
      return Result<Done>::fail(file_.string() + " não é um arquivo comum");
    if (!writable(file_)) return Result<Done>::fail("sem permissão para escrever em " + file_.string());
  } else if (!writable(folder)) {
    return Result<Done>::fail("sem permissão para criar arquivos em " + folder.string());
  }
  return Result<Done>::ok({});
}

Result<std::shared_ptr<VirtualCamera>> Y4mFacility::open(const std::string& /*device_name*/, int width_px,
                                                         int height_px, int fps) const {
  if (!i420_size_ok(width_px, height_px) || fps <= 0)
    return OpenResult::fail("y4m: tamanho " + std::to_string(width_px) + "x" + std::to_string(height_px) + " a " +
                            std::to_string(fps) + " q/s não serve (lados pares e positivos)");
  const std::string header = y4m_header(width_px, height_px, fps);
  const std::string where = file_.string();

  std::error_code ec;
  std::uintmax_t size = std::filesystem::exists(file_, ec) ? std::filesystem::file_size(file_, ec) : 0;
  if (ec) return OpenResult::fail("y4m: não foi possível ler " + where + ": " + ec.message());
  if (size > 0) {
    if (read_start(file_, header.size()) != header)
      return OpenResult::fail("y4m: " + where + " já tem outro conteúdo (não um vídeo y4m " +
                              std::to_string(width_px) + "x" + std::to_string(height_px) + " a " +
                              std::to_string(fps) + " q/s); apague-o ou escolha outro arquivo");
    // A frame cut short (the disk filled up, the program was killed) would
    // shift every frame after it: it goes before new ones are added.
    const std::uintmax_t frame_bytes = frame_marker_bytes + i420_bytes(width_px, height_px);
    std::uintmax_t partial = (size - header.size()) % frame_bytes;
    if (partial != 0) {
      std::filesystem::resize_file(file_, size - partial, ec);
      if (ec) return OpenResult::fail("y4m: não foi possível cortar o quadro incompleto de " + where + ": " + ec.message());
      size -= partial;
    }
  }

  std::FILE* out = open_for_append(file_);
  if (!out) return OpenResult::fail("y4m: não foi possível abrir " + where + ": " + std::strerror(errno));
  // Unbuffered, so that each frame reaches the file in one write, whole.
  std::setvbuf(out, nullptr, _IONBF, 0);
  if (size == 0 && (std::fwrite(header.data(), 1, header.size(), out) != header.size() || std::fflush(out) != 0)) {
    int err = errno;
    std::fclose(out);
    return OpenResult::fail("y4m: não foi possível escrever em " + where + ": " + std::strerror(err));
  }
  return OpenResult::ok(std::make_shared<Y4mCamera>(out, width_px, height_px));
}

Y4mCamera::Y4mCamera(std::FILE* out, int width_px, int height_px)
    : out_(out), width_px_(width_px), height_px_(height_px),
      frame_(frame_marker_bytes + i420_bytes(width_px, height_px)) {
  std::memcpy(frame_.data(), frame_marker, frame_marker_bytes);
}

Y4mCamera::~Y4mCamera() {
  if (gate_.close()) std::fclose(out_);
}

bool Y4mCamera::send(const cv::Mat& bgr) {
  if (!gate_.enter()) return false;
  bool ok = bgr_to_i420(bgr, width_px_, height_px_, frame_.data() + frame_marker_bytes) &&
            std::fwrite(frame_.data(), 1, frame_.size(), out_) == frame_.size();
  if (gate_.leave()) {
    std::fclose(out_);
    return false;
  }
  return ok;
}

void Y4mCamera::close() {
  if (gate_.close()) std::fclose(out_);
}

}  // namespace velmora::platform
