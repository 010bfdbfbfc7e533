/*
 * Reads a process's figures from its /proc directory: threads and open files by counting directory
 * entries, memory by scanning the status text, with one unreadable part failing the whole reading.
 */
#include "proc_figures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::bench {
namespace {

Result<int> count_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  int n = 0;
  // A failed increment also ends the loop, so the error is checked before the count is trusted.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) return Result<int>::fail("cannot list " + dir.string() + ": " + ec.message());
  return Result<int>::ok(n);
}

}  // namespace

Result<ProcFigures> read_proc(pid_t pid) {
  using R = Result<ProcFigures>;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcFigures f;
  auto threads = count_entries(proc / "task");
  auto files = count_entries(proc / "fd");
  if (!threads) return R::fail(threads.error());
  if (!files) return R::fail(files.error());
  f.threads = *threads;
  f.open_files = *files;
  std::ifstream status(proc / "status");
  bool hwm = false, rss = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    double kb = 0;
    words >> key >> kb;
    // The kernel gives these in kB: 204800 becomes 200.
    if (key == "VmHWM:") f.peak_rss_mb = kb / 1024, hwm = true;
    if (key == "VmRSS:") f.rss_mb = kb / 1024, rss = true;
  }
  // An exited process not yet waited for still has a status file, but without these lines; failing
  // keeps zeros from passing as measurements.
  if (!hwm || !rss) return R::fail("no VmHWM or VmRSS in " + (proc / "status").string());
  return R::ok(f);
}

}  // namespace velmora::bench
