#include "desktop/clients/client_report.h"

#include <fmt/format.h>

#include "desktop/settings/exception_events.h"

namespace tarvel::clients {

namespace {

std::string text_or(const json::Value* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string(fallback);
}

}  // namespace

json::Value new_client_report(std::string_view client, std::string_view route) {
  return json::Object{{"client", client}, {"route", route},       {"status", "blocked"},
                      {"launched", false}, {"repair", nullptr},   {"checks", json::Array{}}};
}

void append_check_item(json::Value& report, std::string_view key, std::string_view label, std::string_view detail,
                       std::string_view status) {
  report.get("checks")->as_array().push_back(
      json::Object{{"key", key}, {"label", label}, {"detail", detail}, {"status", status}});
}

void add_client_check_item(const ProgressSink& progress, std::string_view client, json::Value& report,
                           std::string_view key, std::string_view label, std::string_view detail,
                           std::string_view status) {
  append_check_item(report, key, label, detail, status);
  if (progress) progress(json::Object{{"client", client}, {"checks", *report.get("checks")}});
}

json::Value& client_check_verdict(json::Value& report, std::string_view key, std::string_view label,
                                  std::string_view repair, std::string_view detail, std::string_view advice,
                                  bool client_missing) {
  std::string mode = text_or(report.get("mode"), "desktop");
  std::string reason(key);
  if (key == "install") {
    reason = mode == "web"                             ? "browser_missing"
             : repair == "download" || client_missing ? "client_missing"
                                                        : "discovery_failed";
  }
  settings::record_exception(fmt::format("{}.{}", text_or(report.get("client"), "client"), mode), reason);
  append_check_item(report, key, label, detail, "fail");
  report.get("checks")->as_array().back().as_object().set("fix", advice);
  report.as_object().set("repair", repair);
  report.as_object().set("detail", fmt::format("{} {}", detail, advice));
  return report;
}

std::vector<std::string> browser_report_repairs(std::span<const std::string_view> candidates,
                                                const json::Value& report) {
  std::vector<std::string> words;
  const json::Value* status = report.get("status");
  const json::Value* sections = report.get("sections");
  if (status == nullptr || *status != json::Value("done") || sections == nullptr || !sections->is_array()) return words;
  for (std::string_view word : candidates) {
    for (const json::Value& section : sections->as_array()) {
      const json::Value* key = section.get("key");
      const json::Value* action = section.get("action");
      if (key == nullptr || *key != json::Value(word) || action == nullptr || !action->is_object()) continue;
      const json::Value* verdict = section.get("verdict");
      if (verdict != nullptr && (*verdict == json::Value("leak") || (word == "webrtc" && *verdict == json::Value("warn")))) {
        words.emplace_back(word);
        break;
      }
    }
  }
  return words;
}

}  // namespace tarvel::clients
