#pragma once
// The control server's open connections, oldest first, so that a flood of
// idle ones cannot keep the control panel out or use up the descriptors the
// session needs: past the cap, the oldest connection that is not being
// answered is dropped to make room.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

// What the list needs of a connection; every connection of a server is one.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection from its own executor; callable from any thread.
  virtual void drop() = 0;

  std::atomic<bool> answering{false};  // from a whole request to its answer's end
  std::atomic<bool> dropping{false};   // chosen to make room for a newer one

 private:
  friend class ConnectionList;
  std::list<std::weak_ptr<Connection>>::iterator entry_;
  bool listed_ = false;
};

class ConnectionList {
 public:
  explicit ConnectionList(std::size_t max) : max_(max) {}

  // Enters `c`, dropping the oldest connection that is not being answered
  // when the list is full.
  void enlist(const std::shared_ptr<Connection>& c) {
    // References are let go only after the lock: the last one to a
    // connection takes it off the list.
    std::vector<std::shared_ptr<Connection>> seen;
    std::shared_ptr<Connection> dropped;
    {
      std::lock_guard g(m_);
      std::size_t kept = 0;
      for (auto& w : list_) {
        auto s = w.lock();
        if (!s) continue;
        seen.push_back(s);
        if (s->dropping.load()) continue;  // on its way out already
        ++kept;
        if (!dropped && !s->answering.load()) dropped = s;
      }
      if (kept < max_) dropped = nullptr;
      if (dropped) dropped->dropping = true;
      c->entry_ = list_.insert(list_.end(), c);
      c->listed_ = true;
    }
    if (dropped) dropped->drop();
  }

  // Called by a connection as it goes.
  void remove(Connection& c) {
    std::lock_guard g(m_);
    if (c.listed_) list_.erase(c.entry_);
    c.listed_ = false;
  }

 private:
  const std::size_t max_;
  std::mutex m_;
  std::list<std::weak_ptr<Connection>> list_;
};

}  // namespace velmora
