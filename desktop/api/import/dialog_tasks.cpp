// The dialog lane: the two file pickers and the template exports that ask for a target file.
#include "desktop/api/import/dialog_tasks.h"

#include <fmt/format.h>

#include "common/text/unicode.h"
#include "common/yaml/writer.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/platform/executable_path.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/atomic_write.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

namespace tarvel::api {

namespace {

// Carries its own comment sign because it opens the file; the two notes below get theirs from the
// format string in export_template_task.
constexpr std::string_view kTemplateHeader =
    "# Tarvel 网络模板：在 Tarvel「网络总览 → 导入已有节点」中导入即可复刻链路、分流规则和应用绑定。";
constexpr std::string_view kWithSecretsNote = "含节点账号密码，请妥善保管，不要公开分享。";
constexpr std::string_view kWithoutSecretsNote = "未包含账号密码，导入后请在节点中补填。";
constexpr std::string_view kTraceFirst = "请先授权读取代理软件的分流规则，并完成一次检索。";
constexpr std::string_view kPathNotText = "所选文件路径不是有效的文本。";

TaskResult refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }
TaskResult missing_neighbour() { return refused(kUnknownAction); }

std::shared_ptr<EventEmitter> window(DesktopApi& api) { return api.event_emitter(); }

std::string chosen_text(const std::filesystem::path& path) { return settings::path_text(path); }

// A missing or non-array member counts as zero, so the export message can be built from a template
// that lacks a section.
std::size_t list_size(const json::Value* value) {
  return value != nullptr && value->is_array() ? value->as_array().size() : 0;
}

// The template the export writes: cloned from the other proxy program's last reading,
// or built from the settings.
TaskResult build_template(DesktopApi& api, const json::Value& payload, bool include_secrets) {
  auto& services = api.environment().import_services;
  const json::Value* source = payload.get("source");
  // Only the exact string "proxy" selects cloning; a missing, non-text or different source exports
  // the settings.
  if (source == nullptr || !source->is_string() || source->as_string() != "proxy") {
    auto settings = api.current_settings();
    if (!services) return missing_neighbour();
    return services->export_network_template(*settings, include_secrets);
  }
  std::optional<json::Value> live;
  std::optional<json::Value> proxies;
  json::Value probe_results;
  {
    // The outer lock is held across all three copies, while the inner mutexes are taken one after
    // another and never together. Keep this order when adding a value. Copies are made so that
    // cloning runs with no lock held.
    std::lock_guard state(api.app_state_lock);
    {
      std::lock_guard lock(api.network_trace_cache_mutex);
      live = api.network_trace_cache;
    }
    {
      std::lock_guard lock(api.proxy_config_mutex);
      proxies = api.proxy_config;
    }
    std::lock_guard lock(api.route_probe_results_mutex);
    probe_results = api.route_probe_results;
  }
  // The reading and the program's proxies are kept together by the trace of any owner
  // whose controller could be read.
  if (!live || live->is_null() || !proxies || proxies->is_null()) return refused(kTraceFirst);
  const json::Value* client = live->get("client");
  // Tested after the check for a reading, so a user without one is told to run a trace first, even
  // when the services are absent.
  if (!services) return missing_neighbour();
  return services->clone_proxy_software_rules(client != nullptr && client->is_string() ? client->as_string() : "",
                                              *live, probe_results, *proxies, include_secrets);
}

}  // namespace

// A missing window is an error while a cancelled dialog is a success holding nothing. Callers
// therefore test twice: first the expected, then the optional inside it.
std::expected<std::optional<std::filesystem::path>, AppError> ask_yaml_save_path(DesktopApi& api,
                                                                                const std::string& file_name) {
  std::shared_ptr<EventEmitter> shell = api.event_emitter();
  if (shell == nullptr) return std::unexpected(AppError::refused(std::string(settings::window_not_ready)));
  settings::FileDialogRequest options;
  options.filters.push_back({"YAML", {"yaml", "yml"}, {}});
  options.file_name = file_name;
  return shell->save_file_dialog(options);
}

// Cancelling gives an empty object, unlike the export tasks, which give null. A name other than
// "pick_binding_program" opens the dialog with default options.
TaskResult pick_file_task(DesktopApi& api, std::string_view name) {
  auto host = window(api);
  if (!host) return refused(settings::window_not_ready);
  settings::FileDialogRequest options;
  if (name == "pick_binding_program") {
    options.title = "选择应用程序";
    // Windows filters by the programs' extension; Linux programs carry none, so nothing is filtered.
#ifdef _WIN32
    options.filters = {settings::FileDialogFilter{"Windows 应用程序", platform::program_file_extensions(), {}}};
#endif
  }
  auto path = host->open_file_dialog(options);
  if (!path) return json::Object{};
  std::string text = path->string();
  // A file name can hold bytes that are not UTF-8, so the text is checked before it goes into the
  // JSON reply.
  if (!text::is_valid_utf8(text)) return std::unexpected(AppError::internal(std::string(kPathNotText)));
  return json::Object{{"path", std::move(text)}};
}

TaskResult export_template_task(DesktopApi& api, const json::Value& payload) {
  const json::Value* given = payload.get("include_secrets");
  // Secrets are included when the member is absent; a caller that wants them left out has to send
  // a false value.
  bool include_secrets = given == nullptr || given->truthy();
  // Built before the dialog opens, so a refusal reaches the user without first asking for a file
  // name.
  auto built = build_template(api, payload, include_secrets);
  if (!built) return built;
  auto path = ask_yaml_save_path(api, "Tarvel-网络模板.yaml");
  if (!path) return std::unexpected(path.error());
  // Cancelling is not a failure: the task succeeds with null and writes nothing.
  if (!*path) return json::Value();
  // The file starts with two YAML comment lines, the header and the note on secrets, followed by
  // the dumped template. The note follows the same flag the template was built with.
  std::string text = fmt::format("{}\n# {}\n{}", kTemplateHeader, include_secrets ? kWithSecretsNote : kWithoutSecretsNote,
                                 yaml::yaml_dump(*built));
  if (auto written = settings::write_file_atomically(**path, text); !written) return std::unexpected(written.error());
  // May be absent, which the count below tolerates: two routes and no smart-routing section are
  // reported as 2 and 0.
  const json::Value* smart = built->get("smart-routing");
  return json::Object{{"detail", fmt::format("网络模板已导出（{} 条链路、{} 条分流规则）：{}", list_size(built->get("routes")),
                                             list_size(smart != nullptr ? smart->get("rules") : nullptr),
                                             chosen_text(**path))}};
}

TaskResult download_template_task(DesktopApi& api) {
  // Read before the dialog, so a missing asset fails before the user picks a path. The bytes are
  // later written unchanged, which keeps the template's remarks; loading and dumping the YAML
  // would lose them.
  auto bytes = sys::read_whole_file(settings::sys_path(settings::app_dir() / "assets" / kNodeTemplateAsset));
  if (!bytes) return std::unexpected(AppError::io(bytes.error()));
  auto path = ask_yaml_save_path(api, std::string(kNodeTemplateAsset));
  if (!path) return std::unexpected(path.error());
  if (!*path) return json::Value();
  if (auto written = settings::write_file_atomically(**path, *bytes); !written) return std::unexpected(written.error());
  return json::Object{{"detail", "带备注的节点模板已保存：" + chosen_text(**path)}};
}

}  // namespace tarvel::api
