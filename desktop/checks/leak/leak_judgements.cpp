/*
 * Turns what the browser reported and what the DNS test captured into rows, a verdict and a
 * summary for the IP, IPv6, WebRTC and DNS sections. Observed addresses are compared with two
 * references, `real` for the machine's own network and `expected` for the route's exit, and each
 * comparison ends up in a row. A section's verdict starts from its rows, with a leak ranked first,
 * and the text and advice follow from it. Nothing here sends a request or keeps state between
 * calls. Some labels are compared again later, so they serve as keys as well as display text.
 */
#include "desktop/checks/leak/leak_judgements.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "common/text/lines.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/report_texts.h"

namespace tarvel::checks {

namespace {

const json::Value* member_of(const json::Value* holder, std::string_view key) {
  return holder == nullptr ? nullptr : holder->get(key);
}

std::string text_of(const json::Value* holder, std::string_view key) { return truthy_text(member_of(holder, key)); }

bool present_truthy(const json::Value* value) { return value != nullptr && value->truthy(); }

// Two missing values do not count as equal, so an absent field cannot make two networks match.
bool equal_present(const json::Value* a, const json::Value* b) { return a != nullptr && b != nullptr && *a == *b; }

json::Value row(std::string name, std::string ip, std::string where, const Judgement& judged) {
  return json::Value(json::Object{{"name", std::move(name)},
                                  {"ip", std::move(ip)},
                                  {"where", std::move(where)},
                                  {"verdict", judged.verdict},
                                  {"label", judged.label}});
}

std::string row_text(const json::Value& r, std::string_view key) { return text_of(&r, key); }

// The pointers refer into `rows` and hold only while that array is neither changed nor destroyed.
std::vector<const json::Value*> rows_with_verdict(const json::Array& rows, std::string_view verdict) {
  std::vector<const json::Value*> out;
  for (const json::Value& r : rows) {
    const json::Value* v = r.get("verdict");
    if (v != nullptr && v->is_string() && v->as_string() == verdict) out.push_back(&r);
  }
  return out;
}

using text::join;

// The address is set last, so the comparison uses the one that was reported, whatever the cached
// details name.
json::Value observed_of(const DetailsCache& cache, const std::string& ip) { return with_ip(details_for_ip(cache, ip), ip); }

// An address the leak checks treat as this machine's own network, not to be looked up.
bool is_local_address(const std::string& address) {
  auto parsed = read_ip_text(address);
  // Text that is not an address, such as a host name, is not local.
  if (!parsed) return false;
  if (parsed->v6) return !is_global_ip(*parsed);
  // The shared carrier range is not global, yet it is kept out of the local ones, so such an
  // address is compared with the exits like a public one. After a first byte of 100, a second byte
  // of 70 is in the range and 128 is not.
  bool shared = parsed->bytes[0] == 100 && parsed->bytes[1] >= 64 && parsed->bytes[1] <= 127;
  return !is_global_ip(*parsed) && !shared;
}

// Compared as whole text, so an entry needs the "AS" prefix in the form as_number_text writes.
const char* const kPublicResolvers[] = {"AS15169", "AS13335", "AS19281", "AS36692"};

// Works in one of two ways. Without the real network, a resolver is measured against the expected
// exit alone, by network and then by country. With it, the question is whether the resolver
// belongs to the real network. The first rule that fits decides, so the order of the tests is part
// of the result.
Judgement judge_resolver(const json::Value& record, const json::Value* real, const json::Value* expected, bool real_known) {
  std::string rc = text_of(&record, "country");
  if (!real_known) {
    if (expected == nullptr || !expected->is_object() || expected->as_object().empty() ||
        (!present_truthy(expected->get("ip")) && !present_truthy(expected->get("asn")))) {
      return {"unknown", "缺少出口对照"};
    }
    if (same_network(&record, expected)) return {"ok", "出口同一网络"};
    std::string ec = text_of(expected, "country");
    // Stands before the public list, so a CN resolver with an exit elsewhere is a leak even if its
    // AS number is on that list. One in the exit's own network has already been accepted above.
    if (rc == "CN" && !ec.empty() && ec != "CN") return {"leak", "国内网络"};
    std::string asn = text_of(&record, "asn");
    // Tried before the country comparison, so a listed resolver with no country, or in a third
    // one, is ok instead of unknown or warn.
    for (const char* resolver : kPublicResolvers) {
      if (asn == resolver) return {"ok", "公共 DNS"};
    }
    if (rc.empty() || ec.empty()) return {"unknown", "待核实"};
    if (rc == ec) return {"ok", "出口所在地区"};
    return {"warn", "其他地区"};
  }
  if (!present_truthy(expected)) return {"unknown", "待核实"};
  // When the machine's own network is also the expected exit, there is nothing to tell apart and
  // each resolver is ok.
  if (same_network(real, expected)) return {"ok", "未暴露"};
  // A record can match both references, one by address and the other by AS number; testing the
  // real network first makes that a leak.
  if (same_network(&record, real)) return {"leak", "真实网络"};
  if (same_network(&record, expected)) return {"ok", "未暴露"};
  std::string nc = text_of(real, "country");
  if (!rc.empty() && !nc.empty()) {
    // Real CN and resolver JP is ok. Real and resolver both CN is a leak with an exit in JP, and
    // undecided if the exit has no country. When all three agree, the country says nothing and the
    // AS numbers below decide.
    if (rc != nc) return {"ok", "未暴露"};
    if (!expected->is_object() || !present_truthy(expected->get("country"))) return {"unknown", "待核实"};
    if (text_of(expected, "country") != rc) return {"leak", "真实网络"};
  }
  // Equal AS numbers would have matched in same_network above, so if both are present here they
  // differ.
  if (present_truthy(record.get("asn")) && real != nullptr && real->is_object() && present_truthy(real->get("asn"))) return {"ok", "未暴露"};
  return {"unknown", "待核实"};
}

// Joins on the address text and keeps the order of `records`, including each record of a repeated
// address.
json::Array records_for_rows(const json::Array& rows, const json::Array& records) {
  std::set<std::string> ips;
  for (const json::Value& r : rows) ips.insert(row_text(r, "ip"));
  json::Array out;
  for (const json::Value& record : records) {
    if (ips.contains(text_of(&record, "ip"))) out.push_back(record);
  }
  return out;
}

std::vector<std::string> distinct_orgs(const json::Array& records) {
  std::vector<std::string> orgs;
  for (const json::Value& record : records) {
    if (!present_truthy(record.get("org"))) continue;
    std::string org = text_of(&record, "org");
    if (std::find(orgs.begin(), orgs.end(), org) == orgs.end()) orgs.push_back(org);
  }
  return orgs;
}

std::string first_two(const std::vector<std::string>& orgs) {
  // The minimum keeps the end iterator in range for zero or one name. Names A, B and C give "A、B
  // 等", while A and B give "A、B".
  std::vector<std::string> shown(orgs.begin(), orgs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, orgs.size())));
  std::string out = join(shown, "、");
  if (orgs.size() >= 3) out += " 等";
  return out;
}

