/*
 * Repairs the DNS setup of a running proxy program by comparing what its controller reports with
 * its configuration file, then putting an edited copy of the file text through the controller. The
 * repair goes in one direction: locate, read, compare, choose the group, build the block, put,
 * verify, and put the old text back if verification fails. The original text is held unchanged
 * until the result is built, because the rollback needs it. The undo does not use that saved text;
 * it reads the file again and keeps the mode reported just before the put.
 */
#include "desktop/import/dns_guard.h"

#include <fmt/format.h>

#include <filesystem>

#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "common/yaml/reader.h"
#include "desktop/import/clash_file.h"
#include "desktop/import/dns_section.h"
#include "common/sys/files.h"
#include "desktop/import/proxy_locator.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

// Compares the text after the last dot without regard to case: "config.YML" passes,
// "config.yaml.bak" does not. A name whose only dot comes first, such as ".yaml", counts as having
// no extension.
bool yaml_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "..") return false;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = settings::full_lowercase(name.substr(dot + 1));
  return extension == "yaml" || extension == "yml";
}

// Python's len() of a true member, 0 for a false or absent one; none for a value without a length.
std::optional<std::size_t> member_length(const json::Value& config, std::string_view key) {
  // Absent and false members both give 0, so a file without rules can equal a program that reports
  // none. A number such as 5 gives no length and therefore never equals a rule count.
  const json::Value* value = config.get(key);
  if (!json::truthy(value)) return 0;
  if (value->is_array()) return value->as_array().size();
  if (value->is_object()) return value->as_object().size();
  if (value->is_string()) return text::code_point_count(value->as_string());
  return std::nullopt;
}

// A missing tun section, one that is not an object, and a false enable all count as off, so the
// running state and the file can be compared even when one omits the section.
bool tun_on(const json::Value& config) {
  const json::Value* tun = config.get("tun");
  return tun != nullptr && tun->is_object() && json::truthy(tun->get("enable"));
}

// Returns a copy, so the rules outlive the reply. Anything other than a filled array becomes an
// empty list.
json::Array rules_of(const json::Value& reply) {
  const json::Value* rules = reply.get("rules");
  if (json::truthy(rules) && rules->is_array()) return rules->as_array();
  return {};
}

bool has_type(const json::Value& rule, std::string_view type) {
  const json::Value* value = rule.get("type");
  return rule.is_object() && value != nullptr && value->is_string() && value->as_string() == type;
}

