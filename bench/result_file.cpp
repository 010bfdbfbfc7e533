#include "result_file.h"

#include <fstream>
#include <string_view>
#include <system_error>

#include "common/json.h"

namespace velmora::bench {

Result<std::filesystem::path> out_path(int argc, char** argv) {
  using R = Result<std::filesystem::path>;
  if (argc == 3 && std::string_view(argv[1]) == "--out" && argv[2][0] != '\0') return R::ok(argv[2]);
  return R::fail(std::string("usage: ") + (argc > 0 ? argv[0] : "bench") + " --out RESULTS.json");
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
    std::ofstream f(partial, std::ios::trunc);
    f << Json{{"rows", list}}.dump(2) << "\n";
    if (!f.flush()) return Result<Done>::fail("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, out, ec);
  if (ec) return Result<Done>::fail("cannot write " + out.string() + ": " + ec.message());
  return Result<Done>::ok({});
}

}  // namespace velmora::bench
