#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/exception_events.h"
#include "tests/helpers/fake_tun_service.h"
#include "tests/helpers/tun_service_world.h"

namespace tarvel::platform {
namespace {

using crypto::testing::write_file_bytes;
using testing::FakeTunService;
using testing::TunServiceWorld;

json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string compact(const json::Value& v) {
  json::PyJsonOptions o;
  o.separators = std::pair<std::string, std::string>{",", ":"};
  return json::py_json_dumps(v, o);
}

std::string le32(std::uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return s;
}

struct Recorded {
  std::vector<std::string> exceptions;
  std::vector<std::string> warnings;
  log::Sink previous_sink;
  Recorded() {
    settings::install_exception_hook([this](std::string_view source, std::string_view reason) {
      exceptions.push_back(std::string(source) + " " + std::string(reason));
    });
    previous_sink = log::set_sink([this](const log::Record& r) {
      if (r.level == log::Level::Warning) warnings.push_back(r.target + " " + r.message);
    });
  }
  ~Recorded() {
    settings::install_exception_hook({});
    log::set_sink(previous_sink);
  }
};

std::shared_ptr<TunServiceSession> open_session() {
  auto connection = connect_tun_service();
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().message);
  if (!connection) return nullptr;
  return *connection;
}

TEST(TunServiceFrames, RequestsAreCompactInMemberOrderWithLengthPrefix) {
  EXPECT_EQ(*encode_frame(build_service_request("hello", {})), le32(14) + R"({"op":"hello"})");
  EXPECT_EQ(*encode_frame(build_service_request("guard_status", {})), le32(21) + R"({"op":"guard_status"})");
  json::Object payload{{"path", json::Value("/proxies/节点")}, {"method", json::Value("GET")}, {"body", json::Value()}};
  const std::string text = R"({"op":"controller","path":"/proxies/节点","method":"GET","body":null})";
  EXPECT_EQ(*encode_frame(build_service_request("controller", payload)), le32(71) + text);
  EXPECT_EQ(text.size(), 71u);
}

TEST(TunServiceFrames, SixteenMebibytesIsTheLargestRequest) {
  const std::size_t base = compact(parse(R"({"op":"ordinary","x":""})")).size();
  for (std::size_t text_size : {std::size_t{16'777'216}, std::size_t{16'777'217}}) {
    json::Object payload{{"x", json::Value(std::string(text_size - base, 'a'))}};
    auto frame = encode_frame(build_service_request("ordinary", payload));
    if (text_size == 16'777'216) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->size(), text_size + 4);
      EXPECT_EQ(frame->substr(0, 4), le32(16'777'216));
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), AppError::refused("TUN 服务消息过大。"));
    }
  }
}

TEST(TunServiceFrames, ReplyValueInItsOrder) {
  struct Case {
    const char* reply;
    std::expected<const char*, AppError> expected;
  } cases[] = {
      {R"({"value":{"a":1}})", R"({"a":1})"},
      {R"({"value":null})", "null"},
      {R"({"error":"x","value":1})", std::unexpected(AppError::refused("x"))},
      {R"({"error":5})", std::unexpected(AppError::refused("5"))},
      {R"({"error":null})", std::unexpected(AppError::refused("null"))},
      {R"({"error":{"k":[1,"二"]}})", std::unexpected(AppError::refused(R"({"k":[1,"二"]})"))},
      {"{}", std::unexpected(AppError::internal("KeyError: 'value'"))},
      {"[1]", std::unexpected(AppError::internal("TUN 服务回复格式无效。"))},
      {"null", std::unexpected(AppError::internal("TUN 服务回复格式无效。"))},
  };
  for (const Case& c : cases) {
    auto got = reply_value(parse(c.reply));
    if (c.expected) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(compact(*got), *c.expected) << c.reply;
    } else {
      EXPECT_EQ(got, std::unexpected(c.expected.error())) << c.reply;
    }
  }
}

