/*
 * Carries a benchmark's results from the command line to the disk. The output flag is taken out of
 * the arguments first, so the program parses only its own; the finished rows are then printed as a
 * table and, if a file was named, saved as JSON. Printing comes first, so a failed write still
 * leaves the figures on stdout.
 */
#include "result_file.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

#include "common/json.h"

namespace velmora::bench {

std::optional<std::filesystem::path> take_out_flag(int& argc, char** argv) {
  std::optional<std::filesystem::path> out;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A last "--out" with no value stays among the arguments; of several, the last wins.
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a.starts_with("--out=")) {
      out = std::string(a.substr(6));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Keeps argv null-terminated: "bench --out f x" leaves argc 2 and argv[2] null.
  argv[argc] = nullptr;
  return out;
}

Result<Done> write_rows(const std::filesystem::path& out, const std::vector<Row>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) {
    Json row = {{"group", r.group}, {"metric", r.metric}, {"value", r.value}, {"unit", r.unit}};
    row["target"] = r.target.empty() ? Json(nullptr) : Json(r.target);
    row["ok"] = r.ok ? Json(*r.ok) : Json(nullptr);
    list.push_back(std::move(row));
  }
  std::error_code ec;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  auto partial = out;
  partial += ".partial";
  {
    // The inner scope closes the file before the rename, which replaces the old result in one
    // step.
    std::ofstream f(partial, std::ios::trunc);
    f << Json{{"rows", list}}.dump(2) << "\n";
    if (!f.flush()) return Result<Done>::fail("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, out, ec);
  if (ec) return Result<Done>::fail("cannot write " + out.string() + ": " + ec.message());
  return Result<Done>::ok({});
}

// A missed target is only printed; it does not change the return value.
bool report(const std::vector<Row>& rows, const std::optional<std::filesystem::path>& out) {
  for (const auto& r : rows)
    std::printf("%-18s %-48s %12.3f %-6s %-10s %s\n", r.group.c_str(), r.metric.c_str(), r.value, r.unit.c_str(),
                r.target.c_str(), !r.ok ? "" : *r.ok ? "ok" : "MISSED");
  std::fflush(stdout);
  if (!out) return true;
  auto written = write_rows(*out, rows);
  if (!written) std::cerr << written.error() << "\n";
  return static_cast<bool>(written);
}

}  // namespace velmora::bench
