// Scripted neighbours of the long tasks: each call records itself under the neighbour's
// own name and answers its behaviour; unscripted, the neutral answer (null, or nothing
// staged, or the address as its name; a download asks the address for real).
#include <memory>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/import/subscription_usage.h"

namespace tarvel::api {

namespace {

using Result = std::expected<json::Value, AppError>;

// Handed to the real request below as its time limit.
constexpr double kNeutralAskSeconds = 30;

// Absent text is recorded as null, so the argument list keeps its length and positions.
json::Value optional_value(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// Both tests pass their arguments on unchanged and return the played result as it is, so a
// scripted error reaches the caller as an AppError and an unscripted call yields null.
class StandInNodeChecks final : public checks::NodeChecks {
 public:
  explicit StandInNodeChecks(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  Result test_node(const json::Value& node, const json::Value& upstream, const std::string& expected) override {
    return stand_ins_->call("test_node", {node, upstream, expected}).result;
  }
  Result test_chain(const json::Value& nodes, const json::Value& chain, const std::string& expected) override {
    return stand_ins_->call("test_chain", {nodes, chain, expected}).result;
  }

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

// The import calls share the one StandIns, so their records appear in the same sequence as those
// of the other neighbours. Most return the played result directly; the download and the address
// check have unscripted answers of their own.
class StandInImportServices final : public imports::ImportServices {
 public:
  explicit StandInImportServices(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  // Unscripted: a real ask of the address that fails as a download would on a refused
  // address, a transport failure or a status of 400 or more, and succeeds with null.
  Result download_subscription(const std::string& url) override {
    // The call is recorded before the script is consulted, so a test sees the address even when
    // the real request then fails.
    Played played = stand_ins_->call("download_subscription", {url});
    if (played.scripted) return played.result;
    auto request = imports::subscription_request(url);
    if (!request) return std::unexpected(request.error());
    // Just the success or failure of the request counts here; the usage information it returns is
    // dropped.
    auto asked = imports::fetch_subscription_userinfo(*request, kNeutralAskSeconds);
    if (!asked) return std::unexpected(asked.error());
    return json::Value();
  }
  Result update_subscription(const std::string& url, const std::string& name, const json::Value& download,
                             const std::optional<json::Value>& id) override {
    // A missing id is recorded as null in the fourth place.
    return stand_ins_->call("update_subscription", {url, name, download, id ? *id : json::Value()}).result;
  }
  std::expected<std::string, AppError> validate_subscription_url(const std::string& url) override {
    Played played = stand_ins_->call("validate_subscription_url", {url});
    if (!played.result) return std::unexpected(played.result.error());
    // A scripted string replaces the address, which lets a test normalise it; a scripted value of
    // another kind, like no script at all, gives the address back unchanged.
    return played.scripted && played.result->is_string() ? played.result->as_string() : url;
  }
  // The settings argument is left unnamed and stays out of the record, so tests see just the
  // include_secrets flag.
  Result export_network_template(const json::Value&, bool include_secrets) override {
    return stand_ins_->call("export_network_template", {include_secrets}).result;
  }
  Result clone_proxy_software_rules(const std::string& client, const json::Value& live, const json::Value& probe_results,
                                    const json::Value& proxies, bool include_secrets) override {
    return stand_ins_->call("clone_proxy_software_rules", {client, live, probe_results, proxies, include_secrets}).result;
  }
  Result sync_cloud_device(const json::Value& payload, const std::string& action,
                           const std::optional<std::string>& install_target) override {
    return stand_ins_->call("sync_cloud_device", {payload, action, optional_value(install_target)}).result;
  }

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

// Takes ids, labels and options as separate containers and records them as three arguments in that
// order.
class StandInClaudeCleaner final : public clients::LocalClaudeCleaner {
 public:
  explicit StandInClaudeCleaner(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  Result clean_local_claude(const json::Array& ids, const json::Object& labels, const json::Object& options) override {
    return stand_ins_->call("clean_local_claude", {ids, labels, options}).result;
  }

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

class StandInDiagnostics final : public diagnostics::DiagnosticsService {
 public:
  explicit StandInDiagnostics(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  // The report's first argument is not recorded; the note is the sole argument a test finds.
  Result send_diagnostics(const json::Value&, const std::string& note) override {
    return stand_ins_->call("send_diagnostics", {note}).result;
  }
  std::expected<void, AppError> export_diagnostics(const std::filesystem::path& path, const json::Value&) override {
    // Nothing is written to the path. Any scripted value counts as success, and a scripted error
    // is passed on.
    Played played = stand_ins_->call("export_diagnostics", {path.string()});
    if (!played.result) return std::unexpected(played.result.error());
    return {};
  }

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

// check_update and stage_update return what was played, so unscripted they succeed with null,
// which check_update_at_start reads as no available update.
class StandInUpdates final : public updater::UpdateService {
 public:
  explicit StandInUpdates(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  Result check_update() override { return stand_ins_->call("check_update", {}).result; }
  std::optional<json::Value> refresh_staged_update() override {
    Played played = stand_ins_->call("refresh_staged_update", {});
    // Three cases mean that nothing is staged: no script, a scripted error and a scripted null.
    // The return type has no room for an error, so a failure cannot be told apart from an empty
    // answer here.
    if (!played.scripted || !played.result || played.result->is_null()) return std::nullopt;
    return *played.result;
  }
  Result stage_update(const json::Value& payload) override { return stand_ins_->call("stage_update", {payload}).result; }

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

}  // namespace

// Replaces five services of the environment. Each object shares ownership of the StandIns, so the
// script and the record live as long as any of them does.
void install_long_task_stand_ins(DesktopApiEnvironment& environment, const std::shared_ptr<StandIns>& stand_ins) {
  environment.node_checks = std::make_shared<StandInNodeChecks>(stand_ins);
  environment.import_services = std::make_shared<StandInImportServices>(stand_ins);
  environment.local_claude_cleaner = std::make_shared<StandInClaudeCleaner>(stand_ins);
  environment.diagnostics_service = std::make_shared<StandInDiagnostics>(stand_ins);
  environment.update_service = std::make_shared<StandInUpdates>(stand_ins);
}

}  // namespace tarvel::api
