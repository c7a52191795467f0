/*
 * Turns a probe failure into what callers act on: a fixed code name, a yes or no on reading it as
 * a message, and the reported text with its I/O class.
 */
#include "desktop/checks/transport/probe_error.h"

namespace tarvel::checks {

std::string_view probe_error_name(ProbeError::Kind kind) {
  switch (kind) {
    case ProbeError::Kind::Message: return "Message";
    case ProbeError::Kind::Timeout: return "Timeout";
    case ProbeError::Kind::CertificateVerify: return "CertificateVerify";
    case ProbeError::Kind::TlsEof: return "TlsEof";
    case ProbeError::Kind::Tls: return "Tls";
    case ProbeError::Kind::ConnectionReset: return "ConnectionReset";
    case ProbeError::Kind::ConnectionRefused: return "ConnectionRefused";
    case ProbeError::Kind::Other: return "Other";
  }
  // The switch has no default, so a compiler can warn when a new kind is left out; this line
  // covers values outside the enum.
  return "Other";
}

bool is_message_failure(const ProbeError& error) {
  // Written as exclusions, so a newly added kind counts as a message until it is listed here.
  return error.kind != ProbeError::Kind::Timeout && error.kind != ProbeError::Kind::CertificateVerify &&
         error.kind != ProbeError::Kind::TlsEof;
}

ProbeMessage probe_error_message(const ProbeError& error) {
  switch (error.kind) {
    case ProbeError::Kind::Message: return {ProbeMessage::Kind::Plain, error.text};
    case ProbeError::Kind::Timeout: return {ProbeMessage::Kind::TimedOut, "timed out"};
    case ProbeError::Kind::CertificateVerify:
      return {ProbeMessage::Kind::General, "certificate verify failed: " + error.text};
    case ProbeError::Kind::TlsEof: return {ProbeMessage::Kind::General, "EOF occurred in violation of protocol"};
    // Tls, ConnectionReset, ConnectionRefused and Other pass their text on unchanged, even when it
    // is empty.
    default: return {ProbeMessage::Kind::General, error.text};
  }
}

}  // namespace tarvel::checks
