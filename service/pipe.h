// The service's end of the local pipe: one listening instance at a time, open only to the
// console user, a client checked before it is served.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/sync/context.h"
#include "service/client.h"
#include "service/error.h"
#include "service/frame.h"

namespace service {

class guard;

// A signal with room for one pending notice: raised when the console session changes,
// consumed by the pipe server to drop its instance or connection.
class sessionSignal {
 public:
  // Never waits; a notice already pending is enough.
  void raise();
  // True when a notice was taken; false when the token asked to stop first.
  bool wait(std::stop_token stop);
  bool pending();

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// One connection's I/O: the socket, and `stopped`, polled beside it; once stopped every
// pending and later operation fails with the broken-pipe error.
class pipeIO final : public stream {
 public:
  pipeIO();
  ~pipeIO() override;
  // The connected socket; the pipeIO owns it from here on.
  void attach(int socket) { fd_ = socket; }
  int stoppedEvent() const { return stopped_; }
  pipeIO(const pipeIO&) = delete;
  pipeIO& operator=(const pipeIO&) = delete;

  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  Result<std::size_t> Write(const char* data, std::size_t size) override;
  // Only stops; the socket is closed by the owner.
  void Close();
  bool stopped() const;

 private:
  Result<void> waitFor(short events);
  int fd_;
  int stopped_;
};

// The socket's name in the run folder.
inline constexpr std::string_view kPipeName = "Tarvel.Tun.v1";

// Serves until the context ends, one instance after the other, backing off 100 ms doubling
// to 2 s after a failed one.
Result<void> serveNamed(const tarvel::sync::Context& ctx, guard& g, const consoleFunc& console,
                        const desktopFunc& desktop, sessionSignal& signal);
Result<void> listenOnce(const tarvel::sync::Context& ctx, guard& g, const consoleFunc& console,
                        const desktopFunc& desktop, sessionSignal& signal);

}  // namespace service
