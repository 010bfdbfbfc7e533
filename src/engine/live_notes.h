#pragma once
// What a live session says about itself while it runs: a stalled stream, a
// stream being reopened, the backend out of reach. Each note has a place of
// its own (video, voice, server) and clears itself when things are well again;
// the status shows them when the session has no message of its own.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/message_kind.h"

namespace velmora {

class LiveNotes {
 public:
  enum class Place { video, voz, servidor };
  struct Note {
    MsgKind kind;
    std::string text;               // "vídeo parado: o serviço não responde há "
    std::optional<double> since_s;  // when set, the whole seconds since then and " s" follow the text
    std::string after;              // and then this
  };

  void set(Place p, Note n) {
    std::lock_guard g(m_);
    notes_[p] = std::move(n);
  }
  void clear(Place p) {
    std::lock_guard g(m_);
    notes_.erase(p);
  }
  void clear_all() {
    std::lock_guard g(m_);
    notes_.clear();
  }
  // The notes as one text, and the kind of the first, read at `now_s`.
  std::optional<std::pair<MsgKind, std::string>> render(double now_s) const {
    std::lock_guard g(m_);
    if (notes_.empty()) return std::nullopt;
    std::string text;
    for (const auto& [place, n] : notes_) {
      if (!text.empty()) text += " · ";
      text += n.text;
      if (n.since_s) text += std::to_string(static_cast<long long>(now_s - *n.since_s)) + " s";
      text += n.after;
    }
    return std::pair{notes_.begin()->second.kind, text};
  }

 private:
  mutable std::mutex m_;
  std::map<Place, Note> notes_;
};

}  // namespace velmora