// Sort key of a DNS group: the worst verdict first, then the group with more addresses.
// The count is negated so that one ascending comparison gives both orders.
std::pair<int, std::ptrdiff_t> dns_group_order(const json::Value& group) {
  const json::Value* v = group.get("verdict");
  std::string verdict = v != nullptr && v->is_string() ? v->as_string() : std::string();
  // Unknown groups come last here, behind ok, unlike the ranking in worst_verdict. A warn group
  // with three addresses has the key (1, -3) and precedes one with a single address, (1, -1).
  int kind = verdict == "leak" ? 0 : verdict == "warn" ? 1 : verdict == "ok" ? 2 : 3;
  // Relies on `ips` being present as an array, which dns_groups ensures for each group it makes.
  return {kind, -static_cast<std::ptrdiff_t>(group.get("ips")->as_array().size())};
}

// `keys` and `groups` grow together, so a key's position is also its group's; sorting must
// therefore wait until all rows are placed. Rows with the same verdict and place share a group,
// and the first of them gives it its label.
json::Array dns_groups(const json::Array& rows) {
  std::vector<std::pair<std::string, std::string>> keys;
  json::Array groups;
  auto value_or_null = [](const json::Value& r, std::string_view key) {
    const json::Value* v = r.get(key);
    return v == nullptr ? json::Value() : *v;
  };
  for (const json::Value& r : rows) {
    std::pair<std::string, std::string> key{row_text(r, "verdict"), row_text(r, "where")};
    auto found = std::find(keys.begin(), keys.end(), key);
    // Taken before the push, which can invalidate `found`. For a new key it equals the old size,
    // which is where the new group lands.
    std::size_t index = static_cast<std::size_t>(found - keys.begin());
    if (found == keys.end()) {
      keys.push_back(key);
      groups.push_back(json::Value(json::Object{{"verdict", value_or_null(r, "verdict")},
                                                {"where", value_or_null(r, "where")},
                                                {"label", value_or_null(r, "label")},
                                                {"ips", json::Array{}}}));
    }
    groups[index].get("ips")->as_array().push_back(value_or_null(r, "ip"));
  }
  // A stable sort leaves groups of equal verdict and count in the order they were first seen.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const json::Value& a, const json::Value& b) { return dns_group_order(a) < dns_group_order(b); });
  return groups;
}

}  // namespace

