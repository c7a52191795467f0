#include "desktop/checks/claude_monitor.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

ProcessTcpConnection os(std::uint32_t pid, const char* local, std::uint16_t local_port, const char* remote,
                        std::uint16_t remote_port) {
  return {pid, local_port, remote_port, parse_ip_text(local), parse_ip_text(remote)};
}

class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.config.endpoint.via = std::uint16_t{9090};
    state_.config.route = "R";
    state_.config.outlet = "tarvel-1-out";
    state_.config.listener_ports = {{"tarvel-1", 7891}, {"tarvel-2", 7892}};
    state_.config.other_listeners = {"tarvel-2"};
  }
  core::ClaudeMonitorState state_;
};

// A Claude client's connection through the route's listener, with its own OS row.
constexpr std::string_view kThroughRoute =
    R"({"id": "a", "chains": ["node", "tarvel-1-out"], "metadata": {"network": "TCP", "type": "HTTP",
        "sourceIP": "127.0.0.1", "sourcePort": "50000", "inboundName": "tarvel-1", "inboundPort": 0, "host": "x.example"}})";

TEST_F(Evaluation, CountsEachKindOfConnection) {
  std::string reply = std::string(R"({"connections": [)") + std::string(kThroughRoute) + R"(,
      {"id": "r", "chains": ["REJECT"], "metadata": {"host": "claude.ai"}},
      {"id": "u", "chains": [], "metadata": {"host": "claude.ai"}},
      {"id": "d", "chains": ["DIRECT"], "metadata": {"host": "api.anthropic.com"}},
      {"id": "o", "chains": ["DIRECT"], "metadata": {"host": "example.com"}},
      {"id": "f", "chains": ["tarvel-2-out"], "metadata": {"inboundName": "guard-in-tarvel-2", "process": "claude"}},
      {"id": "g", "chains": ["x"], "metadata": {"host": "example.com", "processPath": "/opt/Claude/claude"}},
      {"id": 0, "chains": ["tarvel-claude-guard", "tarvel-1-out"]}
  ]})";
  ProcessTcpSet sample = {os(9, "127.0.0.1", 50000, "127.0.0.1", 7891)};
  auto evaluated = evaluate_guard_connections(state_, sample, {}, parsed(reply));
  ASSERT_TRUE(evaluated) << evaluated.error();
  EXPECT_EQ(evaluated->counters, parsed(R"({"matched": 2, "wrong": 2, "rejected": 1, "unknown": 1, "bypass": 0,
                                            "pending": 0})"));
  // The connection with a falsy id is counted but cannot be closed.
  std::vector<json::Value> close = {"a", "u", "d", "g"};
  EXPECT_EQ(evaluated->close, close);
  EXPECT_TRUE(evaluated->claude_on_wrong_chain);
  EXPECT_TRUE(evaluated->unaccounted.empty()) << "the OS row is the core's connection";
  EXPECT_TRUE(evaluated->guard_ids.empty());
}

TEST_F(Evaluation, BypassNeedsTwoCyclesAndAPublicRemote) {
  ProcessTcpSet sample = {os(9, "10.0.0.2", 40000, "1.1.1.1", 443), os(9, "10.0.0.2", 40001, "192.168.1.1", 443),
                          os(9, "10.0.0.2", 40002, "224.0.0.5", 443), os(9, "10.0.0.2", 40003, "1.0.0.1", 443)};
  json::Value reply = parsed(R"({"connections": []})");
  auto first = evaluate_guard_connections(state_, sample, {}, reply);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->counters.get("pending"), json::Value(2));
  EXPECT_EQ(*first->counters.get("bypass"), json::Value(0));
  sample.erase(os(9, "10.0.0.2", 40003, "1.0.0.1", 443));
  auto second = evaluate_guard_connections(state_, sample, first->unaccounted, reply);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->counters.get("bypass"), json::Value(1));
  EXPECT_EQ(*second->counters.get("pending"), json::Value(0));
}

TEST_F(Evaluation, TunConnectionsMatchByDestination) {
  ProcessTcpSet sample = {os(9, "198.18.0.1", 40000, "1.1.1.1", 443)};
  json::Value reply = parsed(R"({"connections": [{"id": "t", "chains": ["tarvel-1-out"], "metadata": {
      "network": "tcp", "type": "Tun", "sourceIP": "198.18.0.1", "sourcePort": 40000,
      "destinationIP": "1.1.1.1", "destinationPort": 443}}]})");
  auto evaluated = evaluate_guard_connections(state_, sample, sample, reply);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(*evaluated->counters.get("matched"), json::Value(1)) << "counted through its OS row alone";
  EXPECT_EQ(*evaluated->counters.get("bypass"), json::Value(0));
}

TEST_F(Evaluation, ForeignListenerTrafficIsLeftToItsRoute) {
  json::Value reply = parsed(R"({"connections": [
      {"id": "f1", "chains": ["tarvel-2-out"], "metadata": {"inboundName": "tarvel-2", "process": "claude"}},
      {"id": "f2", "chains": [], "metadata": {"inboundName": "tarvel-2", "process": "claude"}},
      {"id": "f3", "chains": ["tarvel-2-out"], "metadata": {"inboundName": "tarvel-2", "host": "claude.ai"}}]})");
  auto evaluated = evaluate_guard_connections(state_, {}, {}, reply);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(*evaluated->counters.get("wrong"), json::Value(1)) << "only the Claude host counts";
  EXPECT_EQ(evaluated->close, std::vector<json::Value>{"f3"});
}

}  // namespace
}  // namespace tarvel::checks
