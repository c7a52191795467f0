// Shared operations on the corners of the settings document that several handlers edit:
// group-drawn hops of custom-chain routes, smart routing and its defaults, network
// profiles, and the reading of payload members. None locks or commits anything: the
// caller owns the copy it passes in and commits it afterwards.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/api/state/config_calls.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/field.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/smart_routing.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

class DesktopApi;

using settings::AppError;

inline constexpr std::string_view kInvalidCategory = "分流分类无效。";

// The settings document as it stands, taken under the application-state lock.
std::shared_ptr<const json::Value> locked_settings(DesktopApi& api);

// One payload member as a form field: missing "", null "None", a text itself, anything
// else its JSON text; trimmed of white space.
std::string payload_text(const json::Value& payload, std::string_view key);
// A payload member that is a JSON text, unstripped; none for anything else.
std::optional<std::string_view> text_view_member(const json::Value& payload, std::string_view key);
// "None" for null, a text itself, anything else its JSON text.
std::string display_text(const json::Value& value);
// A JSON number of any kind as a floating number; none for a missing member or another value.
std::optional<double> number_value(const json::Value* value);

// The first route of the document's, then each profile's, routes whose custom-chain
// pools hold `group`; null when none.
const json::Value* find_route_using_group(const json::Value& settings, std::string_view group);
// The first route of the document's, then each profile's, routes that `match` accepts.
const json::Value* find_route_where(const json::Value& settings, const std::function<bool(const json::Value&)>& match);
// The display text of the first group's `name` with that id; "" when none has it.
std::string resource_group_name(const json::Value& settings, std::string_view group);
// The elements that are not the text `text`, in order.
std::vector<const json::Value*> list_without_text(const json::Array& list, std::string_view text);

// Re-derives the group-drawn hops and `entry`/`exit` of every custom-chain route in the
// document and in every profile, deciding membership on a copy taken first.
void rederive_group_hops(json::Value& settings);
void rederive_hops_of_routes(const json::Value& copy, json::Array& routes);

// (name, node) of the members of `group`, in `nodes` order; `nodes` may be null.
std::vector<std::pair<std::string, const json::Value*>> group_members(const json::Value* nodes,
                                                                      std::string_view group);
settings::List<std::string> typed_text_list(std::vector<std::string> texts);

// The profile switch and delete live in the settings folder, with their helpers.
using settings::profile_switch_failed_error;
using settings::profiles_without_id;
// Empties the default target and drops the per-node choices of every smart routing.
void reset_all_smart_routing_defaults(json::Value& settings);

// Where no elevated relaunch exists, capture waits for the TUN service, which the TUN switch
// prepares through the system's own authorisation.
inline constexpr std::string_view kCaptureNeedsTunService = "应用接管需要 Tarvel TUN 服务：请打开顶栏的「TUN」开关。";
inline constexpr std::string_view kCaptureSavedForTunService = "应用接管已保存，打开顶栏的「TUN」开关后生效。";
// Administrator rights, or a running TUN service.
bool can_capture_apps(settings::CaptureRights& rights);
AppError invalid_category_error();

// {"enabled": false, "port": 7900, "default": "", "rules": []} overlaid with the stored
// smart routing, without a default target, ordinary node or fallback flag.
json::Value smart_routing_with_defaults(const json::Value& settings);
settings::Field<settings::List<settings::Category>> read_categories_field(const json::Value& value);
std::expected<json::Value, AppError> smart_routing_json(settings::SmartRouting smart);
// The probe helper's check of a rule set; its error as it comes.
std::expected<void, AppError> check_smart_rules(ConfigCalls& calls, const json::Value& smart_routing);

}  // namespace tarvel::api
