#include "backend/key_file.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/json.h"
#include "platform/private_file.h"

namespace velmora::backend {
namespace {

// A key is a short token; a bigger file is not a key file.
constexpr std::streamsize kMaxKeyFileBytes = 64 * 1024;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool valid_utf8(std::string_view text) {
  try {
    (void)Json(std::string(text)).dump();  // the strict encoder refuses bad UTF-8
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  bool printable = std::none_of(key.begin(), key.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return printable && valid_utf8(key);
}

namespace {

// The file's bytes, or why it is not this user's key file; neither when
// there is no file or it cannot be read.
struct Contents {
  std::optional<std::string> bytes;
  std::string refusal;
};

#ifndef _WIN32
std::string refused(const std::filesystem::path& path, std::string_view why) {
  return "a chave da conta em " + path.string() + " não foi usada: " + std::string(why) + "; entre de novo na sua conta";
}
#endif

Contents read_contents(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::string text(static_cast<std::size_t>(kMaxKeyFileBytes) + 1, '\0');
  std::size_t got = 0;
#ifdef _WIN32
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.read(text.data(), kMaxKeyFileBytes + 1);
  if (in.bad()) return {};
  got = static_cast<std::size_t>(in.gcount());
#else
  // Whose the file is decides whose account this is: a file another user
  // made or may change would sign this user into that account.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno == ELOOP ? refused(path, "é um link simbólico") : ""};
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) why = "não pôde ser examinada";
  else if (!S_ISREG(st.st_mode)) why = "não é um arquivo comum";
  else if (st.st_uid != ::geteuid()) why = "o arquivo pertence a outro usuário";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) why = "outros usuários podem alterar o arquivo";
  while (why.empty() && got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!why.empty()) return {std::nullopt, refused(path, why)};
#endif
  if (got > static_cast<std::size_t>(kMaxKeyFileBytes)) return {};
  text.resize(got);
  return {std::move(text), ""};
}

}  // namespace

std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  auto contents = read_contents(path);
  if (!contents.bytes) return std::nullopt;
  std::string_view key = *contents.bytes;
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  if (!usable_key(key)) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> key_file_refusal(const std::filesystem::path& path) {
  auto contents = read_contents(path);
  if (contents.refusal.empty()) return std::nullopt;
  return contents.refusal;
}

Result<Done> write_key_file(const std::filesystem::path& path, std::string_view key) {
  if (path.empty()) return Result<Done>::fail("sem pasta pessoal (HOME), a chave da conta não tem onde ficar guardada");
  return platform::replace_private_file(path, key);
}

void remove_key_file(const std::filesystem::path& path) {
  if (path.empty()) return;
#ifndef _WIN32
  // Another user's file, left where this user logs out, stays theirs.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return;
#endif
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace velmora::backend
