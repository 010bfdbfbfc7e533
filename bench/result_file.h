#pragma once
// The rows a benchmark program reports, and the file it writes them to with
// "--out FILE": {"rows": [{"group", "metric", "value", "unit", "target",
// "ok"}, ...]}, where "ok" is null for a figure without a target.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::bench {

struct Row {
  std::string group;
  std::string metric;
  double value = 0;
  std::string unit;
  std::string target;      // empty: no target
  std::optional<bool> ok;  // set together with target
};

// A figure without a target, and figures held to one; `target` says the
// limit as the table shows it.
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

// Takes "--out FILE" (or "--out=FILE") out of the arguments, leaving the
// others for the program; the file, or nothing.
std::optional<std::filesystem::path> take_out_flag(int& argc, char** argv);

// Writes the rows in one step: a file that is there is whole.
Result<Done> write_rows(const std::filesystem::path& out, const std::vector<Row>& rows);

// Prints the rows and, with a file, writes them there; false when the file
// could not be written.
bool report(const std::vector<Row>& rows, const std::optional<std::filesystem::path>& out);

}  // namespace velmora::bench
