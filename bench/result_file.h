#pragma once
// The rows a benchmark program reports, and the file it writes them to:
// {"rows": [{"group", "metric", "value", "unit", "target", "ok"}, ...]},
// where "ok" is null for a figure without a target.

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

// The path given as "--out PATH"; fails on any other argument.
Result<std::filesystem::path> out_path(int argc, char** argv);

// Writes the rows in one step: a file that is there is whole.
Result<Done> write_rows(const std::filesystem::path& out, const std::vector<Row>& rows);

}  // namespace velmora::bench