json::Value details_for_ip(const DetailsCache& cache, const std::string& ip) {
  auto found = cache.find(ip);
  // The map may hold an address without details, and such an entry is treated like a missing one.
  if (found != cache.end() && found->second && found->second->truthy()) return *found->second;
  return json::Value(json::Object{{"ip", ip}});
}

json::Value with_ip(json::Value details, const std::string& ip) {
  // Anything but an object is replaced, as it has no field to set.
  if (!details.is_object()) return json::Value(json::Object{{"ip", ip}});
  details.as_object().set("ip", json::Value(ip));
  return details;
}

// An equal address or an equal AS number is enough, and the country plays no part. The value in
// `a` must be truthy, so two empty AS texts do not turn two unknown networks into the same one.
bool same_network(const json::Value* a, const json::Value* b) {
  if (!present_truthy(a) || !present_truthy(b) || !a->is_object()) return false;
  const json::Value* a_ip = a->get("ip");
  if (present_truthy(a_ip) && b->is_object() && equal_present(b->get("ip"), a_ip)) return true;
  const json::Value* a_asn = a->get("asn");
  return present_truthy(a_asn) && b->is_object() && equal_present(b->get("asn"), a_asn);
}

Judgement classify_exit_match(const json::Value& observed, const json::Value* real, const json::Value* expected) {
  // With neither an address nor an AS number to expect, nothing is judged, not even a match with
  // `real`.
  if (expected == nullptr || !expected->is_object() || (!present_truthy(expected->get("ip")) && !present_truthy(expected->get("asn")))) {
    return {"unknown", "缺少出口对照"};
  }
  const json::Value* ip = observed.get("ip");
  // An exact match settles the case before `real` is considered, so the expected exit's own
  // address is not called a leak even if it lies in the real network.
  if (present_truthy(ip) && equal_present(ip, expected->get("ip"))) return {"ok", "预期出口"};
  // The last condition covers a route that leaves through the machine's own network. With `real`
  // and `expected` both in AS64500, an address there gets ok below; with `expected` in AS64501 the
  // same address is a leak.
  if (present_truthy(real) && (equal_present(ip, member_of(real, "ip")) || same_network(&observed, real)) &&
      !same_network(real, expected)) {
    return {"leak", "真实网络"};
  }
  if (same_network(&observed, expected)) return {"ok", "出口同一网络"};
  return {"warn", "非预期出口"};
}

