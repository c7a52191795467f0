// Nodes: the proxy core's options for one server, keyed by node name in `nodes`, with
// the application's own bookkeeping in `_tarvel`. A node keeps the member order it was
// read in, so hand-written or imported nodes come back as they stood.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/field.h"
#include "desktop/settings/routes.h"

namespace tarvel::settings {

struct NodeMeta {
  Field<List<std::string>> roles;
  Field<std::string> group_id;
  Field<std::string> expected;
  Field<std::uint64_t> measured_latency;
  Field<bool> exit_ip_changed;
  Field<bool> exit_sample_incomplete;
  Field<std::string> sampled_exit_ip;
  Field<std::string> stable_ip;
  json::Object extra;
};

template <>
struct RecordTraits<NodeMeta> {
  static constexpr std::string_view expected = "struct NodeMeta";
  // Every object is a NodeMeta: a repeated member counts once with its last value.
  static constexpr RecordKind kind = RecordKind::lenient;
  static constexpr auto members = std::tuple{
      member("roles", &NodeMeta::roles),
      member("group_id", &NodeMeta::group_id),
      member("expected", &NodeMeta::expected),
      member("measured_latency", &NodeMeta::measured_latency),
      member("exit_ip_changed", &NodeMeta::exit_ip_changed),
      member("exit_sample_incomplete", &NodeMeta::exit_sample_incomplete),
      member("sampled_exit_ip", &NodeMeta::sampled_exit_ip),
      member("stable_ip", &NodeMeta::stable_ip),
  };
};

struct Node {
  Field<std::string> name;
  Field<std::string> type;
  Field<std::string> server;
  Field<Port> port;
  Field<std::string> username;
  Field<std::string> password;
  Field<std::string> cipher;
  Field<std::string> dialer_proxy;
  Field<NodeMeta> tarvel;
  json::Object extra;
  MemberOrder member_order;
};

template <>
struct RecordTraits<Node> {
  static constexpr std::string_view expected = "struct Node";
  static constexpr RecordKind kind = RecordKind::ordered;
  static constexpr auto members = std::tuple{
      member("name", &Node::name),         member("type", &Node::type),
      member("server", &Node::server),     member("port", &Node::port),
      member("username", &Node::username), member("password", &Node::password),
      member("cipher", &Node::cipher),     member("dialer-proxy", &Node::dialer_proxy),
      member("_tarvel", &Node::tarvel),
  };
};

// One entry of `nodes`: a Node, or the value as read when it is not an object.
Element<Node> node_from_value(const json::Value& v, const Duplicates* dups = nullptr);
// The plain form of a node (fixed order, then extra), before its member order is applied.
json::Value node_fields_to_value(const Node& node);
json::Value node_meta_to_value(const NodeMeta& meta);
// A NodeMeta on its own: fails on a value that is not an object.
std::expected<NodeMeta, ReadError> node_meta_from_value(const json::Value& v);

}  // namespace tarvel::settings
