/*
 * Turns the byte counters of two successive connection samples into upload and download rates per
 * client kind. For one sample, record_connection is called per connection to fill a RecordMap and
 * the PartialMarks. compute_client_rates then sets that map against the previous sample, adds up
 * the growth per kind and divides it by the monotonic time between the two. client_history_entry
 * finally packs the rates into a compact JSON array. A gap in the data is carried along as a
 * partial mark or an invalid rate, so that it does not show up as a low number.
 */
#include "desktop/checks/client_rates.h"

#include <cmath>
#include <string_view>

#include "common/json/py_text.h"
#include "desktop/core/value_readers.h"

namespace tarvel::checks {
namespace {

// FNV-1a: the fingerprints only match connections of two samples within one run.
std::uint64_t fnv(std::string_view bytes, std::uint64_t hash = 1469598103934665603ull) {
  // The bytes are read as unsigned char: where plain char is signed, a byte such as 0xE4 would be
  // sign-extended and flip the upper bits of the hash too.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::uint64_t shape_of(const json::Value& connection) {
  const json::Value* start = connection.get("start");
  // The leading mark keeps a missing start apart from an empty one, which would otherwise both add
  // nothing to the hash.
  std::uint64_t hash = fnv(start != nullptr ? std::string_view("1") : std::string_view("0"));
  if (start != nullptr) hash = fnv(start->is_string() ? start->as_string() : json::py_json_dumps(*start, json::PyJsonOptions{}), hash);
  const json::Value* chains = connection.get("chains");
  if (chains != nullptr && chains->is_array()) {
    // The newline closes each hop, so hops 1 and 23 do not hash like 12 and 3. The hash runs on
    // from hop to hop, which makes their order count as well.
    for (const json::Value& hop : chains->as_array()) hash = fnv(json::py_json_dumps(hop, json::PyJsonOptions{}) + "\n", hash);
  }
  return hash;
}

json::Value rounded(bool valid, double rate) {
  if (!valid || !std::isfinite(rate)) return json::Value();
  double whole = std::round(rate);  // halves away from zero
  // The limit lies below the int64 maximum of about 9.22e18, so the cast cannot overflow; a larger
  // rate stays a double.
  if (std::fabs(whole) < 9.0e18) return json::Value(static_cast<std::int64_t>(whole));
  return json::Value(whole);
}

}  // namespace

std::optional<std::uint64_t> byte_counter(const json::Value* v) {
  if (v != nullptr && v->is_u64()) return v->as_u64();
  // The sign is tested before the cast, since -1 would otherwise become 2^64 - 1.
  if (v != nullptr && v->is_i64() && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

bool has_usable_id(const json::Value& connection) {
  const json::Value* id = connection.get("id");
  if (id == nullptr || !id->is_string()) return false;
  return id->as_string().find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

bool record_connection(RecordMap& records, PartialMarks& partial, const json::Value& connection, std::size_t kind) {
  const json::Value* id = connection.get("id");
  if (!has_usable_id(connection) || kind >= kClientKinds) return false;
  std::uint64_t key = fnv(id->as_string());
  ConnectionRecord record;
  record.start = core::parse_timestamp(connection.get("start"));
  record.upload = byte_counter(connection.get("upload"));
  record.download = byte_counter(connection.get("download"));
  record.kind = kind;
  record.shape = shape_of(connection);
  auto found = records.find(key);
  if (found != records.end()) {
    const ConnectionRecord& stored = found->second;
    // The same id with another kind or shape leaves unclear which kind owns the bytes, so both
    // kinds become partial. The first record stays in the map.
    if (stored.kind != kind || stored.shape != record.shape) {
      partial[stored.kind] = true;
      partial[kind] = true;
    } else if (!(stored.start == record.start && stored.upload == record.upload &&
                 stored.download == record.download)) {
      partial[kind] = true;
    }
    return false;
  }
  // The lookup comes first, so a full map still recognises an id it holds. A new connection is
  // left out but counted, and its kind is marked because its bytes will be missing.
  if (records.size() >= kMaxRecords) {
    partial[kind] = true;
    return true;
  }
  records.emplace(key, record);
  return true;
}

// Here u and t are the monotonic and wall time of the current sample. The rates divide by the
// difference in u; t serves to check the clocks and to judge start times.
RateResult compute_client_rates(const RecordMap& records, const PartialMarks& partial,
                                const std::array<std::uint64_t, kClientKinds>& active,
                                const std::optional<ConnectionSample>& previous, double u, double t) {
  RateResult result;
  auto idle_kinds_at_zero = [&] {
    for (std::size_t k = 0; k < kClientKinds; ++k) {
      if (active[k] == 0 && !partial[k]) result.rates[k] = ClientRates{true, 0, true, 0, false};
    }
  };
  double dt = previous ? u - previous->u : 0;
  // Samples are compared only when 0.25 to 2.5 seconds apart and when both clocks agree on the
  // gap. With u advancing by 1.0 and the wall clock by 1.6, the difference of 0.6 means a clock
  // jump and no comparison. The negated form also turns away NaN. Idle kinds still get a valid
  // zero.
  if (!previous || dt < 0.25 || dt > 2.5 || !(t > previous->observed) ||
      !(std::fabs((t - previous->observed) - dt) < 0.5)) {
    idle_kinds_at_zero();
    return result;
  }
  struct Direction {
    bool valid = true;
    std::uint64_t sum = 0;
    std::uint64_t matched = 0;
    std::uint64_t unmatched = 0;
  };
  // Indexed by kind, then 0 for upload and 1 for download.
  std::array<std::array<Direction, 2>, kClientKinds> sums;
  for (const auto& [key, record] : records) {
    std::optional<std::uint64_t> base[2];
    bool has_base = false;
    auto before = previous->records.find(key);
    if (before != previous->records.end()) {
      if (before->second.kind != record.kind) {
        ++result.counters.kind_changed;
      } else if (before->second.shape != record.shape) {
        ++result.counters.rebuilt;
      } else {
        has_base = true;
        base[0] = before->second.upload;
        base[1] = before->second.download;
      }
    } else if (record.start && *record.start > previous->request_wall && *record.start <= t) {
      // The connection began after the previous request was sent, so its whole counter is growth
      // since then. With that request at 100.0 and a start of 100.4, a counter of 700 adds 700.
      has_base = true;
      base[0] = 0;
      base[1] = 0;
    } else {
      // An unknown start or one later than t also ends here: without a base the growth cannot be
      // told.
      ++result.counters.before_previous;
    }
    std::optional<std::uint64_t> now[2] = {record.upload, record.download};
    bool regressed = false;
    for (int d = 0; d < 2; ++d) {
      Direction& dir = sums[record.kind][d];
      if (!dir.valid) continue;
      // Both counters must exist and must not have fallen, because the unsigned subtraction would
      // wrap. From 1000 to 1500 adds 500.
      if (has_base && now[d] && base[d] && *now[d] >= *base[d]) {
        std::uint64_t grown = *now[d] - *base[d];
        if (dir.sum > UINT64_MAX - grown) {
          dir.valid = false;
        } else {
          dir.sum += grown;
        }
        ++dir.matched;
      } else {
        ++dir.unmatched;
        // A counter that went missing counts as regressed too. The flag makes a connection count
        // once even if both directions fail.
        if (has_base) regressed = true;
      }
    }
    if (regressed) ++result.counters.regressed;
  }
  for (std::size_t k = 0; k < kClientKinds; ++k) {
    if (partial[k]) continue;  // both sums invalid: no rate
    if (active[k] == 0) {
      result.rates[k] = ClientRates{true, 0, true, 0, false};
      continue;
    }
    ClientRates& rates = result.rates[k];
    for (int d = 0; d < 2; ++d) {
      const Direction& dir = sums[k][d];
      // One match is enough for a rate: three matched and one unmatched give the sum of the three
      // and a partial mark, while none matched and one unmatched give no rate.
      bool valid = dir.valid && (dir.unmatched == 0 || dir.matched > 0);
      double rate = static_cast<double>(dir.sum) / dt;
      (d == 0 ? rates.upload_valid : rates.download_valid) = valid;
      (d == 0 ? rates.upload : rates.download) = rate;
      if (valid && dir.unmatched > 0) rates.partial = true;
    }
  }
  return result;
}

// An upload of 10.4 with an invalid download in a partial kind becomes [10, null, 1]. A time that
// is not finite leaves the first element null.
json::Value client_history_entry(double t, const std::array<ClientRates, kClientKinds>& rates) {
  json::Array entry(1 + kClientKinds);
  if (std::isfinite(t)) entry[0] = t;
  for (std::size_t k = 0; k < kClientKinds; ++k) {
    const ClientRates& r = rates[k];
    if (!r.upload_valid && !r.download_valid) continue;  // stays null
    json::Array cell(r.partial ? 3 : 2);
    cell[0] = rounded(r.upload_valid, r.upload);
    cell[1] = rounded(r.download_valid, r.download);
    if (r.partial) cell[2] = 1;
    entry[k + 1] = std::move(cell);
  }
  return entry;
}

}  // namespace tarvel::checks
