#include "backend/path_segment.h"

#include <memory>

#include <curl/curl.h>

namespace velmora::backend {

Result<std::string> path_segment(const Json& id) {
  using R = Result<std::string>;
  std::string text;
  if (id.is_string()) {
    text = id.get<std::string>();
  } else if (id.is_number_integer()) {  // signed and unsigned alike
    text = id.dump();
  } else if (id.is_number_float()) {
    auto whole = to_whole(id);
    if (!whole || static_cast<double>(*whole) != id.get<double>())
      return R::fail("identificador inválido: " + id.dump() + " não é um número inteiro");
    text = std::to_string(*whole);
  } else if (id.is_null()) {
    return R::fail("identificador ausente");
  } else {
    return R::fail(std::string("identificador inválido: ") + id.type_name());
  }
  // Dot segments are folded away by URL normalisation, reaching the parent.
  if (text.empty() || text == "." || text == "..") return R::fail("identificador inválido: " + dump_ascii(id));

  // libcurl keeps only letters, digits and "-._~", which never end a segment.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
  if (!escaped) return R::fail("identificador grande demais");
  return R::ok(escaped.get());
}

}  // namespace velmora::backend
