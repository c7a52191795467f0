#include "desktop/core/core_log_tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/settings/exception_events.h"
#include "tests/helpers/child_process.h"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;

std::string line(std::string_view level, std::string_view msg) {
  return "time=\"2025-03-01T08:15:30.1+08:00\" level=" + std::string(level) + " msg=\"" + std::string(msg) + "\"\n";
}

// Events recorded while the test runs, through the hook.
class Recorded {
 public:
  Recorded() {
    previous_ = settings::install_exception_hook([this](std::string_view s, std::string_view r) {
      events_.emplace_back(std::string(s), std::string(r));
    });
  }
  ~Recorded() { settings::install_exception_hook(previous_); }
  std::vector<std::pair<std::string, std::string>> events_;

 private:
  settings::ExceptionHook previous_;
};

TEST(CoreLogTail, CategoriesAndErrorClasses) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    std::optional<Pair> event;
  } cases[] = {
      {line("error", "[TCP] 127.0.0.1:5 --> a:443 error: dial tcp 1.2.3.4:443: i/o timeout"), Pair{"connection.tcp", "timeout"}},
      {line("warning", "x dial tcp y error: connect: connection refused"), Pair{"connection.tcp", "connection_refused"}},
      {line("warn", "[UDP] a error: read: EOF"), Pair{"connection.udp", "connection_reset"}},
      {line("error", "[DNS] resolve a error: no such host"), Pair{"connection.dns", "dns_failed"}},
      {line("error", "[DNS] resolve a error: odd"), Pair{"connection.dns", "dns_failed"}},
      {line("error", "[TLS] handshake error: bad record"), Pair{"connection.tls", "tls_failed"}},
      {line("error", "[TLS] handshake error: connection reset by peer"), Pair{"connection.tls", "connection_reset"}},
      {line("fatal", "[TCP] a error: proxyconnect tcp: 407 needed"), Pair{"connection.tcp", "proxy_auth"}},
      {line("panic", "read udp 1:2 error: network is unreachable"), Pair{"connection.udp", "unreachable"}},
      {line("critical", "[TCP] a error: something else"), Pair{"connection.tcp", "connection_failed"}},
      {line("error", "[TCP] no error word but timeout inside"), Pair{"connection.tcp", "timeout"}},
      {line("info", "[TCP] a error: refused"), std::nullopt},
      {line("ERROR", "[TCP] a error: refused"), std::nullopt},
      {line("error", "[tcp"), std::nullopt},  // a tag counts only on five bytes or more
      {line("error", "plain failure: refused"), std::nullopt},
      {"not a core line\n", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::path file = fs::path(dir.path()) / "core.log";
    std::ofstream(file, std::ios::binary) << c.text;
    Recorded recorded;
    CoreLogTail tail(std::move(*sys::open_for_reading(file.string())));
    EXPECT_FALSE(read_core_log_tail(tail));
    if (c.event) {
      ASSERT_EQ(recorded.events_.size(), 1u) << c.text;
      EXPECT_EQ(recorded.events_[0], *c.event) << c.text;
    } else {
      EXPECT_TRUE(recorded.events_.empty()) << c.text;
    }
  }
}

TEST(CoreLogTail, SplitLinesTheLineBoundAndTheLastLineAtDrain) {
  testing::TempDir dir;
  fs::path file = fs::path(dir.path()) / "core.log";
  std::ofstream out(file, std::ios::binary);
  Recorded recorded;
  CoreLogTail tail(std::move(*sys::open_for_reading(file.string())));
  std::string whole = line("error", "[TCP] a error: connection refused");
  out << whole.substr(0, 20) << std::flush;
  EXPECT_FALSE(read_core_log_tail(tail));
  EXPECT_TRUE(recorded.events_.empty());
  out << whole.substr(20) << std::flush;
  read_core_log_tail(tail);
  EXPECT_EQ(recorded.events_.size(), 1u);  // classified once, when complete

  // A long line keeps its first 32,768 bytes: the message's end quote is cut off.
  out << "time=\"2025-03-01 08:15:30\" level=error msg=\"[TCP] " << std::string(40000, 'x') << " refused\"\n" << std::flush;
  read_core_log_tail(tail);
  EXPECT_EQ(recorded.events_.size(), 1u);

  out << line("error", "[UDP] a error: EOF").substr(0, 60) << "\"" << std::flush;  // no LF yet
  read_core_log_tail(tail);
  EXPECT_EQ(recorded.events_.size(), 1u);
  tail.drain();
  EXPECT_EQ(recorded.events_.size(), 2u);
}

TEST(CoreLogTail, OnePollReadsAtMostSixtyFourBlocks) {
  testing::TempDir dir;
  fs::path file = fs::path(dir.path()) / "core.log";
  std::ofstream(file, std::ios::binary) << std::string(64 * 8192 + 100, 'x');
  CoreLogTail tail(std::move(*sys::open_for_reading(file.string())));
  EXPECT_TRUE(read_core_log_tail(tail));
  EXPECT_FALSE(read_core_log_tail(tail));
}

}  // namespace
}  // namespace tarvel::core