TEST(TunServiceFrames, RequestTimeouts) {
  struct Case {
    const char* op;
    std::uint32_t seconds;
  } cases[] = {{"stop", 60},     {"start", 120},        {"reload", 90}, {"guard_set", 90}, {"guard_switch", 240},
               {"guard_status", 60}, {"hello", 30}, {"log", 30},    {"Start", 30}};
  for (const Case& c : cases) EXPECT_EQ(request_timeout(c.op), c.seconds) << c.op;
}

TEST(TunServiceStatusTest, StateFromRegistrationAndStatusFiles) {
  TunServiceWorld world;
  const auto registration = world.services() / "TarvelTunService.json";
  const auto status = world.services() / "TarvelTunService.status.json";
  std::filesystem::create_directories(world.services());
  const std::string live = std::to_string(::getpid());
  struct Case {
    const char* registration;  // nullptr: no file
    std::string status;        // empty: no file
    const char* state;
  } cases[] = {
      {nullptr, R"({"state":4,"pid":)" + live + "}", "missing"},
      {"{oops", "", "unavailable"},
      {"[]", "", "unavailable"},
      {R"({"image_path":"/x"})", "", "stopped"},
      {R"({"image_path":"/x"})", "{oops", "unavailable"},
      {R"({"image_path":"/x"})", R"({"state":4,"pid":)" + live + R"(,"exit_code":0})", "running"},
      {R"({"image_path":"/x"})", R"({"state":2,"pid":)" + live + "}", "start_pending"},
      {R"({"image_path":"/x"})", R"({"state":7,"pid":)" + live + "}", "paused"},
      {R"({"image_path":"/x"})", R"({"state":9,"pid":)" + live + "}", "unavailable"},
      // A status left by a process that has gone.
      {R"({"image_path":"/x"})", R"({"state":4,"pid":4194304})", "stopped"},
      {R"({"image_path":"/x"})", R"({"state":4,"pid":0})", "stopped"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(registration);
    std::filesystem::remove(status);
    if (c.registration) write_file_bytes(registration, c.registration);
    if (!c.status.empty()) write_file_bytes(status, c.status);
    EXPECT_EQ(tun_service_state(), c.state) << (c.registration ? c.registration : "none") << " " << c.status;
    EXPECT_EQ(MachineCaptureRights().tun_service_state(), c.state);
  }
  // Administrator rights on this platform are root's.
  EXPECT_EQ(MachineCaptureRights().is_user_an_admin(), ::geteuid() == 0);
  write_file_bytes(status, R"({"state":4,"pid":4194304})");
  EXPECT_EQ(query_tun_service()->pid, 0u);

  write_file_bytes(registration, R"({"image_path":"  \"/opt/tarvel/TarvelTunService\"  ","other":1})");
  EXPECT_EQ(tun_service_binary_path(), "  \"/opt/tarvel/TarvelTunService\"  ");
  write_file_bytes(registration, R"({"other":1})");
  EXPECT_EQ(tun_service_binary_path(), "");
  std::filesystem::remove(registration);
  EXPECT_EQ(tun_service_binary_path(), std::nullopt);
  EXPECT_EQ(open_tun_service().error(), ServiceLookupFailure::missing);
}

TEST(TunServiceConnect, HandshakeWantsProtocolTwoAsAnInteger) {
  TunServiceWorld world;
  FakeTunService service(world.run_dir(), world.services());
  struct Case {
    const char* hello;
    bool passes;
  } cases[] = {
      {R"({"value":{"protocol":2}})", true},
      {R"({"value":{"protocol":3,"version":"9"}})", true},
      {R"({"value":{"protocol":1}})", false},
      {R"({"value":{"protocol":2.0}})", false},
      {R"({"value":{"protocol":"2"}})", false},
      {R"({"value":{"protocol":-2}})", false},
      {R"({"value":null})", false},
      {R"({"protocol":2})", false},
      {R"({"error":"x","value":{"protocol":2}})", false},
      {"[2]", false},
  };
  for (const Case& c : cases) {
    FakeTunService::Reply reply;
    reply.body = c.hello;
    service.script("hello", reply);
    auto connection = connect_tun_service();
    if (c.passes) {
      EXPECT_TRUE(connection) << c.hello;
    } else {
      EXPECT_EQ(connection.error(), AppError::refused("Tarvel TUN 服务协议版本过旧，请修复服务。")) << c.hello;
    }
  }
  EXPECT_EQ(service.frames().front(), le32(14) + R"({"op":"hello"})");
}

