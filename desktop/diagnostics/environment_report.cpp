/*
 * Builds the text report of the machine and the Python-style quoting of JSON values it uses.
 * environment_text() gathers the lines, taking the core version from a cached run of the program
 * and the proxy settings from the registry, which pass through registry_json() and then py_repr().
 * A source that fails puts a placeholder or its error text in its line, so the rest of the report
 * still appears.
 */
#include "desktop/diagnostics/environment_report.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/sys/clock.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/diagnostics/system_facts.h"
#include "desktop/platform/network_adapters.h"
#include "desktop/platform/process_runner.h"
#include "desktop/platform/utf16.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/profile_path.h"
#include "tarvel/build_values.h"

namespace tarvel::diagnostics {
namespace {

constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegDword = 4;

// Days since 1970-01-01 of a civil date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(int year, int month, int day) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  int y = year - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted to land in the right 400-year
  // era.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 2024-03-01 has era 5, yoe 24, doy 0 and doe 8766: 5 * 146097 + 8766 - 719468 = 19783.
  // 1970-01-01 gives 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// "%Y-%m-%dT%H:%M:%S%:z" of the local time now; the offset is how far the local fields,
// read as UTC, lie from the instant.
std::string local_time_text() {
  auto now = std::chrono::system_clock::now();
  sys::LocalTime t = sys::to_local_time(now);
  std::int64_t unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both sides come from the same instant, so their difference is the zone's offset, daylight
  // saving included.
  std::int64_t offset = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second - unix;
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off so that hours and minutes print without their own: -12600 becomes 12600,
  // then 3 and 30, shown as "-03:30".
  std::int64_t magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, sign, magnitude / 3600, magnitude / 60 % 60);
}

std::string utf16_text(const std::vector<std::uint8_t>& bytes) {
  std::u16string units;
  // Little-endian pairs; an odd last byte is ignored. Terminating zeros are stripped afterwards,
  // so 41 00 00 00 yields "A".
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return platform::utf8_from_utf16(units.data(), units.size());
}

json::Value registry_json(const platform::RawValue& raw) {
  if (raw.type == kRegSz || raw.type == kRegExpandSz) return json::Value(utf16_text(raw.bytes));
  // 01 00 00 00 reads as 1. A DWORD with fewer than four bytes falls through to the raw text
  // below, as do all other types.
  if (raw.type == kRegDword && raw.bytes.size() >= 4) {
    std::uint32_t n = raw.bytes[0] | (raw.bytes[1] << 8) | (raw.bytes[2] << 16) |
                      (static_cast<std::uint32_t>(raw.bytes[3]) << 24);
    return json::Value::u64(n);
  }
  return json::Value(text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.bytes.data()), raw.bytes.size())));
}

std::string adapters_text() {
  auto adapters = platform::list_adapters();
  if (!adapters) return fmt::format("无法读取：{}", adapters.error().message);
  platform::DriverMap drivers = platform::adapter_driver_info();
  std::string out;
  for (const platform::NetworkAdapter& adapter : *adapters) {
    // The driver map is searched with the adapter's name in lower case; an adapter without an
    // entry shows "?".
    auto driver = drivers.find(text::to_lower(adapter.adapter_name));
    if (!out.empty()) out += "; ";
    out += fmt::format("{} ({} · {})", adapter.friendly_name, adapter.description,
                       driver != drivers.end() ? driver->second : std::string("?"));
  }
  return out;
}

}  // namespace

std::string core_version_text() {
  static std::once_flag once;
  static std::string* version = new std::string;
  // Concurrent first callers wait here for the one run. A failed run also counts as done, so the
  // empty text stays until the process ends.
  std::call_once(once, [] {
    sys::Command command;
    command.program = core::mihomo_path().string();
    command.args = {"-v"};
    auto ran = platform::run_command(command, std::nullopt, false, std::chrono::seconds(5));
    if (!ran) return;
    // The trailing \S* keeps a suffix: "v1.2.3-rc1" is taken whole, up to the next space.
    static const text::Regex pattern = text::Regex::must("\\bv\\d+\\.\\d+\\.\\d+\\S*");
    std::string output = text::utf8_lossy(ran->stdout_bytes);
    if (auto match = pattern.search(output)) *version = std::string(*match->group(0));
  });
  return *version;
}

json::Value proxy_values(const platform::RegistryStore& registry) {
  // Opened only to tell an unreadable key from one whose values are absent; absent values are
  // simply left out.
  if (auto opened = registry.open_key(platform::Hive::CurrentUser, platform::kInternetSettingsKey); !opened) {
    return json::Object{{"error", opened.error().message}};
  }
  json::Object out;
  for (std::string_view name : {"ProxyEnable", "ProxyServer", "AutoConfigURL"}) {
    auto value = registry.read_value(platform::Hive::CurrentUser, platform::kInternetSettingsKey, name);
    if (value && *value) out.push_back(std::string(name), registry_json(**value));
  }
  return out;
}

std::string py_repr_str(std::string_view text) {
  bool has_apostrophe = text.find('\'') != std::string_view::npos;
  bool has_quote = text.find('"') != std::string_view::npos;
  // As in Python, double quotes are used only when the text has an apostrophe and no double quote:
  // it's becomes "it's". With both present, the apostrophes are escaped.
  char quote = has_apostrophe && !has_quote ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters below.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// Recurses through arrays and objects, keeping the members' order: {"a":[1,true,null]} becomes
// {'a': [1, True, None]}.
std::string py_repr(const json::Value& value) {
  if (value.is_string()) return py_repr_str(value.as_string());
  if (const json::Array* items = value.if_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += ", ";
      out += py_repr((*items)[i]);
    }
    return out + "]";
  }
  if (const json::Object* members = value.if_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : *members) {
      if (!first) out += ", ";
      first = false;
      out += py_repr_str(key);
      out += ": ";
      out += py_repr(member);
    }
    return out + "}";
  }
  if (value.is_null()) return "None";
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  if (value.is_double()) return json::py_float_text(value.as_double());
  // Every other kind has returned above, so only integers are left.
  std::string out;
  json::append_integer_text(out, value);
  return out;
}

std::string environment_text() {
  std::string core = core_version_text();
  std::string text;
  text += fmt::format("导出时间: {}\n", local_time_text());
  text += fmt::format("Tarvel: {}\n", build_values::version);
  text += fmt::format("Mihomo 内核: {} ({})\n", core.empty() ? std::string("无法运行") : core, core::mihomo_path().string());
  text += "运行时: Native · frozen=True\n";
  text += fmt::format("Windows: {}\n", windows_version_text());
  text += fmt::format("管理员: {}\n", running_as_admin() ? "True" : "False");
  text += fmt::format("数据目录: {}\n", settings::data_dir().string());
  text += fmt::format("系统代理: {}\n", py_repr(proxy_values(platform::RegistryStore())));
  text += fmt::format("已启用的网卡: {}\n", adapters_text());
  // Applied to the finished text, so it also covers paths inside the core line, the data folder
  // and error messages. A new line must be added before this.
  return settings::escape_profile_path(text);
}

}  // namespace tarvel::diagnostics
