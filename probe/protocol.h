// The probe's line exchange: one `command` per input line, one `event` per output line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace probe {

namespace json = tarvel::json;

// Fixed answers; the desktop application shows them as they come.
inline constexpr std::string_view textMalformed = "请求格式错误";
inline constexpr std::string_view textReadFailed = "读取请求失败，请检查输入长度和连接";
inline constexpr std::string_view textUnknownOp = "未知测速命令";
inline constexpr std::string_view textInitFailed = "测速内核启动失败，请检查节点配置与内核文件";
inline constexpr std::string_view textNotReady = "测速内核尚未就绪";
inline constexpr std::string_view textRestartFailed = "测速内核已退出且未能重新启动，请重新测速";
inline constexpr std::string_view textExitsFailed = "出口检测内核启动失败";
inline constexpr std::string_view textListenRejected = "节点配置校验失败，请检查协议、地址和端口。";
inline constexpr std::string_view textListenFailed = "临时测试内核未能启动，请检查内核或本机端口。";

struct command {
  std::string op;
  std::string id;
  std::string core;
  std::string dir;
  std::optional<json::Object> config;  // numbers held as doubles
  std::vector<std::string> names;
  std::string url;
  std::string interfaceName;  // member "interface"
  std::int64_t port = 0;
  std::optional<json::Value> settings;  // any JSON value, repeated members kept
  std::string device;
  bool diagnostic = false;
};

struct event {
  std::string kind;
  std::string id;
  std::string name;
  std::string connection;
  std::optional<std::int64_t> latency;
  std::string detail;
  std::string ip;
  std::int64_t elapsed_ms = 0;
  bool fatal = false;
  bool cancelled = false;
  std::optional<json::Object> config;

  static event error(std::string id, std::string_view detail);
  // The last event of a batch: the milliseconds since `start`, and whether it was cut short.
  static event done(std::string id, std::chrono::steady_clock::time_point start, bool cancelled);
};

// A command line without its line end; nothing when the line is malformed.
std::optional<command> decodeCommand(std::string_view line);

// The id of a line that is not a valid command, as far as it can be read.
std::string partialID(std::string_view line);

// The event as one JSON line, LF included.
std::string encodeEvent(const event& e);

// Every event goes through the one writer, a whole line at a time.
class writer {
 public:
  explicit writer(std::ostream& out) : out_(out) {}
  void send(const event& e);

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace probe
