// Why one check exchange failed, and the text a check reports for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::checks {

struct ProbeError {
  // In this order; the names are what the check tools print as a code.
  enum class Kind : std::uint8_t {
    Message, Timeout, CertificateVerify, TlsEof, Tls, ConnectionReset, ConnectionRefused, Other,
  };
  Kind kind = Kind::Other;
  // The message, or the verifier's detail for CertificateVerify; empty for Timeout and TlsEof.
  std::string text;

  static ProbeError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static ProbeError timeout() { return {Kind::Timeout, {}}; }
  static ProbeError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static ProbeError reset(std::string text) { return {Kind::ConnectionReset, std::move(text)}; }

  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

std::string_view probe_error_name(ProbeError::Kind kind);

// A failure the leak checks read as a message: every kind but a time-out, a failed
// certificate check and a broken TLS end, which they treat apart.
bool is_message_failure(const ProbeError& error);

// What a check reports: a plain message stays plain; everything else reads as an I/O
// failure, of the time-out kind for Timeout and the general kind otherwise.
struct ProbeMessage {
  enum class Kind : std::uint8_t { Plain, TimedOut, General };
  Kind kind = Kind::General;
  std::string text;
};
ProbeMessage probe_error_message(const ProbeError& error);

}  // namespace tarvel::checks
