#include "platform/common/y4m_camera.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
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

// The video file, open to read its start and to append frames. On POSIX it
// is never reached through a symlink (one planted there would send the
// user's face elsewhere), is made owner-only and exclusively when new, and
// is continued only when it is a regular file of this user's.
Result<std::FILE*> open_video_file(const std::filesystem::path& file) {
  using R = Result<std::FILE*>;
  const std::string where = file.string();
#ifdef _WIN32
  std::FILE* f = ::_wfopen(file.c_str(), L"a+b");
  if (!f) return R::fail("y4m: não foi possível abrir " + where + ": " + std::strerror(errno));
  return R::ok(f);
#else
  constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;  // no wait on a planted FIFO
  int fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) fd = ::open(file.c_str(), flags);
  if (fd < 0 && errno == ELOOP) return R::fail("y4m: " + where + " é um link simbólico; escolha outro arquivo");
  if (fd < 0) return R::fail("y4m: não foi possível abrir " + where + ": " + std::strerror(errno));
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) refused = std::string("não foi possível ler ") + where + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) refused = where + " não é um arquivo comum";
  else if (st.st_uid != ::geteuid()) refused = where + " pertence a outro usuário; escolha outro arquivo";
  if (!refused.empty() || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    if (refused.empty()) refused = std::string("não foi possível abrir ") + where + ": " + std::strerror(errno);
    ::close(fd);
    return R::fail("y4m: " + refused);
  }
  std::FILE* f = ::fdopen(fd, "a+b");
  if (!f) {
    int err = errno;
    ::close(fd);
    return R::fail("y4m: não foi possível abrir " + where + ": " + std::strerror(err));
  }
  return R::ok(f);
#endif
}

std::uintmax_t size_of(std::FILE* f) {
#ifdef _WIN32
  return ::_fseeki64(f, 0, SEEK_END) == 0 ? static_cast<std::uintmax_t>(::_ftelli64(f)) : 0;
#else
  struct stat st {};
  return ::fstat(::fileno(f), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
#endif
}

std::string read_start(std::FILE* f, std::size_t bytes) {
  std::string start(bytes, '\0');
  if (std::fseek(f, 0, SEEK_SET) != 0) return {};
  start.resize(std::fread(start.data(), 1, bytes, f));
  return start;
}

bool cut_to(std::FILE* f, std::uintmax_t size) {
#ifdef _WIN32
  return ::_chsize_s(::_fileno(f), static_cast<long long>(size)) == 0;
#else
  return ::ftruncate(::fileno(f), static_cast<off_t>(size)) == 0;
#endif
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
  auto kind = std::filesystem::symlink_status(file_, ec).type();
  if (kind == std::filesystem::file_type::symlink) return Result<Done>::fail(file_.string() + " é um link simbólico");
  if (kind != std::filesystem::file_type::not_found) {
    if (kind != std::filesystem::file_type::regular)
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

  auto opened = open_video_file(file_);
  if (!opened) return OpenResult::fail(opened.error());
  std::FILE* out = *opened;
  // Unbuffered, so that each frame reaches the file in one write, whole.
  std::setvbuf(out, nullptr, _IONBF, 0);
  auto give_up = [out](std::string why) {
    std::fclose(out);
    return OpenResult::fail(std::move(why));
  };
  std::uintmax_t size = size_of(out);
  if (size > 0) {
    if (read_start(out, header.size()) != header)
      return give_up("y4m: " + where + " já tem outro conteúdo (não um vídeo y4m " + std::to_string(width_px) + "x" +
                     std::to_string(height_px) + " a " + std::to_string(fps) +
                     " q/s); apague-o ou escolha outro arquivo");
    // A frame cut short (the disk filled up, the program was killed) would
    // shift every frame after it: it goes before new ones are added.
    const std::uintmax_t frame_bytes = frame_marker_bytes + i420_bytes(width_px, height_px);
    std::uintmax_t partial = (size - header.size()) % frame_bytes;
    if (partial != 0) {
      if (!cut_to(out, size - partial))
        return give_up("y4m: não foi possível cortar o quadro incompleto de " + where + ": " + std::strerror(errno));
      size -= partial;
    }
    std::fseek(out, 0, SEEK_END);  // from reading to writing
  }
  if (size == 0 && (std::fwrite(header.data(), 1, header.size(), out) != header.size() || std::fflush(out) != 0))
    return give_up("y4m: não foi possível escrever em " + where + ": " + std::strerror(errno));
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
