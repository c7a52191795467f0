// A core started through the TUN service stand-in: its log reaches core.log and the log page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/text/base64.h"
#include "desktop/core/engine.h"
#include "desktop/core/lifecycle.h"
#include "desktop/core/log_viewer.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/fake_tun_service.h"
#include "tests/helpers/tun_service_world.h"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvel::testing::FakeTunService;

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// Reports no proxy and discards writes, so the engine in this test cannot change the machine's own
// proxy settings.
struct NoProxyStore : platform::InternetSettingsStore {
  std::expected<json::Value, AppError> read() override {
    return parse(R"({"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null})");
  }
  std::expected<void, AppError> write(const json::Value&) override { return {}; }
};

TEST(ServiceLaunch, TheServiceCoresLogIsCopiedIntoCoreLog) {
  tarvel::testing::TunServiceWorld world;
  // Declared after the world whose folder it points into, so it is destroyed first. It has to
  // outlive the polling below, which reads the log back.
  settings::ScopedDataDirOverride data{world.folder() / "data"};
  FakeTunService service(world.run_dir(), world.services());
  auto answer = [](std::string body) {
    FakeTunService::Reply reply;
    reply.body = std::move(body);
    return reply;
  };
  service.script("service_policy", answer(R"({"value":{"mail_verdict":true,"wfp":true}})"));
  // The service reports this process as its core, so the engine counts the core as running.
  service.script("start", answer(fmt::format(R"({{"value":{}}})", ::getpid())));
  service.script("timings", answer(R"({"value":{}})"));
  const std::string line = R"(time="2025-03-01T08:15:30Z" level=error msg="服务内核的日志行")";
  const std::string copied = line + "\n";
  // Only offset 0 gets the line; a later offset gets empty text. A reader that went on asking from
  // 0 would receive copies and break the count of one at the end.
  service.handle("log", [copied](const json::Value& request) {
    const json::Value* offset = request.get("offset");
    bool first = offset != nullptr && offset->kind() == json::Kind::U64 && offset->as_u64() == 0;
    FakeTunService::Reply reply;
    // The log text holds quotes, which would end the JSON string early, so it travels as base64.
    reply.body = fmt::format(R"({{"value":"{}"}})", text::base64_encode(first ? copied : std::string()));
    return reply;
  });

  EngineHost host = default_engine_host();
  // Set before the engine is built from this host.
  host.service = std::make_shared<PipeTunServiceAccess>();
  CoreEngine engine(std::make_shared<NoProxyStore>(), host);
  fs::create_directories(world.folder() / "runfolder");
  json::Value config = json::Object{};
  StartFlags flags;
  flags.service_core = true;
  StageTimer timer;
  auto launched = launch_core(engine, parse(R"({"routes": []})"), config, world.folder() / "runfolder", {}, flags, timer);
  ASSERT_TRUE(launched) << launched.error().message;

  LogRedactor redactor = build_log_redactor(stand_in_redaction_rules(), parse("{}"));
  json::Value lines;
  // The log arrives some time after the launch returns, so this polls up to 100 times with 50 ms
  // pauses, about five seconds, and stops at the first line. If none comes, the size check below
  // fails.
  for (int i = 0; i < 100; ++i) {
    auto logs = read_logs("core", redactor);
    ASSERT_TRUE(logs) << logs.error().message;
    lines = *logs->get("lines");
    if (!lines.as_array().empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(lines.as_array().size(), 1u);
  // The page shows the msg part alone, and the level is read out of the same line.
  EXPECT_EQ(*lines.as_array()[0].get("text"), json::Value("服务内核的日志行"));
  EXPECT_EQ(*lines.as_array()[0].get("level"), json::Value("error"));
}

}  // namespace
}  // namespace tarvel::core
