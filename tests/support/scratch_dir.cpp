/*
 * Makes the directory in one step that fails if the name is taken, so two tests running at once
 * cannot share one. Cleanup ignores errors, since a destructor must not throw, while setup and
 * write report theirs by throwing.
 */
#include "support/scratch_dir.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <random>
#else
#include <stdlib.h>
#endif

namespace velmora::test {

ScratchDir::ScratchDir(std::string_view tag) {
#ifdef _WIN32
  // No mkdtemp: a random name, made only if it is new.
  std::random_device seed;
  std::mt19937_64 pick(seed());
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / (std::string(tag) + "-" + std::to_string(pick() % 1000000000));
    std::error_code ec;
    // create_directory gives false for a name that already exists, and the loop then tries
    // another.
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("no scratch folder for " + std::string(tag));
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
#endif
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken rights away to make a write fail.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::filesystem::path& relative, std::string_view text) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in a failed state, so this one check after the flush
  // covers them all.
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
  return p;
}

}  // namespace velmora::test