std::string format_ip_location(const json::Value* d) {
  if (!present_truthy(d)) return "未知网络";
  std::vector<std::string> parts;
  // The list's elements are const, so taking each by value is what permits the move. Empty parts
  // are left out and cause no stray separator.
  for (std::string part : {country_name(text_of(d, "country")), text_of(d, "city"), text_of(d, "org")}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts.empty() ? std::string("未知网络") : join(parts, " · ");
}

std::string worst_verdict(const json::Array& rows, const std::string& fallback) {
  std::set<std::string> seen;
  for (const json::Value& r : rows) {
    const json::Value* v = r.get("verdict");
    // A row without a text verdict adds an empty word, which has no rank. The fallback is returned
    // for no rows, or when no ranked word occurs.
    seen.insert(v != nullptr && v->is_string() ? v->as_string() : std::string());
  }
  // Unknown outranks ok, so one undecided row keeps the whole from being reported as ok.
  for (const char* word : {"leak", "warn", "unknown", "ok"}) {
    if (seen.contains(word)) return word;
  }
  return fallback;
}

json::Array leak_rows_of(const json::Array& rows) {
  json::Array out;
  for (const json::Value* r : rows_with_verdict(rows, "leak")) out.push_back(*r);
  return out;
}

bool is_judged_address(const std::string& address) {
  // Names under .local are mDNS names that stand in for an address, so they give nothing to
  // compare.
  if (address.empty() || (address.size() >= 6 && address.ends_with(".local"))) return false;
  return !is_local_address(address);
}

SectionJudgement judge_ip_section(const json::Value& claims, const json::Value* real, const json::Value* expected,
                                  const DetailsCache& cache) {
  SectionJudgement out;
  const json::Value* ips = claims.get("ips");
  if (ips != nullptr && ips->is_array()) {
    for (const json::Value& element : ips->as_array()) {
      std::string ip = text_of(&element, "ip");
      json::Value observed = observed_of(cache, ip);
      out.rows.push_back(row(text_of(&element, "service"), ip, format_ip_location(&observed),
                             classify_exit_match(observed, real, expected)));
    }
  }
  // The fallback makes a page that reached no service undecided, not ok.
  out.verdict = worst_verdict(out.rows, "unknown");
  json::Array leaks = leak_rows_of(out.rows);
  if (!leaks.empty()) {
    std::vector<std::string> names;
    for (const json::Value& r : leaks) names.push_back(row_text(r, "name"));
    // Names each leaking service, but shows the address and place of the first one only.
    out.summary = fmt::format("{} 看到的是你的真实网络 {}（{}）。", join(names, "、"), row_text(leaks[0], "ip"),
                              row_text(leaks[0], "where"));
    out.fix = "让浏览器只使用 Tarvel 或代理软件的端口，并检查代理规则是否把这些网站设为直连。";
  } else if (out.rows.empty()) {
    // Chosen before the verdict is looked at: having no rows also gives unknown, but for another
    // reason.
    out.summary = "浏览器无法访问 IP 查询服务，未能判断。";
  } else if (out.verdict == "ok") {
    out.summary = "网站看到的出口与预期一致。";
  } else if (out.verdict == "unknown") {
    out.summary = "已取得网站看到的 IP，缺少可用于比对的出口信息。";
  } else {
    out.summary = "部分网站看到的出口与预期不同，可能被代理规则分到了其他节点。";
  }
  return out;
}

SectionJudgement judge_ipv6_section(const json::Value& claims, const json::Value* real, const json::Value* expected,
                                    const DetailsCache& cache, const std::optional<std::string>& route_ipv6) {
  SectionJudgement out;
  const json::Value* claimed = claims.get("ipv6");
  json::Value s6 = present_truthy(claimed) ? *claimed : json::Value(json::Object{});
  if (s6.is_object() && present_truthy(s6.get("ip"))) {
    std::string ip = text_of(&s6, "ip");
    json::Value observed = observed_of(cache, ip);
    Judgement judged = classify_exit_match(observed, real, expected);
    // No value means there is no route result to compare, an empty text that the route gave no
    // address, and other text is the route's address. A leak stands whatever the route shows.
    // Otherwise the same address is ok and a different one is a warn, even if it was ok before.
    // With an empty text, ok stays and the rest becomes unknown.
    if (route_ipv6) {
      if (judged.verdict == "leak") {
      } else if (*route_ipv6 == ip) {
        judged = {"ok", "链路 IPv6 出口"};
      } else if (!route_ipv6->empty()) {
        judged = {"warn", "与链路 IPv6 出口不同"};
      } else if (judged.verdict != "ok") {
        judged = {"unknown", "未取得链路 IPv6 对照"};
      }
    }
    std::string name = text_of(&s6, "service");
    // When the page names no service, the row carries the host of the first echo service.
    if (name.empty()) name = sys::check_host("echo_v6_a");
    std::string where = format_ip_location(&observed);
    out.rows.push_back(row(name, ip, where, judged));
    out.verdict = judged.verdict;
    if (judged.verdict == "leak") {
      out.summary = fmt::format("浏览器经 IPv6 访问外网，暴露 {}（{}）。", ip, where);
      out.fix = "在系统或路由器中关闭 IPv6，或使用会接管 IPv6 的代理方式（如应用接管）。";
    } else if (judged.label == "链路 IPv6 出口") {
      // This label is set only where `route_ipv6` has a value, so the dereference holds. The label
      // text must stay the same in both places.
      out.summary = fmt::format("浏览器和链路端口测得相同的 IPv6 出口 {}。", *route_ipv6);
    } else if (judged.verdict == "ok") {
      out.summary = "浏览器经 IPv6 访问外网，出口与预期一致。";
    } else if (judged.verdict == "unknown") {
      out.summary = fmt::format("浏览器测得 {}，未取得链路的 IPv6 对照地址。", ip);
    } else if (route_ipv6 && !route_ipv6->empty()) {
      out.summary = fmt::format("浏览器测得 {}，链路端口测得 {}。", ip, *route_ipv6);
    } else {
      out.summary = fmt::format("浏览器经 IPv6 访问外网，出口 {} 与预期不同。", ip);
    }
    return out;
  }
  // Having no address proves nothing about a leak, so the section is skipped and not ok. The
  // reasons for the page's failed attempts are added one sentence each.
  out.verdict = "skipped";
  out.summary = "未测到 IPv6 地址，已跳过此项。当前网络可能不支持 IPv6，或检测站暂时不可达，无法判定是否泄漏。";
  const json::Value* attempts = s6.get("attempts");
  if (attempts != nullptr && attempts->is_array()) {
    static const std::pair<const char*, const char*> kReasons[] = {
        {"http", "检测站返回 HTTP 错误"}, {"timeout", "请求超时"}, {"address", "响应中没有有效 IPv6 地址"}, {"network", "网络请求失败"}};
    for (const json::Value& attempt : attempts->as_array()) {
      const json::Value* reason = attempt.get("reason");
      // A missing or non-text reason adds nothing, and neither does a word that is not in the
      // table.
      if (reason == nullptr || !reason->is_string()) continue;
      for (const auto& [word, text] : kReasons) {
        if (reason->as_string() == word) out.summary += fmt::format(" {}：{}。", text_of(&attempt, "service"), text);
      }
    }
  }
  return out;
}

SectionJudgement judge_webrtc_section(const json::Value& claims, const json::Value* real, const json::Value* expected,
                                      const DetailsCache& cache) {
  SectionJudgement out;
  const json::Value* claimed = claims.get("webrtc");
  json::Value w = present_truthy(claimed) ? *claimed : json::Value(json::Object{});
  const json::Value* candidates = w.get("candidates");
  if (candidates != nullptr && candidates->is_array()) {
    for (const json::Value& candidate : candidates->as_array()) {
      std::string address = text_of(&candidate, "address");
      std::string type = text_of(&candidate, "type");
      // An mDNS name reveals no address, so it makes no row and cannot raise the verdict.
      if (address.empty() || address.ends_with(".local")) continue;
      if (is_local_address(address)) {
        // A local address is a warn without any comparison with the exits. The label is searched
        // for again below to choose the summary.
        out.rows.push_back(row("WebRTC " + (type.empty() ? std::string("host") : type), address, "局域网地址", {"warn", "局域网 IP"}));
        continue;
      }
      json::Value observed = observed_of(cache, address);
      // A candidate without a type is shown as srflx here and as host in the local case, the usual
      // kinds for such addresses.
      out.rows.push_back(row("WebRTC " + (type.empty() ? std::string("srflx") : type), address, format_ip_location(&observed),
                             classify_exit_match(observed, real, expected)));
    }
  }
  // Only a `supported` field that is present and falsy skips the section; a missing one counts as
  // support. Rows already built are dropped.
  if (w.is_object() && w.get("supported") != nullptr && !w.get("supported")->truthy()) {
    out.rows.clear();
    out.verdict = "skipped";
    out.summary = "浏览器未提供 WebRTC，已跳过候选地址检测。";
    return out;
  }
  // With ok as the fallback, a finished collection without candidates is a good result; the step
  // below withdraws it when the collection did not finish.
  std::string v = worst_verdict(out.rows, "ok");
  bool complete = w.is_object() && present_truthy(w.get("complete"));
  // Unfinished collection weakens only ok and unknown, since further candidates might have changed
  // them. A leak or a warn has already been seen and stands. A truthy `timed_out` takes precedence
  // over a missing `complete`.
  if (v == "ok" || v == "unknown") {
    if (!w.is_object()) {
      v = "unknown";
    } else if (present_truthy(w.get("timed_out"))) {
      v = "timeout";
    } else if (!complete) {
      v = "unknown";
    }
  }
  out.verdict = v;
  json::Array leaks = leak_rows_of(out.rows);
  auto warns = rows_with_verdict(out.rows, "warn");
  // Also true when there are no warn rows, but it is read only if `v` is warn, and then at least
  // one exists.
  bool only_local = std::all_of(warns.begin(), warns.end(), [](const json::Value* r) { return row_text(*r, "label") == "局域网 IP"; });
  if (!leaks.empty()) {
    out.summary = fmt::format("网页可通过 WebRTC 取得你的真实 IP {}（{}）。", row_text(leaks[0], "ip"), row_text(leaks[0], "where"));
  } else if (v == "warn" && only_local) {
    out.summary = "网页可通过 WebRTC 取得局域网 IP，可用于识别设备。";
  } else if (v == "warn") {
    out.summary = "WebRTC 暴露的地址与预期出口不同。";
  } else if (v == "timeout") {
    out.summary = "候选地址收集超时，请重新检测。";
  } else if (v == "unknown" && complete) {
    // Since collection was complete, unknown can only have come from the rows, which lacked an
    // exit to compare with.
    out.summary = "已取得候选 IP，缺少可用于比对的出口信息。";
  } else if (v == "unknown") {
    out.summary = "候选地址收集结果不完整，无法判断是否泄漏。";
  } else if (!out.rows.empty()) {
    out.summary = "WebRTC 只暴露了预期出口。";
  } else {
    out.summary = "收集完成，浏览器没有向网页提供 IP 地址。";
  }
  return out;
}

std::pair<std::string, std::string> resolver_places(const json::Array& rows, const json::Array& records) {
  json::Array matching = records_for_rows(rows, records);
  std::vector<std::string> countries;
  for (const json::Value& record : matching) {
    if (!present_truthy(record.get("country"))) continue;
    std::string name = country_name(text_of(&record, "country"));
    // Duplicates are dropped by displayed name, so two codes that share a name appear once.
    // Countries are all listed, whereas organisations stop at two.
    if (std::find(countries.begin(), countries.end(), name) == countries.end()) countries.push_back(name);
  }
  return {join(countries, "、"), first_two(distinct_orgs(matching))};
}

std::string resolver_categories_text(const json::Array& rows, const json::Array& records) {
  std::vector<std::string> pieces;
  // These must equal the labels judge_resolver gives to ok rows when the real network is unknown.
  // Two public resolvers of A and B and one in the exit's country give "公共 DNS 2 个（A、B）、出口所在地区 1
  // 个".
  for (const char* label : {"公共 DNS", "出口同一网络", "出口所在地区"}) {
    json::Array matching;
    for (const json::Value& r : rows) {
      if (row_text(r, "verdict") == "ok" && row_text(r, "label") == label) matching.push_back(r);
    }
    if (matching.empty()) continue;
    std::string detail;
    if (std::string_view(label) == "公共 DNS") {
      auto orgs = distinct_orgs(records_for_rows(matching, records));
      if (!orgs.empty()) detail = "（" + first_two(orgs) + "）";
    }
    pieces.push_back(fmt::format("{} {} 个{}", label, matching.size(), detail));
  }
  return join(pieces, "、");
}

SectionJudgement judge_dns_section(const json::Array& records, const json::Value* real, const json::Value* expected,
                                   const std::string& dns_error) {
  SectionJudgement out;
  bool real_known = present_truthy(real);
  for (const json::Value& record : records) {
    const json::Value* record_ptr = &record;
    out.rows.push_back(row("DNS 服务器", text_of(record_ptr, "ip"), format_ip_location(record_ptr),
                           judge_resolver(record, real, expected, real_known)));
  }
  if (out.rows.empty()) {
    // Returns before the end of the function, so `groups` and `attribution_only` keep their
    // initial values.
    out.verdict = "unknown";
    out.summary = dns_error.empty() ? std::string("没有捕获到浏览器的 DNS 查询，请重新检测。") : "未能完成 DNS 检测：" + dns_error;
    return out;
  }
  auto collect = [&](std::string_view verdict) {
    json::Array picked;
    for (const json::Value* r : rows_with_verdict(out.rows, verdict)) picked.push_back(*r);
    return picked;
  };
  json::Array leaks = leak_rows_of(out.rows), warns = collect("warn"), unknowns = collect("unknown");
  std::optional<std::string> exit_place;
  if (expected != nullptr && expected->is_object() && present_truthy(expected->get("country"))) {
    exit_place = country_name(text_of(expected, "country"));
  }
  std::size_t n = out.rows.size();
  // The branches run from leak over warn and unknown to ok, so a single leaking row decides the
  // section however many others are ok.
  if (!leaks.empty()) {
    auto [countries, orgs] = resolver_places(leaks, records);
    out.verdict = "leak";
    if (!real_known) {
      // Without the real network, a leak can only come from the CN rule in judge_resolver, hence
      // the default name for the place and the wording as a risk.
      out.summary = fmt::format("{} 个 DNS 服务器位于{}（{}），出口却在{}。存在 DNS 泄漏风险，归属信息无法确认实际请求路径。",
                                leaks.size(), countries.empty() ? std::string("国内网络") : countries, orgs,
                                exit_place.value_or("境外"));
    } else {
      out.summary = fmt::format("{} 个 DNS 服务器位于{}（{}），与你的真实网络一致：你访问的域名会经它们解析，网站也可据此判断你的真实地区和运营商。",
                                leaks.size(), countries.empty() ? std::string("你的真实网络") : countries, orgs);
    }
    out.fix = "让代理软件经代理解析境外域名：Clash 类软件可启用 fake-ip，并去掉 DNS 设置里的运营商 / 本地 DNS；浏览器的安全 DNS 也可指定境外服务器。";
  } else if (!warns.empty()) {
    // judge_resolver gives warn only while the real network is unknown, so this branch needs no
    // second wording.
    auto [countries, orgs] = resolver_places(warns, records);
    out.verdict = "warn";
    out.summary = fmt::format("{} 个 DNS 服务器位于{}（{}），不在出口所在地区{}，也不是公共 DNS。它们不指向国内网络，但网站比对 DNS 时可能发现解析地区与出口不一致。",
                              warns.size(), countries.empty() ? std::string("其他地区") : countries, orgs,
                              exit_place ? "（" + *exit_place + "）" : std::string());
    // The verdict warn hides undecided rows, so they are counted in the text.
    if (!unknowns.empty()) out.summary += fmt::format("另有 {} 个缺少网络归属，仍待核实。", unknowns.size());
    out.fix = "这类服务器多来自出口服务器自身的 DNS 设置。可请节点服务商改用出口所在地区的 DNS，或换用其他节点。";
  } else if (!unknowns.empty()) {
    out.verdict = "unknown";
    std::string middle;
    // Leaks and warns are ruled out by now, so rows that are not unknown are ok: 5 servers with 2
    // unknown leave 3.
    if (unknowns.size() < n) {
      // The format text is picked at run time and cannot be checked while compiling, which is why
      // fmt::runtime wraps it.
      middle = fmt::format(fmt::runtime(real_known ? "其中 {} 个未发现泄漏，" : "其中 {} 个归属符合预期，"), n - unknowns.size());
    }
    out.summary = fmt::format("已捕获 {} 个 DNS 服务器。{}{} 个因缺少网络归属或出口对照，仍待核实。", n, middle, unknowns.size());
  } else if (!real_known) {
    out.verdict = "ok";
    // All rows are ok under the rules for an unknown real network, whose three ok labels are the
    // ones counted here, so the inserted list is not empty.
    out.summary = fmt::format("本次检测到 {} 个 DNS 服务器，{}。归属符合预期，实际请求路径未核验。", n,
                              resolver_categories_text(out.rows, records));
  } else {
    out.verdict = "ok";
    out.summary = fmt::format("本次检测到 {} 个 DNS 服务器，未发现 DNS 泄漏。", n);
  }
  out.groups = dns_groups(out.rows);
  // Marks a verdict that rests on who the resolvers belong to, with no real network to compare
  // against.
  out.attribution_only = !real_known;
  return out;
}

}  // namespace tarvel::checks
