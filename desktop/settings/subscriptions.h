// Subscriptions with their traffic figures, and the user's cloud devices, as the
// settings document stores them.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/value.h"
#include "desktop/settings/field.h"
#include "desktop/settings/routes.h"

namespace tarvel::settings {

// Each Field is absent, typed, or raw when the JSON value does not fit its type. A bad figure such
// as -1 therefore stays raw in its own member and is written back as it was, while the rest of the
// record stays typed.
struct SubscriptionUsage {
  Field<std::uint64_t> upload;
  Field<std::uint64_t> download;
  Field<std::uint64_t> total;
  Field<std::uint64_t> expire;
  Field<std::uint64_t> used;
  Field<std::uint64_t> remaining;
  // Members whose names are not in the traits, kept so that they survive a read and write; they
  // are written after the known ones.
  json::Object extra;
};

// Ties JSON names to fields for read_record and write_record. The tuple order is the order of
// writing, whatever order was read, so moving an entry changes the written document.
template <>
struct RecordTraits<SubscriptionUsage> {
  // Ends the error text for a value of the wrong kind, as in "invalid type: null, expected struct
  // SubscriptionUsage".
  static constexpr std::string_view expected = "struct SubscriptionUsage";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("upload", &SubscriptionUsage::upload),
      member("download", &SubscriptionUsage::download),
      member("total", &SubscriptionUsage::total),
      member("expire", &SubscriptionUsage::expire),
      member("used", &SubscriptionUsage::used),
      member("remaining", &SubscriptionUsage::remaining),
  };
};

struct Subscription {
  Field<std::string> id;
  Field<std::string> name;
  Field<std::string> url;
  // Entries are judged one by one: in {"a": "1", "b": 2} the first is typed and the second raw. An
  // array here makes the whole field raw.
  Field<Map<std::string>> nodes;
  Field<List<std::string>> retained_nodes;
  Field<std::string> updated;
  // Whole numbers only: 12 is typed, while 12.0, -1 and "12" are held raw.
  Field<std::uint64_t> count;
  Field<std::uint64_t> stale;
  Field<std::uint64_t> skipped;
  Field<bool> pending;
  // A member repeated inside usage turns this field raw and leaves the subscription around it
  // typed.
  Field<SubscriptionUsage> usage;
  json::Object extra;
};

// A field added to Subscription also needs an entry here; without one its JSON member would land
// in `extra`.
template <>
struct RecordTraits<Subscription> {
  static constexpr std::string_view expected = "struct Subscription";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("id", &Subscription::id),
      member("name", &Subscription::name),
      member("url", &Subscription::url),
      member("nodes", &Subscription::nodes),
      member("retained_nodes", &Subscription::retained_nodes),
      member("updated", &Subscription::updated),
      member("count", &Subscription::count),
      member("stale", &Subscription::stale),
      member("skipped", &Subscription::skipped),
      member("pending", &Subscription::pending),
      member("usage", &Subscription::usage),
  };
};

struct CloudDevice {
  Field<std::string> id;
  Field<std::string> name;
  Field<std::string> host;
  Field<std::string> user;
  // Takes text as well as numbers, so "x" is still typed and is read through text(); true is raw.
  Field<Port> port;
  Field<Port> proxy_port;
  Field<std::string> key_file;
  Field<std::string> node;
  // Keeps the number in the form it was read, so 2.5 is held as a double and written back as 2.5.
  Field<Number> synced_at;
  Field<std::string> last_error;
  Field<std::string> fingerprint;
  json::Object extra;
};

template <>
struct RecordTraits<CloudDevice> {
  static constexpr std::string_view expected = "struct CloudDevice";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("id", &CloudDevice::id),
      member("name", &CloudDevice::name),
      member("host", &CloudDevice::host),
      member("user", &CloudDevice::user),
      member("port", &CloudDevice::port),
      member("proxy_port", &CloudDevice::proxy_port),
      member("key_file", &CloudDevice::key_file),
      member("node", &CloudDevice::node),
      member("synced_at", &CloudDevice::synced_at),
      member("last_error", &CloudDevice::last_error),
      member("fingerprint", &CloudDevice::fingerprint),
  };
};

// Gives an error when the value itself is not a list; an element of the wrong form is kept raw in
// its place. `dups` carries the repeated member names, which a parsed value alone does not show.
std::expected<List<Subscription>, ReadError> subscription_list_from_value(const json::Value& v,
                                                                          const Duplicates* dups = nullptr);
std::expected<List<CloudDevice>, ReadError> cloud_device_list_from_value(const json::Value& v,
                                                                         const Duplicates* dups = nullptr);
std::expected<SubscriptionUsage, ReadError> subscription_usage_from_value(const json::Value& v);

json::Value subscription_to_value(const Subscription& subscription);
// A usage member as written: the record as an object, a raw value as held. Absent is
// left out by the caller.
json::Value subscription_usage_to_value(const Field<SubscriptionUsage>& usage);

// The node names that subscriptions own: every text value of the `nodes` object of each
// element of the document's `subscriptions` list; whatever has another form is passed over.
std::set<std::string> subscription_node_names(const json::Value& document);

}  // namespace tarvel::settings
