// International domain names: UTS #46 processing to ASCII (over ICU) and plain Punycode
// (RFC 3492) for single labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::text {

struct Uts46Options {
  bool transitional = false;
  bool std3_rules = true;
  bool check_hyphens = true;
  bool check_joiners = true;   // CONTEXTJ
  bool check_bidi = true;      // RFC 5893
  bool verify_dns_length = false;  // label and name lengths, empty labels
};

// The ASCII form of a UTF-8 domain name, or nothing when processing reports an error.
std::optional<std::string> uts46_to_ascii(std::string_view domain, const Uts46Options& options = {});

// Punycode of one label's code points (no "xn--", no case mapping); nothing for invalid UTF-8.
std::optional<std::string> punycode_encode(std::string_view label_utf8);
// The UTF-8 label that Punycode text stands for; nothing when it is not valid Punycode.
std::optional<std::string> punycode_decode(std::string_view punycode);

}  // namespace tarvel::text
