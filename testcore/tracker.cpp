/*
 * Keeps the list of open connections, their traffic totals and the means to end one from another
 * thread. Tracker::open adds a Tracked, attach lends it two sockets until detach, and close moves
 * its counts into the closed totals. The Tracker lock guards the list and totals, while each
 * Tracked has its own lock for its socket pointers.
 */
#include "testcore/tracker.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "testcore/log.h"

namespace tarvel::testcore {

std::string new_uuid() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  std::uint64_t hi = rng(), lo = rng();
  // The low 16 bits of hi are the third group, so its first digit becomes 4.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                          // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);              // variant 1
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

void Tracked::attach(sys::Socket* a, sys::Socket* b) {
  std::lock_guard lock(mutex_);
  a_ = a;
  b_ = b;
  if (cut_) {
    a_->shutdown_both();
    b_->shutdown_both();
  }
}

// Must run before the sockets are destroyed: the pointers aren't owned, and the lock makes this
// wait for a cut in progress.
void Tracked::detach() {
  std::lock_guard lock(mutex_);
  a_ = nullptr;
  b_ = nullptr;
}

void Tracked::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  if (a_ != nullptr) a_->shutdown_both();
  if (b_ != nullptr) b_->shutdown_both();
}

json::Value Tracked::to_json() const {
  json::Array chain_list;
  for (const auto& c : chains) chain_list.emplace_back(c);
  return json::Object{{"id", id},
                      {"metadata", metadata},
                      {"upload", json::Value::u64(counters.up.load())},
                      {"download", json::Value::u64(counters.down.load())},
                      {"start", start},
                      {"chains", std::move(chain_list)},
                      {"rule", rule},
                      {"rulePayload", payload}};
}

std::shared_ptr<Tracked> Tracker::open() {
  auto conn = std::make_shared<Tracked>();
  conn->id = new_uuid();
  conn->start = rfc3339_now();
  std::lock_guard lock(mutex_);
  open_.push_back(conn);
  return conn;
}

void Tracker::close(const std::shared_ptr<Tracked>& conn) {
  std::lock_guard lock(mutex_);
  auto it = std::find(open_.begin(), open_.end(), conn);
  // An unknown or already closed connection is left out, so its bytes can't be counted twice.
  if (it == open_.end()) return;
  closed_up_ += conn->counters.up.load();
  closed_down_ += conn->counters.down.load();
  open_.erase(it);
}

json::Value Tracker::snapshot() const {
  std::lock_guard lock(mutex_);
  std::uint64_t up = closed_up_, down = closed_down_;
  json::Array list;
  for (const auto& c : open_) {
    up += c->counters.up.load();
    down += c->counters.down.load();
    list.push_back(c->to_json());
  }
  return json::Object{{"downloadTotal", json::Value::u64(down)},
                      {"uploadTotal", json::Value::u64(up)},
                      {"connections", std::move(list)},
                      {"memory", json::Value::u64(0)}};
}

bool Tracker::cut(const std::string& id) {
  std::shared_ptr<Tracked> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : open_) {
      if (c->id == id) found = c;
    }
  }
  if (!found) return false;
  // The shared pointer keeps the connection alive if it is closed meanwhile, and the list lock is
  // free during the shutdown.
  found->cut();
  return true;
}

void Tracker::cut_all() {
  std::vector<std::shared_ptr<Tracked>> all;
  {
    std::lock_guard lock(mutex_);
    all = open_;
  }
  for (const auto& c : all) c->cut();
}

}  // namespace tarvel::testcore
