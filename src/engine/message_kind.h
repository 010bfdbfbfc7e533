#pragma once
// What the session's message says, for a panel that must not read its words.

#include <string_view>

namespace velmora {

enum class MsgKind {
  none,
  progresso,       // the GPU is being reserved or prepared
  erro,            // a start failed, or a worker ended on a failure
  sem_creditos,    // the backend ended the session: no credits left
  encerrada,       // stopped, and the backend confirmed it
  encerrada_aqui,  // stopped here; the backend did not confirm it
  parado,          // a stream has answers due and none come
  reconectando,    // a stream is being reopened
  sem_contato,     // the backend does not answer the heartbeat
};
std::string_view to_text(MsgKind k);

}  // namespace velmora