TEST(TunServiceConnect, OnlyTheRegisteredServiceProcessCounts) {
  TunServiceWorld world;
  FakeTunService service(world.run_dir(), world.services());
  sys::FileServiceManager manager(world.services());
  for (sys::ServiceStatus status : {sys::ServiceStatus{sys::kServiceRunning, 1, 0},
                                    sys::ServiceStatus{sys::kServiceStopped, 0, 0}}) {
    ASSERT_TRUE(manager.report_status("TarvelTunService", status));
    auto connection = connect_tun_service();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().code, settings::ErrorCode::io_error);
    EXPECT_EQ(connection.error().message, "无法确认 Tarvel TUN 服务身份。");
  }
  ASSERT_TRUE(manager.remove_service("TarvelTunService"));
  EXPECT_EQ(connect_tun_service().error().message, "无法确认 Tarvel TUN 服务身份。");
  EXPECT_TRUE(service.ops().empty());
}

TEST(TunServiceSessionTest, BadReplyFramesCloseTheSession) {
  TunServiceWorld world;
  FakeTunService service(world.run_dir(), world.services());
  struct Case {
    std::string raw;
    const char* reason;
    std::string warning;
  } cases[] = {
      {le32(0), "action_refused", "TUN 服务消息过大。"},
      {le32(16'777'217), "action_refused", "TUN 服务消息过大。"},
      {le32(2) + "{x", "invalid_json", ""},
  };
  for (const Case& c : cases) {
    Recorded recorded;
    FakeTunService::Reply reply;
    reply.raw = c.raw;
    service.script("reload", reply);
    auto session = open_session();
    ASSERT_TRUE(session);
    auto failed = tun_service_request(*session, "reload", {});
    EXPECT_EQ(failed.error().code, settings::ErrorCode::io_error);
    EXPECT_EQ(failed.error().message, "与 Tarvel TUN 服务的连接已关闭。");
    EXPECT_TRUE(session->closed.load());
    EXPECT_EQ(recorded.exceptions, std::vector<std::string>{std::string("connection.tun_service ") + c.reason});
    ASSERT_EQ(recorded.warnings.size(), 1u);
    EXPECT_TRUE(recorded.warnings[0].starts_with("tarvel.tun_service TUN 服务请求 reload 失败，会话已关闭："))
        << recorded.warnings[0];
    EXPECT_TRUE(recorded.warnings[0].ends_with(c.warning)) << recorded.warnings[0];

    const std::size_t seen = service.ops().size();
    auto after = tun_service_request(*session, "guard_status", {});
    EXPECT_EQ(after.error().message, "TUN 服务会话已结束。");
    EXPECT_EQ(service.ops().size(), seen);
    EXPECT_EQ(recorded.exceptions.size(), 1u);
  }
}

