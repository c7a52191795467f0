// Byte rates of the Claude clients by kind, from two consecutive samples of the core's
// connection list: which connections may be compared, and the rates with their partial marks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "common/json/value.h"

namespace tarvel::checks {

// Client kinds, in this order everywhere: web, cli, desktop, other.
constexpr std::size_t kClientKinds = 4;

struct ConnectionRecord {
  std::optional<double> start;  // seconds since 1970
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::size_t kind = 0;
  std::uint64_t shape = 0;  // fingerprint of `start` and `chains`
};

// By fingerprint of the connection's id; at most kMaxRecords.
using RecordMap = std::unordered_map<std::uint64_t, ConnectionRecord>;
constexpr std::size_t kMaxRecords = 4096;
using PartialMarks = std::array<bool, kClientKinds>;

struct ConnectionSample {
  double u = 0;             // monotonic seconds
  double observed = 0;      // wall seconds the reply arrived
  double request_wall = 0;  // wall seconds the request was sent
  RecordMap records;
};

struct ClientRates {
  bool upload_valid = false;
  double upload = 0;
  bool download_valid = false;
  double download = 0;
  bool partial = false;
};

struct RateCounters {
  std::uint32_t before_previous = 0;
  std::uint32_t kind_changed = 0;
  std::uint32_t rebuilt = 0;
  std::uint32_t regressed = 0;
};

struct RateResult {
  std::array<ClientRates, kClientKinds> rates;
  RateCounters counters;
};

// A connection's byte counter: a non-negative integer, else none.
std::optional<std::uint64_t> byte_counter(const json::Value* v);

// An `id` text that is not blank: only such connections are matched across samples.
bool has_usable_id(const json::Value& connection);

// For a connection with a usable id: records it and says whether it is to be counted.
bool record_connection(RecordMap& records, PartialMarks& partial, const json::Value& connection, std::size_t kind);

RateResult compute_client_rates(const RecordMap& records, const PartialMarks& partial,
                                const std::array<std::uint64_t, kClientKinds>& active,
                                const std::optional<ConnectionSample>& previous, double u, double t);

// [t, cell per kind]: a cell is null without a valid rate, else [upload, download] rounded,
// with a third element 1 when the kind is partial.
json::Value client_history_entry(double t, const std::array<ClientRates, kClientKinds>& rates);

}  // namespace tarvel::checks
