/*
 * Runs a worker's body and reports its failure, returned or thrown, through the context.
 */
#include "engine/worker.h"

#include <exception>

namespace velmora {

void run_worker(const WorkerContext& ctx, std::string_view prefix, const std::function<Result<Done>()>& body) {
  std::string why;
  // An exception escaping a thread's function would terminate the whole program.
  try {
    auto ran = body();
    if (ran) return;
    why = ran.error();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "erro desconhecido";
  }
  ctx.failed(std::string(prefix) + why);
}

}  // namespace velmora
