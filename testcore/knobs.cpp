#include <unistd.h>

#include "testcore/knobs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "tarvel/test_hooks.h"

namespace tarvel::testcore {
namespace {

// Written beside the target and moved over it, so a reader never sees half a file.
void write_whole(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

}  // namespace

bool Knobs::read(State& s, std::string* error) {
  auto text = tarvel::sys::read_file_limited(s.file, 1 << 20);
  if (!text) {
    if (error) *error = "cannot read the knob file " + s.file;
    return false;
  }
  auto root = json::parse_json_text(*text);
  if (!root || !root->is_object()) {
    if (error) *error = "the knob file " + s.file + " is not a JSON object";
    return false;
  }
  std::map<std::string, HttpResponse> status;
  if (const auto* forced = root->get("status"); forced != nullptr && forced->is_object()) {
    for (const auto& m : forced->as_object()) {
      HttpResponse r;
      const json::Value* code = &m.value;
      if (m.value.is_object()) {
        code = m.value.get("status");
        if (const auto* body = m.value.get("body"); body != nullptr && body->is_string()) r.body = body->as_string();
      } else {
        r.body = R"({"message":"forced by a test knob"})";
      }
      if (code == nullptr || !code->is_u64() || code->as_u64() < 100 || code->as_u64() > 599) {
        if (error) *error = "the knob file " + s.file + " has an invalid status for \"" + m.key + "\"";
        return false;
      }
      r.status = static_cast<int>(code->as_u64());
      if (r.status == 204) r.body.clear();
      status[m.key] = std::move(r);
    }
  }
  s.status = std::move(status);
  const auto* dump = root->get("dump");
  s.dump = dump != nullptr && dump->is_string() ? dump->as_string() : std::string();
  const auto* counts = root->get("counts");
  s.counts = counts != nullptr && counts->is_string() ? counts->as_string() : std::string();
  const auto* dumpDir = root->get("dump_dir");
  s.dump_dir = dumpDir != nullptr && dumpDir->is_string() ? dumpDir->as_string() : std::string();
  const auto* delay = root->get("controller_delay_ms");
  s.controller_delay_ms = delay != nullptr && delay->is_u64() ? static_cast<int>(std::min<std::uint64_t>(delay->as_u64(), 60000)) : 0;
  const auto* bindDelay = root->get("controller_bind_delay_ms");
  s.controller_bind_delay_ms = bindDelay != nullptr && bindDelay->is_u64()
                                   ? static_cast<int>(std::min<std::uint64_t>(bindDelay->as_u64(), 600000))
                                   : 0;
  s.tun = TunKnobs{};
  if (const auto* tun = root->get("tun"); tun != nullptr && tun->is_object()) {
    if (const auto* e = tun->get("error"); e != nullptr && e->is_string()) s.tun.error = e->as_string();
    if (const auto* d = tun->get("delay_ms"); d != nullptr && d->is_u64()) s.tun.delay_ms = static_cast<int>(d->as_u64());
  }
  return true;
}

std::expected<Knobs, std::string> Knobs::from_environment() {
#if TARVEL_TEST_HOOKS
  const char* file = std::getenv("TARVEL_TESTCORE_KNOBS");
  if (file == nullptr || *file == '\0') return Knobs{};
  return from_file(file);
#else
  // A core shipped without the test hooks: whoever sets a variable in the user's session
  // neither forces its answers nor receives its configurations, secrets and all.
  return Knobs{};
#endif
}

std::expected<Knobs, std::string> Knobs::from_file(const std::string& path) {
  Knobs k;
  k.state_ = std::make_shared<State>();
  k.state_->file = path;
  std::string error;
  if (!read(*k.state_, &error)) return std::unexpected(error);
  return k;
}

std::optional<HttpResponse> Knobs::forced(std::string_view method, std::string_view path) const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  read(*state_, nullptr);
  std::string key = std::string(method) + " " + std::string(path);
  if (auto it = state_->status.find(key); it != state_->status.end()) return it->second;
  if (auto it = state_->status.find(std::string(path)); it != state_->status.end()) return it->second;
  return std::nullopt;
}

void Knobs::count(std::string_view method, std::string_view path) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->counted[std::string(method) + " " + std::string(path)] += 1;
  if (state_->counts.empty()) return;
  json::Object o;
  for (const auto& [k, v] : state_->counted) o.push_back(k, json::Value::u64(v));
  write_whole(state_->counts, json::compact_json(o, {}));
}

void Knobs::dump(std::string_view configuration) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  read(*state_, nullptr);
  if (!state_->dump.empty()) write_whole(state_->dump, configuration);
  if (!state_->dump_dir.empty()) {
    write_whole(state_->dump_dir + "/" + std::to_string(::getpid()) + ".json", configuration);
  }
}

TunKnobs Knobs::tun() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  read(*state_, nullptr);
  return state_->tun;
}

int Knobs::controller_delay_ms() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  read(*state_, nullptr);
  return state_->controller_delay_ms;
}

int Knobs::controller_bind_delay_ms() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->controller_bind_delay_ms;
}

}  // namespace tarvel::testcore