// Sends the mode value as it was received, without turning it into text or changing its case. Only
// success or failure is passed on; the reply body is dropped.
std::expected<void, AppError> patch_mode(const ProxySoftware& software, const json::Value& mode) {
  auto sent = controller_request(software, "PATCH", "/configs", json::Value(json::Object{{"mode", mode}}), 30);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace

std::expected<std::string, AppError> read_guarded_config(const std::string& path) {
  // One byte past the limit tells a larger file without reading all of it.
  auto bytes = sys::read_file_head(path, kGuardedConfigLimit + 1);
  if (!bytes) return std::unexpected(AppError::io(bytes.error()));
  // A file of exactly 33,554,432 bytes passes; one more byte makes the read longer than the limit
  // and is refused before any decoding.
  if (bytes->size() > kGuardedConfigLimit) return refused(kConfigTooLarge);
  return decode_controller_text(*bytes);
}

// Both steps must succeed for the repair to stand: a failed mode request returns before the rules
// are counted, and the caller treats either failure as a reason to roll back.
std::expected<void, AppError> restore_mode_and_verify_rules(const json::Value& running, const json::Value& file_config,
                                                            const ProxySoftware& software,
                                                            const json::Array& rules_before) {
  const json::Value* mode = running.get("mode");
  if (json::truthy(mode)) {
    const json::Value* file_mode = file_config.is_object() ? file_config.get("mode") : nullptr;
    std::string file_text = file_mode != nullptr ? text::py_str(*file_mode) : std::string();
    // Case is ignored, so a running "rule" and a file "Rule" send nothing. A file without a mode
    // compares as empty text, so the running mode is sent.
    if (settings::full_lowercase(text::py_str(*mode)) != settings::full_lowercase(file_text)) {
      if (auto sent = patch_mode(software, *mode); !sent) return sent;
    }
  }
  auto after = controller_get(software, "/rules");
  if (!after) return std::unexpected(after.error());
  // A reply without a rules array leaves the count at 0, which fails the comparison unless there
  // were no rules before. Only the number is compared, not the contents.
  std::size_t count = 0;
  if (const json::Value* rules = after->get("rules"); after->is_object() && rules != nullptr && rules->is_array()) {
    count = rules->as_array().size();
  }
  if (count != rules_before.size()) return refused("修改后规则数量变化");
  return {};
}

std::expected<DnsRepair, AppError> repair_proxy_software_dns(const json::Value& owner) {
  const json::Value* client_member = owner.get("client");
  // Used only in the message below; the fallback text stands in when the owner has no client name
  // as a string.
  const std::string client = client_member != nullptr && client_member->is_string() ? client_member->as_string() : "代理软件";
  auto software = inspect_proxy_software(owner);
  if (!software) return refused(fmt::format("无法修复 {}：{}", client, software.error()));
  // Copied rather than referenced, because the software record is moved into the result at the end
  // while the path is still a separate member of it.
  const std::string path = software->config_path;
  if (!yaml_extension(path)) return refused("找不到代理软件正在使用的配置文件，无法安全修改。");
  auto text = read_guarded_config(path);
  if (!text) return std::unexpected(text.error());
  auto file_config = yaml::yaml_load(*text);
  if (!file_config) return std::unexpected(yaml_app_error(file_config.error()));

  auto rules_reply = controller_get(*software, "/rules");
  if (!rules_reply) return std::unexpected(rules_reply.error());
  const json::Array rules = rules_of(*rules_reply);
  auto running = controller_get(*software, "/configs");
  if (!running) return std::unexpected(running.error());

  // The put sends the whole file text, so settings that exist only in the running program would be
  // lost. Differing rule counts are taken as a sign of that: 120 rules in the file against 118
  // running stops here.
  if (!file_config->is_object() || member_length(*file_config, "rules") != std::optional<std::size_t>(rules.size())) {
    return refused("代理软件正在运行的配置与配置文件不一致，为避免覆盖其他设置，未做修改。");
  }
  if (tun_on(*running) != tun_on(*file_config)) {
    return refused("代理软件的 TUN 状态与配置文件不一致，为避免影响网络，未做修改。");
  }
  auto proxies_reply = controller_get(*software, "/proxies");
  if (!proxies_reply) return std::unexpected(proxies_reply.error());
  const json::Value* proxies = proxies_reply->get("proxies");
  // Also covers a missing proxies member: the short-circuit in the group check below relies on
  // this flag before it dereferences the pointer.
  const bool named_proxies = proxies != nullptr && proxies->is_object() && !proxies->as_object().empty();

  const json::Value* final_rule = nullptr;
  // Searches from the end, so the last Match rule decides. With DomainSuffix, GeoSite and Match
  // rules, the last one naming "Auto", the group becomes "Auto". The pointer refers into the local
  // rules array, which must stay unchanged while it is used.
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    if (has_type(*rule, "Match")) {
      final_rule = &*rule;
      break;
    }
  }
  std::string group;
  if (final_rule != nullptr) {
    if (const json::Value* proxy = final_rule->get("proxy")) group = text::py_str(*proxy);
  }
  // DIRECT and REJECT are refused even if the controller lists them as proxies, since neither is a
  // proxy group that could carry the DNS queries. Any other name must be a key of the proxies
  // reply.
  if (group.empty() || group == "DIRECT" || group == "REJECT" || !named_proxies || !proxies->as_object().contains(group)) {
    return refused("兜底规则不是代理策略组，无法确定让 DNS 经哪个出口解析。");
  }
  bool geosite = false;
  for (const auto& rule : rules) geosite = geosite || has_type(rule, "GeoSite");

  const json::Value* dns = file_config->get("dns");
  json::Value section = build_dns_section(dns != nullptr ? *dns : json::Value(), group, geosite);
  std::string block = render_dns_block(section);
  // Edits the file's text instead of dumping the parsed configuration, so comments and formatting
  // outside the replaced block survive.
  std::string guarded = replace_dns_block(*text, block);

  // All the checks above return before this put, so a refusal there happens without a new
  // configuration being sent.
  if (auto put = controller_put_config(*software, guarded); !put) return std::unexpected(put.error());
  // On failure the untouched text is put back and the specific error gives way to a general
  // refusal. If that second put fails too, its own error is returned, so the caller does not get
  // the message saying the configuration was restored.
  if (auto verified = restore_mode_and_verify_rules(*running, *file_config, *software, rules); !verified) {
    if (auto back = controller_put_config(*software, *text); !back) return std::unexpected(back.error());
    return refused("修改后代理软件状态异常，已恢复原配置。");
  }
  const json::Value* mode = running->get("mode");
  DnsRepair repair;
  // Moving the text is possible only here, after the last point at which a rollback could need it.
  repair.result = json::Object{{"original", std::move(*text)},
                               {"source", path},
                               {"group", group},
                               {"mode", mode != nullptr ? *mode : json::Value()},
                               {"dns", std::move(block)}};
  repair.software = std::move(*software);
  return repair;
}

// The file is read before the controller is contacted, so an unreadable or oversized file ends the
// undo with the program unchanged.
std::expected<void, AppError> restore_proxy_software_config(const ProxySoftware& software) {
  auto text = read_guarded_config(software.config_path);
  if (!text) return std::unexpected(text.error());
  auto running = controller_get(software, "/configs");
  if (!running) return std::unexpected(running.error());
  // Captured before the put, because loading the file can replace the running mode. Unlike the
  // repair, the undo sends a non-empty mode back without comparing it with the file's.
  std::optional<json::Value> mode;
  if (const json::Value* member = running->get("mode"); running->is_object() && member != nullptr) mode = *member;
  if (auto put = controller_put_config(software, *text); !put) return put;
  if (mode && mode->truthy()) return patch_mode(software, *mode);
  return {};
}

}  // namespace tarvel::imports
