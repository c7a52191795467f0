// The reputation task: the route's exit and the user's IPQS rating of it, and the key it uses.
#include "desktop/api/checks/reputation_check.h"

#include "common/text/unicode.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/services/reputation.h"
#include "desktop/clients/check_route.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::api {

ActionHandlers::Result ActionHandlers::check_reputation(DesktopApi& api, const json::Value& payload) {
  // The route is resolved from the settings, the core's running state and the payload; a failure
  // there ends the task before check_reputation is called.
  auto target = clients::resolve_check_route(*api.current_settings(), api.backend().core_running(), payload);
  if (!target) return std::unexpected(target.error());
  return checks::check_reputation(checks::ProxyEndpoint{target->host, target->port}, target->name, target->expected);
}


using settings::AppError;

std::expected<json::Value, AppError> save_ipqs_key(const json::Value& payload) {
  // A payload that is not an object, a missing key and a key that is not a string all become an
  // empty text, which is saved in the same way.
  const json::Value* given = payload.is_object() ? payload.as_object().find("key") : nullptr;
  std::string key(given != nullptr && given->is_string() ? text::trim_space(given->as_string()) : std::string_view{});
  // The limit counts code points after trimming, not bytes: 512 three-byte characters pass at 1536
  // bytes, 513 are refused.
  if (text::code_point_count(key) > kIpqsKeyMaxChars) return std::unexpected(AppError::refused(std::string(kIpqsKeyTooLong)));
  // Protection comes before the write, so a failure here returns with ipqs.json untouched.
  auto protected_text = settings::protect_secret(json::Value(key));
  if (!protected_text) return std::unexpected(protected_text.error());
  auto written = settings::write_json_file_atomically(settings::data_dir() / "ipqs.json",
                                                      json::Object{{"key", std::move(*protected_text)}});
  if (!written) return std::unexpected(written.error());
  return json::Value(json::Object{{"detail", std::string(kIpqsKeySaved)}});
}

// The api:: prefix is needed: inside the member, the bare name would find the member itself and
// not the free function.
ActionHandlers::Result ActionHandlers::save_ipqs_key(DesktopApi&, const json::Value& payload) { return api::save_ipqs_key(payload); }

}  // namespace tarvel::api
