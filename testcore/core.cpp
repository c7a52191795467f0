#include "testcore/core.h"

#include <fmt/format.h>

#include "common/sync/named_thread.h"
#include "testcore/listeners.h"
#include "testcore/log.h"

namespace tarvel::testcore {

Mode mode_of(const std::string& word) {
  if (word == "global") return Mode::Global;
  if (word == "direct") return Mode::Direct;
  return Mode::Rule;
}

std::string_view mode_word(Mode mode) {
  switch (mode) {
    case Mode::Global: return "global";
    case Mode::Direct: return "direct";
    case Mode::Rule: break;
  }
  return "rule";
}

Core::Core(Config config, Knobs k)
    : controller_host(config.controller_host),
      controller_port(config.controller_port),
      secret(config.secret),
      has_controller(config.has_controller),
      knobs(std::move(k)),
      runtime_(std::make_shared<Runtime>(std::move(config))) {}

Core::~Core() {
  std::lock_guard lock(listeners_mutex_);
  stop_listeners();
}

std::shared_ptr<Runtime> Core::runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

void Core::stop_listeners() {
  for (auto& b : bound_) b.socket->shutdown();
  for (auto& b : bound_) {
    if (b.acceptor.joinable()) b.acceptor.join();
  }
  // The sockets close here, so the new configuration can bind the same ports.
  bound_.clear();
}

void Core::start_listeners() {
  std::lock_guard lock(listeners_mutex_);
  bind_listeners();
}

void Core::bind_listeners() {
  auto rt = runtime();
  for (const auto& listener : rt->config.listeners) {
    auto socket = sys::Listener::bind(listener.listen, listener.port);
    if (!socket) {
      log_message(LogLevel::Error, fmt::format("Start {} server error: {}", listener.name, socket.error().text));
      continue;
    }
    log_message(LogLevel::Info, fmt::format("{} proxy listening at: {}", listener.name,
                                            sys::join_host_port(listener.listen, socket->port())));
    auto shared = std::make_shared<sys::Listener>(std::move(*socket));
    auto acceptor = sync::spawn_named("accept", [this, listener, shared] { accept_loop(*this, listener, shared); });
    if (!acceptor) {
      log_message(LogLevel::Error, fmt::format("Start {} server error: cannot start a thread", listener.name));
      continue;
    }
    bound_.push_back(Bound{shared, std::move(*acceptor)});
  }
}

void Core::apply(Config config) {
  auto fresh = std::make_shared<Runtime>(std::move(config));
  {
    std::lock_guard lock(listeners_mutex_);
    stop_listeners();
    set_log_level(fresh->config.log_level);
    {
      std::lock_guard swap(mutex_);
      runtime_ = std::move(fresh);
    }
    bind_listeners();
  }
}

}  // namespace tarvel::testcore
