/*
 * Turns the current user's SID into a security descriptor, creates a uniquely named sibling of the
 * target with it, then writes, flushes, closes and renames in that order. The target itself is not
 * touched until the rename, so a failure in an earlier step needs only the temporary file removed.
 */
#include "platform/private_file.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include <windows.h>
#include <sddl.h>

namespace velmora::platform {
namespace {

std::string os_error(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// A security descriptor whose only entry gives the current user full access,
// inheriting nothing from the folder: the file is private from its creation.
Result<std::unique_ptr<void, LocalDeleter>> owner_only_descriptor() {
  using R = Result<std::unique_ptr<void, LocalDeleter>>;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return R::fail(os_error(GetLastError()));
  DWORD size = 0;
  // This call has no buffer and is meant to fail: it only stores the needed byte count in size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!got) return R::fail(os_error(err));
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text))
    return R::fail(os_error(GetLastError()));
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return R::fail(os_error(GetLastError()));
  return R::ok(std::unique_ptr<void, LocalDeleter>(sd));
}

}  // namespace

Result<Done> replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
  using R = Result<Done>;
  auto fail = [&path](const std::string& step, DWORD err) {
    return R::fail("não foi possível gravar " + path.string() + " (" + step + "): " + os_error(err));
  };
  auto sd = owner_only_descriptor();
  if (!sd) return R::fail("não foi possível gravar " + path.string() + " (permissões): " + sd.error());
  // Only borrows the descriptor, so sd must outlive the CreateFileW calls.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd->get(), FALSE};

  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path;
    temp += L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++) + L".tmp";
    // CREATE_NEW refuses an existing file, whose old permissions would otherwise remain. A name
    // clash retries with the next counter value, up to 16 attempts; another error ends the loop at
    // once.
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return fail("criação", GetLastError());

  // Callers pass GetLastError() as an argument, so it is read before the cleanup here can change
  // it.
  auto give_up = [&](const std::string& step, DWORD err) {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return fail(step, err);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    // WriteFile takes a 32-bit length, so the data goes in pieces of at most 1 MiB: 2.5 MiB takes
    // writes of 1, 1 and 0.5 MiB if each completes in full. Empty input skips the loop and yields
    // an empty file.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return give_up("escrita", GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(file)) return give_up("flush", GetLastError());
  // The handle was opened without sharing, so it has to be closed before the rename.
  CloseHandle(file);
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return fail("rename", err);
  }
  return R::ok({});
}

}  // namespace velmora::platform
