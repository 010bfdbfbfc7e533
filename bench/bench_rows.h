#pragma once
// Making and reporting the rows of a benchmark program that takes its own
// arguments besides "--out FILE" (Google Benchmark's, say); the file is
// written by write_rows.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result_file.h"

namespace velmora::bench {

inline Row figure(std::string group, std::string metric, double value, std::string unit) {
  return Row{std::move(group), std::move(metric), value, std::move(unit), {}, std::nullopt};
}

inline Row at_most(std::string group, std::string metric, double value, std::string unit, double limit,
                   std::string target) {
  return Row{std::move(group), std::move(metric), value, std::move(unit), std::move(target), value <= limit};
}

inline Row below(std::string group, std::string metric, double value, std::string unit, double limit,
                 std::string target) {
  return Row{std::move(group), std::move(metric), value, std::move(unit), std::move(target), value < limit};
}

inline Row at_least(std::string group, std::string metric, double value, std::string unit, double limit,
                    std::string target) {
  return Row{std::move(group), std::move(metric), value, std::move(unit), std::move(target), value >= limit};
}

// The value below which the share `p` (0 to 1) of the values lie; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Takes "--out FILE" out of the arguments; the file, or nothing.
inline std::optional<std::string> take_out_flag(int& argc, char** argv) {
  std::optional<std::string> out;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a.starts_with("--out=")) {
      out = std::string(a.substr(6));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return out;
}

// Prints the rows and, with a file, writes them there; false when the file
// could not be written.
inline bool report(const std::vector<Row>& rows, const std::optional<std::string>& out) {
  for (const auto& r : rows)
    std::printf("%-18s %-48s %12.3f %-6s %-10s %s\n", r.group.c_str(), r.metric.c_str(), r.value, r.unit.c_str(),
                r.target.c_str(), !r.ok ? "" : *r.ok ? "ok" : "MISSED");
  if (!out) return true;
  auto written = write_rows(*out, rows);
  if (!written) std::cerr << written.error() << "\n";
  return static_cast<bool>(written);
}

}  // namespace velmora::bench
