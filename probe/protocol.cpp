#include "probe/protocol.h"

#include <limits>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "coreconfig/settings.h"

namespace probe {

namespace {

enum class field { op, id, core, dir, config, names, url, interfaceName, port, settings, device, diagnostic };

bool text(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

bool member(field f, const json::Value& v, command& c) {
  switch (f) {
    case field::op: return text(v, c.op);
    case field::id: return text(v, c.id);
    case field::core: return text(v, c.core);
    case field::dir: return text(v, c.dir);
    case field::url: return text(v, c.url);
    case field::interfaceName: return text(v, c.interfaceName);
    case field::device: return text(v, c.device);
    case field::config:
      if (v.is_null()) {
        c.config.reset();
        return true;
      }
      if (!v.is_object()) return false;
      c.config = coreconfig::untyped(v).as_object();
      return true;
    case field::names: {
      if (v.is_null()) {
        c.names.clear();
        return true;
      }
      if (!v.is_array()) return false;
      std::vector<std::string> names;
      for (const json::Value& e : v.as_array()) {
        names.emplace_back();
        if (!text(e, names.back())) return false;
      }
      c.names = std::move(names);
      return true;
    }
    case field::port:
      if (v.is_null()) return true;
      if (v.is_i64()) {
        c.port = v.as_i64();
        return true;
      }
      if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        c.port = static_cast<std::int64_t>(v.as_u64());
        return true;
      }
      return false;
    case field::settings: c.settings = v; return true;
    case field::diagnostic:
      if (v.is_null()) return true;
      if (!v.is_bool()) return false;
      c.diagnostic = v.as_bool();
      return true;
  }
  return false;
}

constexpr std::pair<std::string_view, field> kFields[] = {
    {"op", field::op},         {"id", field::id},
    {"core", field::core},     {"dir", field::dir},
    {"config", field::config}, {"names", field::names},
    {"url", field::url},       {"interface", field::interfaceName},
    {"port", field::port},     {"settings", field::settings},
    {"device", field::device}, {"diagnostic", field::diagnostic},
};

// A forward-only reader of JSON tokens, enough to find one member of an object whose
// later members may be broken.
class tokens {
 public:
  explicit tokens(std::string_view s) : s_(s) {}

  bool consume(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    space();
    return i_ < s_.size() && s_[i_] == c;
  }
  // A string token, decoded.
  std::optional<std::string> string() {
    space();
    std::size_t start = i_;
    if (!skipString()) return std::nullopt;
    auto v = json::parse_json_text(s_.substr(start, i_ - start));
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  bool skipValue(int depth = 0) {
    if (depth > 512) return false;
    space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      if (consume(close)) return true;
      while (true) {
        if (c == '{') {
          space();
          if (!skipString() || !consume(':')) return false;
        }
        if (!skipValue(depth + 1)) return false;
        if (consume(close)) return true;
        if (!consume(',')) return false;
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return skipNumber();
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool skipString() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') ++i_;
    }
    return false;
  }
  bool skipNumber() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

event event::error(std::string id, std::string_view detail) {
  event e;
  e.kind = "error";
  e.id = std::move(id);
  e.detail = std::string(detail);
  return e;
}

event event::done(std::string id, std::chrono::steady_clock::time_point start, bool cancelled) {
  event e;
  e.kind = "done";
  e.id = std::move(id);
  e.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  e.cancelled = cancelled;
  return e;
}

std::optional<command> decodeCommand(std::string_view line) {
  auto parsed = json::parse_json_text(line, coreconfig::readOptions());
  if (!parsed) return std::nullopt;
  command c;
  if (parsed->is_null()) return c;
  if (!parsed->is_object()) return std::nullopt;
  for (const json::Member& m : parsed->as_object()) {
    for (const auto& [name, f] : kFields) {
      if (!coreconfig::foldEqual(m.key, name)) continue;
      if (!member(f, m.value, c)) return std::nullopt;
      break;
    }
  }
  return c;
}

std::string partialID(std::string_view line) {
  tokens t(line);
  if (!t.consume('{')) return {};
  if (t.peek('}')) return {};
  while (true) {
    auto key = t.string();
    if (!key || !t.consume(':')) return {};
    if (*key == "id") {
      auto id = t.string();
      return id ? *id : std::string();
    }
    if (!t.skipValue()) return {};
    if (!t.consume(',')) return {};
  }
}

std::string encodeEvent(const event& e) {
  std::string out = "{\"kind\":";
  json::append_compact_string(out, e.kind);
  out += ",\"id\":";
  json::append_compact_string(out, e.id);
  auto textMember = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    json::append_compact_string(out, value);
  };
  textMember("name", e.name);
  textMember("connection", e.connection);
  if (e.latency) out += ",\"latency\":" + std::to_string(*e.latency);
  textMember("detail", e.detail);
  textMember("ip", e.ip);
  if (e.elapsed_ms != 0) out += ",\"elapsed_ms\":" + std::to_string(e.elapsed_ms);
  if (e.fatal) out += ",\"fatal\":true";
  if (e.cancelled) out += ",\"cancelled\":true";
  if (e.config) {
    out += ",\"config\":";
    json::append_compact_json(out, json::Value(*e.config), {.sort_keys = true});
  }
  out += "}\n";
  return out;
}

void writer::send(const event& e) {
  std::string line = encodeEvent(e);
  std::lock_guard lock(mutex_);
  // Nobody may be reading any more; the probe carries on until its input ends.
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

}  // namespace probe
