// One rule line read into a tree of conditions: the matcher kinds the configuration
// builder writes, the logical AND/OR/NOT over them, and the names connection records give
// them. Kinds this core does not know are kept and never match.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/ip_address.h"
#include "common/text/regex.h"

namespace tarvel::testcore {

struct Condition;

// The entries of one rule provider, as its file gave them. An "mrs" file is binary and
// this core reads nothing from it, so such a set matches nothing.
struct RuleSet {
  std::string name;
  std::string behavior;  // "domain", "ipcidr", "classical"
  std::vector<std::string> domains;  // "example.com", "+.example.com", ".example.com", "*.example.com"
  std::vector<text::IpPrefix> prefixes;
  std::vector<Condition> rules;  // classical
};

struct Condition {
  std::string type;     // upper case as written: "DOMAIN-SUFFIX", "AND", ...
  std::string payload;  // as written, trimmed
  bool no_resolve = false;
  std::vector<Condition> children;                 // AND, OR, NOT
  std::vector<std::string> words;                  // DOMAIN*, IN-NAME, IN-TYPE, NETWORK: lower-cased where the kind ignores case
  std::vector<text::IpPrefix> prefixes;            // IP-CIDR, IP-CIDR6
  std::vector<std::pair<int, int>> ports;          // DST-PORT
  std::shared_ptr<const text::Regex> regex;        // DOMAIN-REGEX, PROCESS-PATH-REGEX
  std::shared_ptr<const RuleSet> set;              // RULE-SET
};

struct RuleSpec {
  std::string type;     // as Condition::type
  std::string payload;  // as written; empty for MATCH
  std::string target;
  Condition condition;
};

// What a rule may look at for one connection. The address of a name is looked up only when
// an IP rule without no-resolve asks for it, and then once.
struct ConnectionFacts {
  std::string inbound_name;
  std::string inbound_type;  // "Socks5", "HTTP", "HTTPS"
  std::string network = "tcp";
  std::string host;          // the destination name, lower-cased; empty for an address
  std::optional<text::IpAddress> ip;  // the destination address, when known
  std::uint16_t port = 0;
  std::function<std::optional<text::IpAddress>(const std::string&)> resolve;
  // Reads a verdict list: the domains the verdict of that argument assigns, or nothing.
  std::function<std::vector<std::string>(const std::string&)> verdicts;

  bool resolved = false;
  const std::optional<text::IpAddress>& address(bool may_resolve);
};

// Reads "TYPE,payload[,params]" (no target) into a condition; the rule sets by name, for
// RULE-SET. The error is the reason without the rule's index.
std::expected<Condition, std::string> parse_condition(
    std::string_view text, const std::map<std::string, std::shared_ptr<const RuleSet>>& sets);

// A whole rule line: "TYPE,payload,target[,params]" or "MATCH,target".
std::expected<RuleSpec, std::string> parse_rule_line(
    std::string_view line, const std::map<std::string, std::shared_ptr<const RuleSet>>& sets);

bool condition_matches(const Condition& c, ConnectionFacts& facts);

// The names a connection record gives: DOMAIN-SUFFIX -> "DomainSuffix", AND -> "AND", and
// the payload of a logical rule as "((DomainSuffix,a) && (InName,b))".
std::string rule_word(std::string_view type);
std::string rule_record_payload(const Condition& c);

// Splits at commas outside parentheses; a backslash keeps the next character from counting.
std::vector<std::string> split_rule_fields(std::string_view line);

bool domain_set_matches(const RuleSet& set, std::string_view host);

}  // namespace tarvel::testcore
