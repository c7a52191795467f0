// The network template: routes with the nodes they use, smart routing, bindings and the
// system-proxy route, written by one installation and read by another. The builder is
// shared by the export of the own routes and the clone of the other proxy program.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::string_view kTemplateVersionRefused = "模板版本不受支持，请使用同版本 Tarvel 导出的模板。";
// A `routes` element that is neither a mapping nor empty (its place counted from 1), and a
// truthy `smart-routing` that is not a mapping.
inline constexpr std::string_view kTemplateRouteInvalid = "模板中的第 {} 条链路格式不正确。";
inline constexpr std::string_view kTemplateSmartRoutingInvalid = "模板中的智能分流设置格式不正确。";
inline constexpr std::string_view kNoRoutesToExport = "Tarvel 还没有链路，没有可导出的网络。";
inline constexpr std::string_view kImportedRouteName = "导入链路";

// Removed, in this order, from every node of a template written without credentials.
inline constexpr std::array<std::string_view, 12> kCredentialMembers = {
    "password", "username", "uuid",  "private-key",  "pre-shared-key", "psk",
    "auth",     "auth-str", "obfs-password", "token", "short-id",       "x-tarvel-resolvers"};

// A template's version is 1, 1.0 or true.
bool accepted_template_version(const json::Value& document);
// A `proxies` entry worth reading: a mapping with truthy `server`, `port`, `type` and `name`.
bool usable_template_node(const json::Value& entry);

struct NetworkTemplateBuilder {
  json::Object nodes;
  json::Array routes;
  std::map<std::vector<std::string>, std::string> chain_routes;
  bool include_secrets = true;
};

NetworkTemplateBuilder new_template_builder(bool include_secrets);
// Adds the entry of one node, unless it is none or null or its name is already there.
void template_node_entry(NetworkTemplateBuilder& builder, const std::string& name, const json::Value* node);
// The route that carries exactly this chain, made with its node entries when needed;
// "DIRECT" for no names, none when a node could not be added.
std::optional<std::string> route_for_chain(NetworkTemplateBuilder& builder, const std::vector<std::string>& names,
                                           std::string_view label, const json::Object& source_nodes);
// The node names a route uses: its chain when that is a non-empty list, else its truthy hops.
std::vector<std::string> route_node_names(const json::Value* chain, const json::Value* front, const json::Value* entry,
                                          const json::Value* tunnel, const json::Value* exit);
// The template document, named after the source and the local time; takes the nodes.
json::Value render_template_sections(std::string_view source, json::Object nodes, json::Value routes,
                                     json::Value smart_routing, json::Value bindings, json::Value system_proxy_route);
// The template of the settings' own routes.
std::expected<json::Value, settings::AppError> export_network_template(const json::Value& settings,
                                                                       bool include_secrets);

struct TemplateImport {
  json::Value settings;
  std::string summary;
};
// The template merged into a copy of the settings: nodes reused or added under free names,
// routes under free names and ports, smart routing replaced, bindings merged, every
// reference following the names given.
std::expected<TemplateImport, settings::AppError> import_network_template(const json::Value& settings,
                                                                          const json::Value& document);

}  // namespace tarvel::imports
