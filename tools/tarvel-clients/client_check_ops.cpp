// Ops: is_chrome_web_app_id {id} -> boolean; managed_cli_path {client} -> the path.
#include "desktop/clients/ai_client.h"
#include "tools/tarvel-clients/ops.h"

namespace tarvel::tools {

void add_client_check_ops(OpTable& ops) {
  ops.emplace("is_chrome_web_app_id", [](const json::Value& c) -> OpResult {
    return json::Value(clients::is_chrome_web_app_id(text_member(c, "id")));
  });
  ops.emplace("managed_cli_path", [](const json::Value& c) -> OpResult {
    return json::Value(clients::managed_cli_path(text_member(c, "client")).string());
  });
}

}  // namespace tarvel::tools
