// The open connections the controller lists and cuts, with the traffic totals.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/value.h"
#include "common/sys/socket.h"

namespace tarvel::testcore {

class Tracked {
 public:
  std::string id;
  json::Object metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string payload;
  std::string start;
  sys::RelayCounters counters;

  // The two sockets a cut shuts down; a cut that came first applies at once.
  void attach(sys::Socket* a, sys::Socket* b);
  void detach();
  void cut();
  json::Value to_json() const;

 private:
  std::mutex mutex_;
  sys::Socket* a_ = nullptr;
  sys::Socket* b_ = nullptr;
  bool cut_ = false;
};

class Tracker {
 public:
  std::shared_ptr<Tracked> open();  // with a fresh id and start time
  void close(const std::shared_ptr<Tracked>& conn);
  // GET /connections: downloadTotal, uploadTotal, connections.
  json::Value snapshot() const;
  bool cut(const std::string& id);
  void cut_all();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Tracked>> open_;
  std::uint64_t closed_up_ = 0;
  std::uint64_t closed_down_ = 0;
};

std::string new_uuid();

}  // namespace tarvel::testcore
