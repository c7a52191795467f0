// Ops of the local Claude scan and clean-up, over the real user folders, TARVEL_HOME and
// the registry hive the test endpoints name:
//   path_status {base, relative, directory} -> "found" | "missing" | "unknown"
//   scan_claude_registry -> the scan environment; read_default_browser -> {key, name} or null
//   scan_claude_browser_data {with_sizes} -> the whole scan; build_local_claude_report {with_sizes}
//   format_reg_value_line {name, type, data (hex)}; is_cleanable_registry_location {trace}
//   utf16le_bytes {text}; known_browser_name {key}; clean_local_claude {ids, labels}
#include "desktop/browser/session_processes.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/platform/utf16.h"
#include "tools/tarvel-clients/ops.h"

namespace tarvel::tools {

namespace {

using settings::AppError;

// Both scan ops go through here, so they read the same sources and treat sizes alike. The registry
// scan and the default browser lookup are arguments of one call, and C++ leaves their order open,
// so neither may rely on the other having run first.
clients::ClaudeTraceScan full_scan(const json::Value& c) {
  auto sources = clients::machine_scan_sources();
  // Sizes are on by default: an absent or null "with_sizes" counts as true, and only a given value
  // that is not truthy, such as false, turns them off.
  const json::Value& sizes = member(c, "with_sizes");
  return clients::scan_claude_browser_data(clients::scan_claude_registry(sources), clients::read_default_browser(sources),
                                           sizes.is_null() || sizes.truthy());
}

}  // namespace

void add_local_claude_ops(OpTable& ops) {
  ops.emplace("path_status", [](const json::Value& c) -> OpResult {
    const json::Value& base = member(c, "base");
    // A base that is absent or not a string leaves the folder as nullopt, which path_status
    // receives as "no folder known". An empty string still counts as a given folder, with an empty
    // path.
    std::optional<std::filesystem::path> folder;
    if (base.is_string()) folder = base.as_string();
    return json::Value(clients::status_text(
        clients::path_status(folder, text_member(c, "relative"), member(c, "directory").truthy())));
  });
  ops.emplace("scan_claude_registry", [](const json::Value&) -> OpResult {
    return clients::environment_to_json(clients::scan_claude_registry(clients::machine_scan_sources()));
  });
  ops.emplace("read_default_browser", [](const json::Value&) -> OpResult {
    return clients::default_browser_to_json(clients::read_default_browser(clients::machine_scan_sources()));
  });
  ops.emplace("scan_claude_browser_data", [](const json::Value& c) -> OpResult { return clients::scan_to_json(full_scan(c)); });
  ops.emplace("build_local_claude_report",
              [](const json::Value& c) -> OpResult { return clients::build_local_claude_report(full_scan(c)); });
  ops.emplace("format_reg_value_line", [](const json::Value& c) -> OpResult {
    const json::Value& type = member(c, "type");
    auto data = platform::bytes_from_hex(text_member(c, "data"));
    // The type must fit 32 bits before the cast below, since 4294967296 would wrap to 0 and be
    // formatted as another type. Data that does not decode as hex is refused with the same
    // message.
    if (!type.is_u64() || type.as_u64() > 0xffffffffu || !data) return std::unexpected(AppError::refused("bad value"));
    auto line = clients::format_reg_value_line(text_member(c, "name"), static_cast<std::uint32_t>(type.as_u64()), *data);
    // A value for which the formatter gives no line is answered with null, apart from the refusal
    // of bad input above.
    if (!line) return json::Value();
    return json::Value(*line);
  });
  ops.emplace("is_cleanable_registry_location", [](const json::Value& c) -> OpResult {
    // A trace that cannot be read is refused instead of answered with false, so false always means
    // that a valid trace was judged not cleanable.
    auto trace = clients::trace_from_json(member(c, "trace"));
    if (!trace) return std::unexpected(AppError::refused("bad trace"));
    return json::Value(clients::is_cleanable_registry_location(*trace));
  });
  ops.emplace("utf16le_bytes", [](const json::Value& c) -> OpResult {
    json::Array bytes;
    // Each byte is widened to unsigned so that it is stored as a JSON number. The letter A gives
    // 65 and then 0, the low byte first.
    for (std::uint8_t b : platform::utf16le_bytes(text_member(c, "text"))) bytes.push_back(json::Value(unsigned{b}));
    return json::Value(std::move(bytes));
  });
  ops.emplace("known_browser_name", [](const json::Value& c) -> OpResult {
    // The table is asked only with its own keys; the tool refuses the others instead of aborting.
    const clients::BrowserDef* row = clients::find_browser(text_member(c, "key"));
    if (row == nullptr) return std::unexpected(AppError::internal("known browser"));
    json::Array processes;
    for (std::string_view process : row->processes) processes.emplace_back(process);
    // The last branch takes every base other than the two tested, so a value added to BrowserBase
    // would be reported as "local_app_data" until it gets its own case here.
    std::string_view base = row->base == clients::BrowserBase::app_data       ? "app_data"
                            : row->base == clients::BrowserBase::user_profile ? "user_profile"
                                                                               : "local_app_data";
    return json::Value(json::Object{{"key", json::Value(row->key)},
                                    {"name", json::Value(row->name)},
                                    {"data_folder", json::Value(row->data_folder)},
                                    {"processes", std::move(processes)},
                                    {"base", json::Value(base)},
                                    {"firefox", json::Value(row->firefox)}});
  });
  ops.emplace("clean_local_claude", [](const json::Value& c) -> OpResult {
    std::vector<std::string> ids;
    // A missing or non-array "ids" gives an empty list, and entries that are not strings are
    // dropped, so the clean-up gets only the ids that were given as text.
    if (const json::Array* list = member(c, "ids").if_array()) {
      for (const json::Value& id : *list) {
        if (id.is_string()) ids.push_back(id.as_string());
      }
    }
    // The pointer refers into the command, which outlives the call below. Labels that are absent
    // or not an object are replaced by an empty object there, so the clean-up receives an object
    // in both cases.
    const json::Object* labels = member(c, "labels").if_object();
    return clients::clean_local_claude(clients::machine_cleanup_services(browser::running_image_names), ids,
                                       labels != nullptr ? *labels : json::Object{});
  });
}

}  // namespace tarvel::tools
