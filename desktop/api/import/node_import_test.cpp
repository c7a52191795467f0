#include "desktop/api/import/node_import.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/committing_api_test_support.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

struct Harness : testing::CommittingApi {
  using CommittingApi::CommittingApi;
  std::string settings() const { return dump(*api->current_settings()); }
};

constexpr std::string_view kTwoLinks =
    "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#A\nss://YWVzLTEyOC1nY206cGFzcw@1.2.3.5:8388#Free B";
constexpr std::string_view kGroups =
    R"j({"nodes": {}, "routes": [], "resource_groups": [{"id": "g", "name": "出口", "role": "exit"}]})j";

json::Value text_payload(std::string_view text, std::string_view target_json = {}) {
  json::Object payload{{"text", std::string(text)}};
  if (!target_json.empty()) payload.push_back("target", parse(target_json));
  return payload;
}

// Into an exit group every node passes the exit check; a free one refuses the whole
// import, and the slot is free again afterwards.
TEST(ImportYaml, AnExitGroupRefusesAFreeNodeAndCommitsNothing) {
  Harness harness(kGroups);
  std::string before = harness.settings();
  auto refused = import_yaml(*harness.api, text_payload(kTwoLinks, R"j({"group_id": "g"})j"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "此节点已被筛除，请选择其他出口。");
  EXPECT_EQ(harness.settings(), before);
  auto guard = begin_operation(*harness.api, "next");
  ASSERT_TRUE(guard) << "the slot was not given back";
  end_operation(*harness.api, std::move(*guard));

  auto gone = import_yaml(*harness.api, text_payload(kTwoLinks, R"j({"group_id": "missing"})j"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "分组已删除，请重新选择分组。");
}

// A picked file that cannot be read fails the import at once with the reader's text; the
// import slot is free afterwards and nothing is committed.
TEST(ImportYaml, APickedFileThatCannotBeReadFailsWithTheReadersText) {
  const struct {
    tarvel::testing::Unreadable kind;
    std::string message;
  } cases[] = {
      {tarvel::testing::Unreadable::fifo, "not a regular file"},
      {tarvel::testing::Unreadable::folder, "Is a directory (os error 21)"},
      {tarvel::testing::Unreadable::vanished, "No such file or directory (os error 2)"},
      {tarvel::testing::Unreadable::oversized, std::string(kImportTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tarvel::testing::unreadable_name(c.kind));
    crypto::testing::TempDir picks;
    const std::string path = (picks.path() / "nodes.yaml").string();
    tarvel::testing::make_unreadable(path, c.kind, kImportTextLimit);
    json::Object script{{"seed", json::Object{{"shell", true}}},
                        {"open_file_dialog", json::Array{json::Object{{"value", path}}}}};
    Harness harness(R"j({"nodes": {}, "routes": []})j", settings::test::dump(json::Value(std::move(script))));
    std::string before = harness.settings();
    auto answer = tarvel::testing::answered_at_once([&] { return import_yaml(*harness.api, json::Object{}); }, path);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(harness.settings(), before);
    auto guard = begin_operation(*harness.api, "next");
    ASSERT_TRUE(guard) << "the slot was not given back";
    end_operation(*harness.api, std::move(*guard));
  }
}

// The core configuration is built as a check before anything is committed; its refusal
// is the task's answer.
TEST(ImportYaml, ATemplateTheCoreConfigurationRefusesIsNotCommitted) {
  Harness harness(R"j({"nodes": {}, "routes": []})j",
                  R"j({"generate_core_config": {"error": ["refused", "端口冲突"]}})j");
  std::string before = harness.settings();
  auto refused = import_yaml(*harness.api, text_payload("tarvel-template: 1\nroutes: [{name: R}]\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "端口冲突");
  EXPECT_EQ(harness.settings(), before);
  auto guard = begin_operation(*harness.api, "next");
  ASSERT_TRUE(guard) << "the slot was not given back";
  end_operation(*harness.api, std::move(*guard));
}

// YAML that stops at the reader's own limits is refused with the reader's message instead
// of being read as share links.
TEST(ImportYaml, TheReadersExpansionLimitIsTheAnswer) {
  Harness harness(R"j({"nodes": {}, "routes": []})j");
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'k'; ++name, ++previous) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
  }
  auto refused = import_yaml(*harness.api, text_payload(bomb));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "YAML 展开后的内容过大。");
}

}  // namespace
}  // namespace tarvel::api
