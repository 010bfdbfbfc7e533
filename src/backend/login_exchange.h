#pragma once
// Login and registration: the two exchanges made without an account key,
// since none exists before them.

#include <string>

#include "backend/https_exchange.h"
#include "common/json.h"
#include "common/result.h"

namespace velmora::backend {

struct LoginAnswer {
  long status = 0;
  Json body;  // read as JSON whatever the status
};

// POST /auth/login (`login`) or /auth/register under `backend_url` with the
// members "email" and "senha" as given. Fails on a transport failure and on
// an answer that is not JSON, whatever its status.
Result<LoginAnswer> login_exchange(const std::string& backend_url, bool login, const Json& email, const Json& senha,
                                   const Transport& transport);

}  // namespace velmora::backend
