/*
 * Makes the one POST that logs in or registers, and hands back the status with the parsed body, so
 * that judging the status is left to the caller.
 */
#include "backend/login_exchange.h"

namespace velmora::backend {

namespace {
constexpr double kLoginTimeoutS = 20;  // the whole exchange, password hashing on the backend included
}  // namespace

Result<LoginAnswer> login_exchange(const std::string& backend_url, bool login, const Json& email, const Json& senha,
                                   const Transport& transport) {
  using R = Result<LoginAnswer>;
  // All trailing slashes go, since both paths begin with their own: a base ending in "/api//"
  // gives "/api/auth/login".
  std::string base = backend_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Exchange ex{"POST", base + (login ? "/auth/login" : "/auth/register"), std::nullopt,
              request_body(Json{{"email", email}, {"senha", senha}}), kLoginTimeoutS, {}, {}};
  auto answer = send(ex, transport);
  if (!answer) return R::fail(answer.error());
  auto body = parse_json(answer->body);
  if (!body) return R::fail("resposta não é JSON (POST " + ex.url + "): " + body.error());
  return R::ok(LoginAnswer{answer->status, std::move(*body)});
}

}  // namespace velmora::backend
