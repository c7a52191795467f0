/*
 * Runs the service calls against a fake TUN service in a temporary world and checks both the
 * results and the exact requests that reached the service. Each test that needs the service builds
 * its own World, scripts replies by operation, then calls one-shot, over a given session or over
 * the published one. The published session is shared by the whole process, so tests that publish
 * one must clear it before they end. The log tests compare requested offsets, the local file and
 * the session's offset; the timing tests catch log records through a temporary sink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/text/base64.h"
#include "desktop/platform/tun_service.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "tests/helpers/fake_tun_service.h"
#include "tests/helpers/tun_service_world.h"

namespace tarvel::platform {
namespace {

using crypto::testing::write_file_bytes;
using testing::FakeTunService;
using testing::TunServiceWorld;

// Separators without spaces let a result be compared with a JSON literal written in the test.
std::string compact(const json::Value& v) {
  json::PyJsonOptions o;
  o.separators = std::pair<std::string, std::string>{",", ":"};
  return json::py_json_dumps(v, o);
}

// Bad text is recorded as a test failure and yields null; a fatal assertion cannot be used in a
// function that returns a value.
json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A fake service named by the endpoints file, its requests' texts, and a session on it.
struct World {
  // Declared before the service, which takes its folders at construction and is destroyed before
  // them.
  TunServiceWorld folders;
  std::unique_ptr<FakeTunService> service =
      std::make_unique<FakeTunService>(folders.run_dir(), folders.services());
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    // Drops the 4-byte length in front of each frame. The handshake's hello is among the bodies,
    // so expected lists have to count it.
    for (const std::string& f : service->frames()) out.push_back(f.substr(4));
    return out;
  }
  // Every call opens a new connection and so adds one hello to the recorded requests. Null comes
  // back on failure, which callers check before going on.
  std::shared_ptr<TunServiceSession> session() {
    auto connection = connect_tun_service();
    EXPECT_TRUE(connection);
    return connection ? *connection : nullptr;
  }
  void reply(const std::string& op, std::string body) {
    FakeTunService::Reply r;
    r.body = std::move(body);
    service->script(op, r);
  }
};

// The service's log of `size` bytes, served as the log op does: at most 64 KiB from the offset.
void serve_log(FakeTunService& service, std::shared_ptr<std::string> log) {
  // The handler shares the string instead of copying it, so a test can let the log grow between
  // requests. An offset at or past the end gets an empty chunk, which tells the reader to stop.
  service.handle("log", [log](const json::Value& request) {
    std::uint64_t offset = request.get("offset")->as_u64();
    FakeTunService::Reply r;
    std::string chunk = offset < log->size() ? log->substr(offset, kTunLogChunk) : "";
    r.body = R"({"value":")" + text::base64_encode(chunk) + R"("})";
    return r;
  });
}

std::vector<std::uint64_t> log_offsets(const World& w) {
  std::vector<std::uint64_t> out;
  for (const std::string& body : w.bodies()) {
    json::Value v = parse(body);
    // Keeps the order of arrival, so a chunk asked for twice or skipped shows up in the
    // comparison.
    if (v.get("op")->as_string() == "log") out.push_back(v.get("offset")->as_u64());
  }
  return out;
}

TEST(TunServiceCall, PayloadsAndThePolicyPrecondition) {
  World w;
  // The number 1 stands in `wfp` on purpose: only a JSON true counts as support.
  w.reply("service_policy", R"({"value":{"mail_verdict":true,"wfp":1}})");
  EXPECT_EQ(tun_service_call("guard_set", parse(R"({"rules":[]})"), nullptr),
            std::unexpected(settings::AppError::internal("Tarvel TUN 服务与当前桌面版不配套，请重新开启顶栏的「TUN」开关修复服务。")));
  // The service did answer here, though with an error, so the result is the missing-policy message
  // and not a connection error.
  w.reply("service_policy", R"({"error":"未知的 TUN 服务操作"})");
  EXPECT_EQ(tun_service_call("guard_set", parse(R"({"rules":[]})"), nullptr).error().message,
            "Tarvel TUN 服务与当前桌面版不配套，请重新开启顶栏的「TUN」开关修复服务。");
  // No guard_set appears: both attempts ended at the policy question, each on a connection with
  // its own hello.
  EXPECT_EQ(w.bodies(), (std::vector<std::string>{R"({"op":"hello"})", R"({"op":"service_policy"})",
                                                  R"({"op":"hello"})", R"({"op":"service_policy"})"}));

  // A session skips the precondition; null removes the policy without asking either.
  auto session = w.session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(tun_service_call("guard_set", parse(R"({"rules":[1]})"), session));
  // The spec must not reach the service for any operation but guard_set, as the bare timings body
  // below shows.
  EXPECT_TRUE(tun_service_call("timings", parse(R"({"ignored":true})"), session));
  EXPECT_TRUE(tun_service_call("guard_set", std::nullopt, session));
  std::vector<std::string> bodies = w.bodies();
  EXPECT_EQ(std::vector<std::string>(bodies.end() - 3, bodies.end()),
            (std::vector<std::string>{R"({"op":"guard_set","spec":{"rules":[1]}})", R"({"op":"timings"})",
                                      R"({"op":"guard_set","spec":null})"}));
  // The service handles one connection at a time, so the session's has to end before the one-shot
  // calls that follow.
  w.service->drop_connection();

  w.reply("service_policy", R"({"value":{"mail_verdict":true,"wfp":true,"guard_switch":true}})");
  w.reply("guard_set", R"({"value":{"installed":true}})");
  // With both members true the question is followed by the real guard_set, and the value returned
  // is that of the second exchange.
  EXPECT_EQ(compact(*tun_service_call("guard_set", parse(R"({"rules":[]})"), nullptr)), R"({"installed":true})");
  EXPECT_EQ(w.bodies().back(), R"({"op":"guard_set","spec":{"rules":[]}})");
}

TEST(TunServiceCall, OneShotCallsGoOverTheRunningSessionWhileItLives) {
  World w;
  auto session = w.session();
  ASSERT_TRUE(session);
  set_running_tun_session(session);
  w.reply("service_policy", R"({"value":{"mail_verdict":true,"wfp":true}})");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(tun_service_call("service_policy", std::nullopt, nullptr));
  EXPECT_TRUE(tun_service_call("guard_set", parse(R"({"rules":[]})"), nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // One connection for the session and both calls shows that the published session was used,
  // though no session was passed.
  EXPECT_EQ(w.service->connections(), 1);
  // Over a session the policy goes without the one-shot precondition.
  EXPECT_EQ(w.service->ops(), (std::vector<std::string>{"hello", "service_policy", "guard_set"}));

  // A session that has closed is no longer the road: the call connects anew.
  w.reply("reload", R"({"value":null})");
  FakeTunService::Reply broken;
  // Four zero bytes announce a frame of length zero, which holds no JSON value. The request fails
  // at the pipe and the session becomes closed.
  broken.raw = std::string(4, '\0');
  w.service->script("reload", broken);
  EXPECT_FALSE(tun_service_request(*session, "reload", {}));
  // The closed session is still published at this point; the lease is refused because of its flag,
  // and the call opens connection number two.
  EXPECT_TRUE(tun_service_call("service_policy", std::nullopt, nullptr));
  EXPECT_EQ(w.service->connections(), 2);
  // Without this the next test would find this test's session still published.
  set_running_tun_session(nullptr);
}

TEST(TunServiceCall, AServiceThatCannotBeReachedIsNotAMissingPolicy) {
  World w;
  // With the service gone, the policy question itself fails to connect, and that error must come
  // back unchanged.
  w.service.reset();
  auto sent = tun_service_call("guard_set", parse(R"({"rules":[]})"), nullptr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "无法连接 Tarvel TUN 服务，请检查服务状态。");
}

TEST(TunServiceCall, AWithdrawalWaitsForTheLeasesAndLendsNoClosedSession) {
  World w;
  auto session = w.session();
  ASSERT_TRUE(session);
  publish_running_tun_session(session);
  std::atomic<bool> withdrawn{false};
  // Held in an optional so that reset() can return the lease at a chosen moment.
  std::optional<TunSessionLease> lease = lease_running_tun_session();
  ASSERT_EQ(lease->session(), session);
  // Runs on its own thread because a withdrawal blocks until the lease is back; on this one it
  // would wait for itself.
  std::jthread withdrawing([&] {
    withdraw_running_tun_session(session);
    withdrawn.store(true);
  });
  // Gives the other thread time to clear the session and start waiting, so the flag below shows a
  // blocked withdrawal and not one that has yet to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(withdrawn.load());
  // Meanwhile nothing more is lent, and the lease's requests still go through.
  EXPECT_FALSE(lease_running_tun_session());
  // The session is passed explicitly, since the publication is already empty and the call would
  // otherwise connect anew.
  EXPECT_TRUE(tun_service_call("guard_status", std::nullopt, lease->session()));
  lease.reset();
  withdrawing.join();
  EXPECT_TRUE(withdrawn.load());

  // A published session that closed at the pipe is not lent either.
  publish_running_tun_session(session);
  // Set by hand in place of a pipe failure. The session stays published, so the empty lease below
  // comes from the flag alone.
  session->closed.store(true);
  EXPECT_FALSE(lease_running_tun_session());
  set_running_tun_session(nullptr);
  EXPECT_FALSE(lease_running_tun_session());
}

TEST(TunServiceLog, ChunksAreCopiedUntilOneIsShort) {
  // Sizes around the chunk limit: 65,535 ends after one request, 65,536 needs a second, empty one,
  // and 200,000 takes four, at 0, 65,536, 131,072 and 196,608.
  for (std::size_t size : {std::size_t{0}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{200'000}}) {
    World w;
    auto log = std::make_shared<std::string>();
    // The pattern repeats every 251 bytes, which does not divide the chunk size, so a chunk copied
    // twice or out of order changes the file. It also includes zero and newline bytes.
    for (std::size_t i = 0; i < size; ++i) log->push_back(static_cast<char>(i * 7 % 251));
    serve_log(*w.service, log);
    auto session = w.session();
    ASSERT_TRUE(session);
    const auto file = w.folders.folder() / "core.log";
    // Earlier content with a CRLF must survive, which shows that the file is appended to and not
    // cut.
    write_file_bytes(file, "start\r\n");
    ASSERT_TRUE(open_tun_service_log_file(*session, file));
    ASSERT_TRUE(read_tun_service_log(*session));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t at = 0;; at += kTunLogChunk) {
      expected.push_back(at);
      if (size - at < kTunLogChunk) break;
    }
    EXPECT_EQ(log_offsets(w), expected) << size;
    EXPECT_EQ(tun_service_log_offset(*session), size);
    EXPECT_EQ(*sys::read_whole_file(settings::sys_path(file)), "start\r\n" + *log) << size;
  }
}

TEST(TunServiceLog, BadRepliesAndWriteFailuresEndTheCopy) {
  World w;
  auto session = w.session();
  ASSERT_TRUE(session);
  w.reply("log", R"({"value":5})");
  EXPECT_EQ(read_tun_service_log(*session), std::unexpected(settings::AppError::internal("TUN 服务日志格式无效。")));
  // Five characters are not a valid base64 length; the case below has a valid length but contains
  // '*', which is ASCII 42, at offset 2.
  w.reply("log", R"({"value":"YWJj="})");
  auto bad = read_tun_service_log(*session);
  EXPECT_EQ(bad.error().code, settings::ErrorCode::action_refused);
  EXPECT_EQ(bad.error().message, "Incorrect padding: Invalid input length.");
  w.reply("log", R"({"value":"YW*j"})");
  EXPECT_EQ(read_tun_service_log(*session).error().message, "Incorrect padding: Invalid symbol 42, offset 2.");
  EXPECT_EQ(tun_service_log_offset(*session), 0u);

  w.reply("log", R"({"value":"YWJj"})");
  // /dev/full opens normally and refuses data only when it is written out. Three bytes fit in the
  // stream's buffer, so it is the flush that reports the failure.
  ASSERT_TRUE(open_tun_service_log_file(*session, "/dev/full"));
  auto full = read_tun_service_log(*session);
  EXPECT_EQ(full.error().code, settings::ErrorCode::io_error);
  // The offset stays put after the failed write, so the same bytes would be asked for again.
  EXPECT_EQ(tun_service_log_offset(*session), 0u);
  // A bad log reply or a local write error says nothing about the pipe, so the session remains
  // usable.
  EXPECT_FALSE(session->closed.load());
}

TEST(TunServiceLog, FollowerCopiesEverySecondAndTheStopCopiesTheRest) {
  World w;
  auto log = std::make_shared<std::string>(70'000, 'a');
  serve_log(*w.service, log);
  // Adds to the log during the stop, as a core does that still writes while ending; only a copy
  // made after the stop can catch these 500 bytes.
  w.service->handle("stop", [log](const json::Value&) {
    log->append(500, 'z');
    return FakeTunService::Reply{};
  });
  auto session = w.session();
  ASSERT_TRUE(session);
  const auto file = w.folders.folder() / "core.log";
  ASSERT_TRUE(open_tun_service_log_file(*session, file));
  std::thread follower(follow_tun_service_log, session);
  // Long enough for two rounds, at about one and two seconds, and too short for a third.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ASSERT_TRUE(stop_tun_service_core(*session, follower));
  // The first round reads 65,536 and then 4,464 bytes, the second finds nothing at 70,000, and the
  // copy after the stop reads the last 500 from the same offset.
  EXPECT_EQ(log_offsets(w), (std::vector<std::uint64_t>{0, 65'536, 70'000, 70'000}));
  EXPECT_EQ(w.service->ops().back(), "log");
  EXPECT_EQ(*sys::read_whole_file(settings::sys_path(file)), *log);

  // Stopped before its first wait: no log request at all.
  w.service->drop_connection();
  auto quiet = w.session();
  ASSERT_TRUE(quiet);
  // Counted after the new session's hello, so any further request must come from the follower.
  std::size_t seen = w.service->ops().size();
  sync::stop_signal(quiet->stop);
  std::thread none(follow_tun_service_log, quiet);
  none.join();
  EXPECT_EQ(w.service->ops().size(), seen);
}

TEST(TunServiceTimings, StepTextAndTheLogLine) {
  // The cases mix valid pairs with fractions, short entries, wrong types and both ends of the
  // signed 64-bit range; bad entries drop out and the good ones keep their order.
  struct StepCase {
    const char* steps;
    std::optional<std::string> text;
  } steps[] = {
      {R"([["config",12],["tun",3500]])", "config 12 ms · tun 3500 ms"},
      {R"([["x",1.5],["y"]])", std::nullopt},
      {R"([["z",-4]])", "z -4 ms"},
      {R"([["a",9223372036854775807,"more"],["b",9223372036854775808],[1,2],"c",["d",-9223372036854775808]])",
       "a 9223372036854775807 ms · d -9223372036854775808 ms"},
      {R"([])", std::nullopt},
      {R"({"config":12})", std::nullopt},
  };
  for (const StepCase& c : steps) EXPECT_EQ(format_step_timings(parse(c.steps)), c.text) << c.steps;

  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so the previous one must be put back before this
  // function returns.
  log::Sink previous = log::set_sink([&](const log::Record& r) { lines.push_back(r.target + " " + r.message); });
  using std::chrono::milliseconds;
  // The cases sit on both sides of one second, with and without steps: steps are logged even at 20
  // ms, while 999 ms without any gives no line. A failed timings result at 1000 ms still gives the
  // duration.
  struct LineCase {
    milliseconds took;
    std::expected<json::Value, settings::AppError> timings;
    std::optional<std::string> line;
  } cases[] = {
      {milliseconds(1234), parse(R"({"guard":[["config",12],["tun",3500]]})"),
       "tarvel.tun_service TUN 服务 guard_set 用时 1234 ms；熔断内核启动分段：config 12 ms · tun 3500 ms"},
      {milliseconds(20), parse(R"({"guard":[["config",12]]})"),
       "tarvel.tun_service TUN 服务 guard_set 用时 20 ms；熔断内核启动分段：config 12 ms"},
      {milliseconds(400), parse(R"({"worker":[["a",1]]})"), std::nullopt},
      {milliseconds(999), parse(R"({"guard":[]})"), std::nullopt},
      {milliseconds(1200), parse(R"({"guard":[]})"), "tarvel.tun_service TUN 服务 guard_set 用时 1200 ms"},
      {milliseconds(1000), std::unexpected(settings::AppError::refused("x")),
       "tarvel.tun_service TUN 服务 guard_set 用时 1000 ms"},
  };
  for (const LineCase& c : cases) {
    lines.clear();
    log_service_timings("guard_set", c.took, c.timings);
    // Comparing the whole list also catches a line logged twice or one logged where none is
    // expected.
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{}) << c.took.count();
  }
  log::set_sink(previous);
}

}  // namespace
}  // namespace tarvel::platform
