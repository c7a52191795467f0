// The loopback endpoint through which the bound Chrome icon asks the running application
// for the route's exit country, and its client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/crypto/bytes.h"
#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

inline constexpr std::size_t kChromeIconQueryBytes = 48;
inline constexpr std::size_t kChromeIconBodyLimit = 4096;

// `run/chrome-icon.json` in the data folder.
std::filesystem::path chrome_icon_endpoint_path();

struct ChromeIconEndpoint {
  std::uint16_t port = 0;
  crypto::Bytes key;  // 32 bytes
};

// The file as the client reads it: nothing when it is missing or not exactly the shape.
std::optional<ChromeIconEndpoint> read_chrome_icon_endpoint();

// The reply both ends accept: route, port and generation checked, an unknown country dropped.
std::optional<json::Value> normalize_chrome_exit_reply(const json::Value& value);

// The tags of the exchange.
crypto::Bytes chrome_icon_query_tag(crypto::ByteView key, crypto::ByteView nonce);
crypto::Bytes chrome_icon_reply_tag(crypto::ByteView key, crypto::ByteView nonce, std::string_view body);

// One running server: a listener on 127.0.0.1 and its thread `tarvel-chrome-icon`.
class ChromeIconServer {
 public:
  using Handler = std::function<json::Value()>;
  // Binds, writes the file, starts the thread.
  static std::expected<std::unique_ptr<ChromeIconServer>, settings::AppError> start(Handler handler);
  ~ChromeIconServer();
  ChromeIconServer(const ChromeIconServer&) = delete;
  ChromeIconServer& operator=(const ChromeIconServer&) = delete;
  // Tells the thread to end and deletes the file while it still names this server. An idle
  // thread ends within its pause and is joined; one that is still answering after a short
  // wait is left to end on its own (the answer waits for the state lock, which the caller
  // of a stop may hold), holding its own copies of what it uses.
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  ChromeIconServer() = default;
  static void serve_chrome_icon_queries(int listener, crypto::Bytes key, Handler handler, std::shared_ptr<std::atomic<bool>> stop_flag,
                    std::promise<void> ended);

  std::filesystem::path file_;
  crypto::Bytes key_;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::future<void> ended_;
  std::unique_ptr<std::jthread> thread_;
};

// The client: the reply, nothing (no file, no answer, a failed tag), or an I/O error.
std::expected<std::optional<json::Value>, settings::AppError> query_chrome_icon_endpoint(
    std::chrono::steady_clock::time_point deadline);

}  // namespace tarvel::browser