TEST(TunServiceSessionTest, RefusalsAndOversizeRequestsLeaveTheSessionOpen) {
  TunServiceWorld world;
  FakeTunService service(world.run_dir(), world.services());
  FakeTunService::Reply refused;
  refused.body = R"({"error":"服务内核已停止"})";
  service.script("reload", refused);
  auto session = open_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(tun_service_request(*session, "reload", {}), std::unexpected(AppError::refused("服务内核已停止")));
  json::Object huge{{"x", json::Value(std::string(16'777'216, 'a'))}};
  EXPECT_EQ(tun_service_request(*session, "ordinary", huge), std::unexpected(AppError::refused("TUN 服务消息过大。")));
  EXPECT_EQ(compact(*tun_service_request(*session, "guard_status", {})), "null");
  // A session the pipe client never opened (a fake's) has ended.
  TunServiceSession unopened;
  EXPECT_EQ(tun_service_request(unopened, "guard_status", {}).error().message, "TUN 服务会话已结束。");
  EXPECT_FALSE(session->closed.load());
  EXPECT_EQ(service.ops(), (std::vector<std::string>{"hello", "reload", "guard_status"}));
}

// Behind a held request, one candidate is queued first and nine ordinary requests after
// it: a background request is served ninth, an ordinary one second.
TEST(TunServiceSessionTest, BackgroundLaneGetsATurnAfterEightOrdinaryOnes) {
  TunServiceWorld world;
  FakeTunService service(world.run_dir(), world.services());
  FakeTunService::Reply held;
  held.delay = std::chrono::milliseconds(400);
  service.script("reload", held);
  struct Case {
    const char* op;
    const char* payload;
    std::size_t position;  // among the requests, from 1
  } cases[] = {
      {"log", R"({"offset":0})", 9},
      {"controller", R"({"method":"GET","path":"/proxies/a/delay?url=x&timeout=5000"})", 9},
      {"controller", R"({"method":"get","path":"/proxies/a/delay?url=x"})", 2},
      {"controller", R"({"method":"GET","path":"/proxies/a/delay"})", 2},
      {"controller", R"({"method":"GET"})", 2},
      {"controller", R"({"method":"GET","path":["/delay?"]})", 2},
  };
  for (const Case& c : cases) {
    auto session = open_session();
    ASSERT_TRUE(session);
    const std::size_t before = service.ops().size();
    std::vector<std::future<std::expected<json::Value, AppError>>> results;
    auto start = [&](std::string op, json::Object payload) {
      results.push_back(std::async(std::launch::async, [session, op, payload] {
        return tun_service_request(*session, op, payload);
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    };
    start("reload", {});
    start(c.op, parse(c.payload).as_object());
    for (int i = 0; i < 9; ++i) start("ordinary", {});
    for (auto& r : results) EXPECT_TRUE(r.get()) << c.payload;
    std::vector<std::string> ops = service.ops();
    ASSERT_EQ(ops.size(), before + 11);
    std::vector<std::string> served(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end());
    EXPECT_EQ(served[c.position - 1], c.op) << c.payload;
    service.drop_connection();
  }
}

// What a stop or a failed start does (the session closed, its pipe state dropped) while one
// request is being served and another waits for its turn: each keeps the state it holds,
// the served one gets its reply and the waiting one fails as ended.
TEST(TunServiceSessionTest, AStopWhileRequestsWaitLeavesThemTheStateTheyHold) {
  TunServiceWorld world;
  FakeTunService service(world.run_dir(), world.services());
  FakeTunService::Reply held;
  held.delay = std::chrono::milliseconds(300);
  service.script("reload", held);
  auto session = open_session();
  ASSERT_TRUE(session);
  auto served = std::async(std::launch::async, [session] { return tun_service_request(*session, "reload", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto waiting = std::async(std::launch::async, [session] {
    return tun_service_request(*session, "controller",
                               parse(R"({"method":"GET","path":"/proxies/a/delay?url=x"})").as_object());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  session->closed.store(true);
  session->drop_pipe();
  EXPECT_TRUE(served.get());
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, settings::ErrorCode::io_error);
  EXPECT_EQ(failed.error().message, "TUN 服务会话已结束。");
  EXPECT_EQ(session->pipe(), nullptr);
  EXPECT_EQ(service.ops(), (std::vector<std::string>{"hello", "reload"}));
}

}  // namespace
}  // namespace tarvel::platform
