/*
 * Turns user rules, program bindings, nodes and the service catalog into the text rules of a proxy
 * core. matcher checks a value and writes it as a condition, Target resolves a route name, and
 * Scoped joins the two, limited to one inbound if one is given. The larger builders string such
 * lines together, and their order carries meaning: an earlier line gets the traffic first, so
 * special cases precede catch-alls. A bad user rule or binding ends the call with an Error instead
 * of a partial list. Calls share only tables and patterns that are built once and then read.
 */
#include "coreconfig/rules.h"

#include "coreconfig/program_path.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text/idna.h"
#include "common/text/ip_address.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "tarvel/build_values.h"

namespace coreconfig {

namespace txt = tarvel::text;

namespace {

constexpr std::string_view kDomainInput = "请填写域名，不要包含 https://、路径或通配符。";
constexpr std::string_view kDomainInvalid = "域名格式无效。";
constexpr std::string_view kAddressInvalid = "请填写有效的 IP 地址或网段，例如 203.0.113.0/24。";
constexpr std::string_view kWildcardInvalid = "请填写带 * 的域名，例如 *.example.com。";
constexpr std::string_view kKindUnsupported = "仅支持精确域名、域名后缀、域名通配和 IP 网段规则。";
constexpr std::string_view kRouteMissing = "分流规则引用的链路不存在：";
constexpr std::string_view kBindingRoute = "应用绑定必须关联一条静态 IP 链路。";
#ifdef _WIN32
constexpr std::string_view kBindingProcess = "请填写有效的 .exe 名称或完整路径，路径不能包含逗号。";
constexpr std::string_view kBindingForm = "请为路径规则填写完整 .exe 路径，或仅填写进程名称。";
#else
// Linux programs are named without an extension.
constexpr std::string_view kBindingProcess = "请填写有效的程序名称或完整路径，路径不能包含逗号。";
constexpr std::string_view kBindingForm = "请为路径规则填写完整的程序路径，或仅填写进程名称。";
#endif
constexpr std::string_view kBindingDuplicate = "这个应用已经绑定了链路。";
constexpr std::string_view kCatalogIncomplete = "服务域名资源不完整";
// Keeps the core from looking up a domain's address just to test an address rule. On an unscoped
// line it has to come after the target, which Scoped takes care of.
constexpr std::string_view kNoResolve = ",no-resolve";

Error failure(std::string_view message) { return Error{std::string(message)}; }

// Takes a single letter or digit, or a run that begins and ends with one: "a" and "a-b.com" pass,
// "-a" and "a." fail. Dots inside are not counted, so matcher looks for ".." itself. Input must be
// lower-cased first.
const txt::Regex& domainPattern() {
  static const txt::Regex& r = *new txt::Regex(txt::Regex::must("^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$"));
  return r;
}

// Asks for at least two labels with no empty one, so "*.com" passes while "*" and "*..com" fail.
// Letters outside ASCII fail too.
const txt::Regex& wildcardPattern() {
  static const txt::Regex& r = *new txt::Regex(txt::Regex::must("^[a-z0-9*-]+(?:[.][a-z0-9*-]+)+$"));
  return r;
}

// The search goes on behind each hit, so inserted text is not searched again. "from" must not be
// empty: an empty text is found at every position without moving on, and the loop would not end.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Each member must bring its own parentheses: "(DOMAIN,a)" and "(DOMAIN,b)" become
// "OR,((DOMAIN,a),(DOMAIN,b))". An empty list would give "OR,()", so callers return early when
// they have nothing to join.
std::string joinCondition(const std::vector<std::string>& members) {
  std::string out = "OR,(";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += members[i];
  }
  out += ')';
  return out;
}

// ---- catalog reading ----

Service decodeService(Decoder& d, const Value& v, std::string_view where) {
  Service s;
  // The index passed to the callback is the field's place in this list, so the list and the switch
  // have to change together.
  d.fields(v, where, "Service", {"id", "domains", "exact", "login", "account", "shared"},
           [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0: d.text(m, s.ID, "Service.id"); break;
               case 1: d.textList(m, s.Domains, "Service.domains"); break;
               case 2: d.textList(m, s.Exact, "Service.exact"); break;
               case 3: d.textList(m, s.Login, "Service.login"); break;
               case 4: d.textList(m, s.Account, "Service.account"); break;
               case 5: d.textList(m, s.Shared, "Service.shared"); break;
             }
           });
  return s;
}

}  // namespace

// Joins one condition and one target into a line. An empty inbound means that the rule holds for
// traffic from everywhere.
std::string Scoped(std::string_view condition, std::string_view target, std::string_view inbound) {
  std::string out;
  if (!inbound.empty()) {
    out.append("AND,((IN-NAME,").append(inbound).append("),(").append(condition).append(")),").append(target);
  } else if (condition.size() > 10 && condition.ends_with(kNoResolve)) {
    out.append(condition.substr(0, condition.size() - kNoResolve.size())).append(",").append(target).append(kNoResolve);
  } else {
    out.append(condition).append(",").append(target);
  }
  return out;
}

// Keeps local names and the loopback, private and link-local networks off the proxy. Callers place
// these twelve lines ahead of their catch-all, which would otherwise take local traffic as well.
std::vector<std::string> localRules(std::string_view inbound) {
  static constexpr std::string_view kLocal[] = {
      "DOMAIN-SUFFIX,localhost",
      "DOMAIN-SUFFIX,local",
      "DOMAIN-SUFFIX,lan",
      "DOMAIN-SUFFIX,home.arpa",
      "IP-CIDR,127.0.0.0/8,no-resolve",
      "IP-CIDR,10.0.0.0/8,no-resolve",
      "IP-CIDR,172.16.0.0/12,no-resolve",
      "IP-CIDR,192.168.0.0/16,no-resolve",
      "IP-CIDR,169.254.0.0/16,no-resolve",
      "IP-CIDR6,::1/128,no-resolve",
      "IP-CIDR6,fc00::/7,no-resolve",
      "IP-CIDR6,fe80::/10,no-resolve",
  };
  std::vector<std::string> out;
  for (std::string_view c : kLocal) out.push_back(Scoped(c, "DIRECT", inbound));
  return out;
}

// Quotes the regex characters, then turns each quoted star into "[^.]*", so a star stays within
// one label and may match nothing. "*.a-b.com" becomes "^[^.]*\.a\-b\.com$", which takes
// "x.a-b.com" but not "x.y.a-b.com".
std::string wildcardCondition(std::string_view pattern) {
  std::string quoted;
  for (char c : pattern) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string result = replaceAll(replaceAll(quoted, "-", "\\-"), "\\*", "[^.]*");
  return "DOMAIN-REGEX,^" + result + "$";
}

// Checks one user value and returns it in the core's form, or an Error with a text for the user.
// Spaces around the value are dropped for every kind.
Result<std::string> matcher(std::string_view kind, std::string_view rawValue) {
  std::string_view value = txt::trim_space(rawValue);
  if (kind == "DOMAIN" || kind == "DOMAIN-SUFFIX") {
    while (!value.empty() && value.front() == '.') value.remove_prefix(1);
    // Leading dots are already gone, so ".example.com" counts as "example.com". A name in another
    // script is turned into its "xn--" form here, which is why the ASCII pattern can judge the
    // result.
    auto ascii = txt::uts46_to_ascii(value);
    if (!ascii) return std::unexpected(failure(txt::is_ascii(value) ? kDomainInput : kDomainInvalid));
    std::string lowered = txt::ascii_lower(*ascii);
    if (!domainPattern().full_match(lowered) || lowered.find("..") != std::string::npos) {
      return std::unexpected(failure(kDomainInput));
    }
    return std::string(kind) + "," + lowered;
  }
  if (kind == "IP-CIDR") {
    auto prefix = txt::parse_ip_prefix(value);
    if (!prefix) {
      // A "/" could only sit in a zone here; taking "fe80::1%eth0/64" as a single address
      // would silently narrow the user's prefix, so such text is refused.
      auto address = value.find('/') == std::string_view::npos ? txt::parse_ip_address(value) : std::nullopt;
      if (!address) return std::unexpected(failure(kAddressInvalid));
      address->zone.clear();
      int bits = address->bit_length();
      prefix = txt::IpPrefix{std::move(*address), bits};
    }
    txt::IpPrefix network = prefix->masked();
    std::string out = network.address.v6 ? "IP-CIDR6," : "IP-CIDR,";
    out += network.to_string();
    out += kNoResolve;
    return out;
  }
  if (kind == "DOMAIN-WILDCARD") {
    std::string lowered = txt::to_lower(value);
    // A value without a star is refused rather than taken as an exact domain.
    if (lowered.find('*') == std::string::npos || !wildcardPattern().full_match(lowered)) {
      return std::unexpected(failure(kWildcardInvalid));
    }
    return wildcardCondition(lowered);
  }
  return std::unexpected(failure(kKindUnsupported));
}

// The two built-in names are tested before the map, so a route called "DIRECT" could not be
// reached from here.
Result<std::string> Target(std::string_view name, const Targets& targets) {
  if (name == "DIRECT" || name == "REJECT") return std::string(name);
  auto it = targets.find(name);
  if (it == targets.end()) return std::unexpected(Error{std::string(kRouteMissing) + std::string(name)});
  return it->second;
}

// Keeps the user's order and stops at the first rule with a bad value or an unknown target,
// dropping the lines made so far.
Result<std::vector<std::string>> UserRules(const std::vector<Rule>& rules, const Targets& targets,
                                           std::string_view inbound, bool stripNoResolve) {
  std::vector<std::string> out;
  for (const Rule& rule : rules) {
    auto condition = matcher(rule.Kind, rule.Value);
    if (!condition) return std::unexpected(condition.error());
    if (stripNoResolve && condition->ends_with(kNoResolve)) condition->resize(condition->size() - kNoResolve.size());
    auto target = Target(rule.Target, targets);
    if (!target) return std::unexpected(target.error());
    out.push_back(Scoped(*condition, *target, inbound));
    // The REJECT twin holds back traffic that the route's own line does not take; without it that
    // traffic would go on to later, wider rules. DIRECT and REJECT need no twin.
    if (*target != "DIRECT" && *target != "REJECT") out.push_back(Scoped(*condition, "REJECT", inbound));
  }
  return out;
}

Result<std::vector<std::string>> BindingRules(const std::vector<Binding>& bindings, const Targets& targets) {
  std::vector<const Binding*> ordered;
  for (const Binding& b : bindings) ordered.push_back(&b);
  // Path bindings go first, each group in the user's order, so a program bound by its path follows
  // that binding even if its file name is bound to another route.
  std::stable_partition(ordered.begin(), ordered.end(), [](const Binding* b) { return b->Kind == "path"; });
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const Binding* b : ordered) {
    // The lookup goes to the map and not through Target, so a binding needs a real route and
    // "DIRECT" is refused unless the map holds it.
    auto route = targets.find(b->Route);
    if (route == targets.end()) return std::unexpected(failure(kBindingRoute));
    const std::string& process = b->Process;
    std::string lowered = txt::to_lower(process);
    bool validKind = b->Kind == "path" || b->Kind == "name";
    // A comma in the name would split the rule line into extra fields, so it is refused along with
    // unknown kinds and names that are no program here.
    if (!validKind || !Clean(process, 1024) || process.find(',') != std::string::npos ||
        !programFileName(lowered)) {
      return std::unexpected(failure(kBindingProcess));
    }
    bool formOk = b->Kind == "path" ? absoluteProgramPath(process) : bareProgramName(process);
    if (!formOk) return std::unexpected(failure(kBindingForm));
    // The key joins kind and lower-cased text, so "Tool" and "tool" bound by name clash, while a
    // name and a path for the same program may stand side by side.
    if (!seen.insert(b->Kind + ":" + lowered).second) return std::unexpected(failure(kBindingDuplicate));
    std::string condition = (b->Kind == "path" ? "PROCESS-PATH," : "PROCESS-NAME,") + process;
    // The UDP line has to come first: it refuses the program's UDP, and what is left goes to the
    // route by the line below.
    out.push_back("AND,((" + condition + "),(NETWORK,UDP)),REJECT");
    out.push_back(condition + "," + route->second);
  }
  return out;
}

// ---- catalog ----

const std::vector<ProgramGroup>& programGroups() {
  // Never destroyed: threads still running at exit may read it.
  static const std::vector<ProgramGroup>& groups = *new std::vector<ProgramGroup>{
      {"claude", "claude", {"Claude.exe", "ClaudeSetup.exe", "Claude Setup.exe", "claude"},
       R"((?i)[/\\](claude|claude-code|claude-3p)[/\\])"},
      {"openai", "gpt",
       {"ChatGPT.exe", "ChatGPT", "Codex.exe", "codex", "openai.exe", "openai", "gptcli.exe", "gptcli", "gpt-cli.exe",
        "gpt-cli"},
       ""},
      {"antigravity", "google", {"Antigravity.exe", "Antigravity IDE.exe", "Antigravity", "agy.exe", "agy"},
       R"((?i)[/\\]antigravity( ide)?[/\\])"},
  };
  return groups;
}

Result<Catalog> parseCatalog(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return std::unexpected(v.error());
  Decoder d;
  Catalog c;
  // As in decodeService, the position in this list picks the case, so a new field goes to the end
  // or the cases are renumbered.
  d.fields(*v, "Catalog", "Catalog", {"categories", "gemini_support", "ai", "mail", "mail_image_hosts"},
           [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0:
                 d.list(m, c.Categories, "Catalog.categories", [&](const Value& e, CatalogCategory& out) {
                   d.fields(e, "Catalog.categories", "Category", {"id"},
                            [&](std::size_t, const Value& id) { d.text(id, out.ID, "Category.id"); });
                 });
                 break;
               case 1: d.textList(m, c.GeminiSupport, "Catalog.gemini_support"); break;
               case 2:
                 d.list(m, c.AI, "Catalog.ai", [&](const Value& e, Service& out) { out = decodeService(d, e, "Catalog.ai"); });
                 break;
               case 3:
                 d.list(m, c.Mail, "Catalog.mail",
                        [&](const Value& e, Service& out) { out = decodeService(d, e, "Catalog.mail"); });
                 break;
               case 4: d.textList(m, c.MailImageHosts, "Catalog.mail_image_hosts"); break;
             }
           });
  // The decoder keeps a failure from any nested field, so one check after the whole walk is
  // enough. No half-filled catalog is returned.
  if (!d.ok()) return std::unexpected(d.error());
  // A catalog this short is refused outright, because services missing from it would simply be
  // absent from the conditions built later.
  if (c.AI.size() < 3 || c.Mail.empty()) return std::unexpected(failure(kCatalogIncomplete));
  return c;
}

Result<Catalog> LoadCatalog() { return parseCatalog(catalogText()); }

// Builds one OR condition from the domains, hosts, program names and program paths of the services
// whose category is not disabled. With domainsOnly the two program parts are left out. The result
// is empty when no domain or host remains, and callers treat that as no rule.
std::string Catalog::accountMatch(const std::vector<std::string>& disabled, bool domainsOnly) const {
  auto off = [&](std::string_view category) { return contains(disabled, category); };
  std::vector<std::string> suffixes, exact, processes, paths;
  std::vector<std::string> login;
  const auto& groups = programGroups();
  for (const Service& s : AI) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ProgramGroup& g) { return g.group == s.ID; });
    // The group ties a service to its category and programs through the service's id. A service
    // without a group adds nothing.
    if (group == groups.end()) continue;
    // Taken before the category test on purpose of order: these login domains belong to
    // "auxiliary" too, so they must be known even when the service's own category is off.
    if (s.ID == "antigravity") login = s.Login;
    if (off(group->category)) continue;
    append(suffixes, s.Domains);
    append(suffixes, s.Account);
    append(suffixes, s.Login);
    append(exact, s.Exact);
    for (std::string_view name : group->names) processes.emplace_back(name);
    if (!group->pathPattern.empty()) paths.emplace_back(group->pathPattern);
  }
  if (!off("mail")) {
    for (const Service& m : Mail) {
      append(suffixes, m.Domains);
      append(exact, m.Exact);
    }
  }
  if (!off("auxiliary")) {
    append(suffixes, login);
    exact.emplace_back(tarvel::build_values::variations_host);
    append(exact, GeminiSupport);
  }
  if (suffixes.empty() && exact.empty()) return "";
  if (domainsOnly) {
    processes.clear();
    paths.clear();
  }
  std::vector<std::string> members;
  std::set<std::string> built;
  auto add = [&](std::string_view kind, const std::vector<std::string>& values) {
    for (const std::string& v : values) {
      // Members are compared with their kind, so a value listed twice under one kind appears once,
      // at its first place, while the same text as DOMAIN and DOMAIN-SUFFIX stays twice.
      std::string member = fmt::format("({},{})", kind, v);
      if (built.insert(member).second) members.push_back(std::move(member));
    }
  };
  add("DOMAIN-SUFFIX", suffixes);
  add("DOMAIN", exact);
  add("PROCESS-NAME", processes);
  add("PROCESS-PATH-REGEX", paths);
  return joinCondition(members);
}

std::string Catalog::AccountMatch(const std::vector<std::string>& disabled) const {
  return accountMatch(disabled, false);
}

// Selects Claude by naming the other categories as disabled. A program group with a new category
// must be added here and in ClaudeDomainMatch, or its domains would count as Claude's.
std::string Catalog::ClaudeMatch() const { return accountMatch({"gpt", "google", "mail", "auxiliary"}, false); }

std::string Catalog::ClaudeDomainMatch() const { return accountMatch({"gpt", "google", "mail", "auxiliary"}, true); }

// Collects the account and shared domains of the mail providers, without the providers' own
// domains, which accountMatch already covers. The image hosts follow as exact names.
std::string Catalog::MailMatch() const {
  std::set<std::string> met;
  std::vector<std::string> members;
  for (const Service& provider : Mail) {
    for (const auto* list : {&provider.Domains, &provider.Account, &provider.Shared}) {
      for (const std::string& value : *list) {
        // A value is marked as met before the next test, so one that an earlier provider lists as
        // its own domain is not added when a later provider shares it.
        if (!met.insert(value).second) continue;
        if (list == &provider.Domains || contains(provider.Domains, value)) continue;
        // A value with a star can't be a suffix rule, so it takes the regex form that wildcard
        // rules use.
        if (value.find('*') != std::string::npos) {
          members.push_back(fmt::format("({})", wildcardCondition(value)));
        } else {
          members.push_back("(DOMAIN-SUFFIX," + value + ")");
        }
      }
    }
  }
  for (const std::string& host : MailImageHosts) members.push_back("(DOMAIN," + host + ")");
  if (members.empty()) return "";
  return joinCondition(members);
}

// Lists the program names of the enabled groups in byte order. On Windows the names without ".exe"
// are left out; on Linux the whole list stays.
std::vector<std::string> AccountExecutables(const std::vector<std::string>& disabled) {
  std::vector<std::string> names;
  for (const ProgramGroup& g : programGroups()) {
    if (contains(disabled, g.category)) continue;
    for (std::string_view name : g.names) {
      if (platformProgramName(name)) names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- guard, account and mail rules ----

Result<ClaudeConditions> ClaudeAssignments(const std::vector<Rule>& rules) {
  std::vector<std::string> assigned, refused;
  for (const Rule& rule : rules) {
    // Address rules are passed over, since the results are used as domain conditions. The prefix
    // test lets in DOMAIN, DOMAIN-SUFFIX and DOMAIN-WILDCARD.
    if (rule.Category != "claude" || !rule.Kind.starts_with("DOMAIN")) continue;
    auto condition = matcher(rule.Kind, rule.Value);
    if (!condition) return std::unexpected(condition.error());
    (rule.Target == "REJECT" ? refused : assigned).push_back(std::move(*condition));
  }
  // Works on bare conditions and adds the parentheses that joinCondition expects to be there:
  // "DOMAIN,a" and "DOMAIN,b" give "OR,((DOMAIN,a),(DOMAIN,b))". An empty list gives empty text,
  // which the rule builders read as no rule.
  auto join = [](const std::vector<std::string>& list) -> std::string {
    if (list.empty()) return "";
    std::string out = "OR,((";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += "),(";
      out += list[i];
    }
    return out + "))";
  };
  return ClaudeConditions{join(assigned), join(refused)};
}

// Keeps matching traffic on the one Claude route. With no such route everything that matches goes
// to the fence; otherwise the other routes' inbounds are fenced first, and the rest is led to the
// guard.
std::vector<std::string> claudeFence(std::string_view condition, std::string_view claudeRoute,
                                     const std::vector<Route>& routes) {
  constexpr std::string_view kFence = "tarvel-claude-domain-fence";
  std::vector<std::string> out;
  if (condition.empty()) return out;
  std::string c(condition);
  if (claudeRoute.empty()) {
    out.push_back(c + "," + std::string(kFence));
    return out;
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].Name == claudeRoute) continue;
    // The inbound's number is the route's place in the list plus one, so the list must be in the
    // order that numbered the inbounds. With routes A, B, C and Claude on B, tarvel-1 and tarvel-3
    // are fenced.
    out.push_back(Scoped(condition, kFence, "tarvel-" + std::to_string(i + 1)));
  }
  // UDP is fenced before the guard line can take it, and the fence stands once more behind the
  // guard for what that line passes over.
  out.push_back("AND,((" + c + "),(NETWORK,UDP))," + std::string(kFence));
  out.push_back(c + ",tarvel-claude-guard");
  out.push_back(c + "," + std::string(kFence));
  return out;
}

// The domain lines come first, then the same set for the verdict condition. An empty domain
// condition leaves just the verdict lines.
std::vector<std::string> ClaudeDomainRules(std::string_view condition, std::string_view claudeRoute,
                                           const std::vector<Route>& routes) {
  std::vector<std::string> out = claudeFence(condition, claudeRoute, routes);
  for (std::string& line : claudeFence("TARVEL-VERDICT,claude", claudeRoute, routes)) out.push_back(std::move(line));
  return out;
}

// Refuses UDP before the target line, as BindingRules does for programs. An empty condition gives
// no lines, because a line without one would be malformed.
std::vector<std::string> AccountRules(std::string_view condition, std::string_view target) {
  if (condition.empty()) return {};
  std::string c(condition);
  return {"AND,((" + c + "),(NETWORK,UDP)),REJECT", c + "," + std::string(target)};
}

std::vector<std::string> ProtectedMailRules(std::string_view target, std::string_view claudeTarget) {
  std::string t(target);
  // Without a usable exit the traffic is refused, so neither verdict can end in a direct
  // connection through this target.
  if (t.empty() || t == "DIRECT" || t == "PASS") t = "REJECT";
  std::vector<std::string> out;
  for (std::string_view verdict : {"claude", "mail"}) {
    std::string prefix = "TARVEL-VERDICT," + std::string(verdict) + ",";
    // With target X and claudeTarget G the lines are claude to G, claude to X, claude to REJECT,
    // mail to X, mail to REJECT. With DIRECT and no claudeTarget there are two, both REJECT.
    if (verdict == "claude" && !claudeTarget.empty()) out.push_back(prefix + std::string(claudeTarget));
    out.push_back(prefix + t);
    if (t != "REJECT") out.push_back(prefix + "REJECT");
  }
  return out;
}

std::vector<std::string> GuardLocalRules() { return localRules(""); }

// ---- route and smart-routing rules ----

const std::vector<RuleProvider>& ruleSetBehaviors() {
  static const std::vector<RuleProvider>& providers = *new std::vector<RuleProvider>{
      {"geosite-cn", "domain"}, {"geosite-google", "domain"}, {"geoip-cn", "ipcidr"}};
  return providers;
}

// Sorts out which user rules apply. Categories from the catalog and from the settings both count
// as known, and only a settings entry can switch one off. A rule without a category is kept.
Result<ActiveRules> activeRules(const SmartSettings& smart, const Catalog& catalog) {
  if (smart.invalid) return std::unexpected(*smart.invalid);
  std::set<std::string, std::less<>> known;
  for (const CatalogCategory& c : catalog.Categories) known.insert(c.ID);
  ActiveRules out;
  for (const Category& c : smart.Categories) {
    known.insert(c.ID);
    if (!c.Enabled) out.disabled.push_back(c.ID);
  }
  for (const Rule& rule : smart.Rules) {
    // Tested before the disabled list, so a mistyped category is an error and not a rule that
    // silently vanishes.
    if (!rule.Category.empty() && !known.contains(rule.Category)) {
      return std::unexpected(failure("分流规则引用的分类不存在。"));
    }
    if (!rule.Category.empty() && contains(out.disabled, rule.Category)) continue;
    out.rules.push_back(rule);
  }
  return out;
}

namespace {

// The check-site conditions in their four groups, in order.
std::vector<std::string> checkConditions() {
  namespace bv = tarvel::build_values;
  std::vector<std::string> out;
  for (const char* host : bv::check_exact_hosts) out.push_back(std::string("DOMAIN,") + host);
  for (const char* condition : bv::ip_check_conditions) out.emplace_back(condition);
  for (const char* domain : bv::check_suffix_domains) out.push_back(std::string("DOMAIN-SUFFIX,") + domain);
  for (const char* domain : bv::dns_leak_domains) out.push_back(std::string("DOMAIN-SUFFIX,") + domain);
  return out;
}

void appendChinaRules(std::vector<std::string>& out, std::string_view target, std::string_view inbound) {
  out.push_back(Scoped("RULE-SET,geosite-cn", target, inbound));
  out.push_back(Scoped("RULE-SET,geoip-cn,no-resolve", target, inbound));
}

void appendLocal(std::vector<std::string>& out, std::string_view inbound) {
  for (std::string& line : localRules(inbound)) out.push_back(std::move(line));
}

}  // namespace

// Takes the list by value, so callers move theirs in and assign the result back. Unlike UserRules
// it writes the REJECT line for any target, which keeps the block at a fixed length.
std::vector<std::string> appendCheckRules(std::vector<std::string> rules, std::string_view inbound,
                                          std::string_view target) {
  for (const std::string& condition : checkConditions()) {
    rules.push_back(Scoped(condition, target, inbound));
    rules.push_back(Scoped(condition, "REJECT", inbound));
  }
  return rules;
}

// Builds the whole list for one route's inbound, which must not be empty because the last line
// names it directly. Claude's lines stand before the account lines, since an account condition may
// hold the same domains and would send them to the plain target.
std::vector<std::string> RouteRules(std::string_view inbound, std::string_view target, std::string_view claudeTarget,
                                    std::string_view chinaTarget, std::string_view claudeCondition,
                                    std::string_view accountCondition) {
  std::vector<std::string> out;
  out.push_back(Scoped("TARVEL-VERDICT,claude", claudeTarget, inbound));
  out.push_back(Scoped("TARVEL-VERDICT,mail", target, inbound));
  if (!claudeCondition.empty()) out.push_back(Scoped(claudeCondition, claudeTarget, inbound));
  if (!accountCondition.empty()) out.push_back(Scoped(accountCondition, target, inbound));
  out.push_back(Scoped(std::string("DOMAIN,") + tarvel::build_values::service_host, target, inbound));
  out = appendCheckRules(std::move(out), inbound, target);
  appendLocal(out, inbound);
  appendChinaRules(out, chinaTarget, inbound);
  out.push_back("IN-NAME," + std::string(inbound) + "," + std::string(target));
  return out;
}

std::vector<std::string> ExitOnlyRules(std::string_view inbound, std::string_view target, std::string_view guard,
                                       std::string_view claudeTarget, std::string_view claudeCondition) {
  std::vector<std::string> out;
  // When both targets are the same, the catch-all below already leads Claude traffic to the guard,
  // so separate lines would add nothing.
  if (claudeTarget != guard) {
    out.push_back(Scoped("TARVEL-VERDICT,claude", claudeTarget, inbound));
    if (!claudeCondition.empty()) out.push_back(Scoped(claudeCondition, claudeTarget, inbound));
  }
  for (const char* condition : tarvel::build_values::ip_check_conditions) {
    out.push_back(Scoped(condition, target, inbound));
  }
  // All but the address checks and Claude's lines ends at the guard, and the REJECT line behind it
  // closes the inbound.
  out.push_back("IN-NAME," + std::string(inbound) + "," + std::string(guard));
  out.push_back("IN-NAME," + std::string(inbound) + ",REJECT");
  return out;
}

Result<std::vector<std::string>> smartRules(const std::vector<Rule>& rules, const Targets& targets,
                                            std::string_view inbound, std::string_view mailCondition,
                                            const SmartSettings& smart, std::string_view selectedTarget) {
  // The user's own rules come first, so they win over the mail, check and China lines that follow.
  auto user = UserRules(rules, targets, inbound, false);
  if (!user) return std::unexpected(user.error());
  std::vector<std::string> out = std::move(*user);
  if (!mailCondition.empty()) {
    out.push_back(Scoped(mailCondition, selectedTarget, inbound));
    out.push_back(Scoped(mailCondition, "REJECT", inbound));
  }
  std::string final;
  bool ordinary = !smart.Ordinary.empty();
  // Picks one of three endings. An ordinary node comes before a default, and a default brings no
  // check, local or China lines, so it takes all that the user and mail rules leave.
  if (ordinary) {
    final = "tarvel-ordinary";
    out = appendCheckRules(std::move(out), inbound, selectedTarget);
    appendChinaRules(out, "DIRECT", inbound);
  } else if (!smart.Default.empty()) {
    auto target = Target(smart.Default, targets);
    if (!target) return std::unexpected(target.error());
    final = *target;
  } else {
    // Local lines go in before the wider blocks, and the selected route takes the remainder.
    appendLocal(out, inbound);
    out = appendCheckRules(std::move(out), inbound, selectedTarget);
    appendChinaRules(out, "DIRECT", inbound);
    final = std::string(selectedTarget);
  }
  auto finalRule = [&](std::string_view target) {
    return inbound.empty() ? "MATCH," + std::string(target)
                           : "IN-NAME," + std::string(inbound) + "," + std::string(target);
  };
  out.push_back(finalRule(final));
  // An unscoped list, or one that ends at the ordinary node, is closed with REJECT. For an inbound
  // with a default route X the list ends at "IN-NAME,in,X" alone.
  if (final != "DIRECT" && final != "REJECT" && (inbound.empty() || ordinary)) out.push_back(finalRule("REJECT"));
  return out;
}

// Lets connections to the nodes' own servers go out directly, so they are not sent into the proxy
// again. inboundCondition is a full condition such as "IN-TYPE,TUN", not a bare inbound name.
std::vector<std::string> endpointRules(const std::map<std::string, NodeOptions>& nodes,
                                       std::string_view inboundCondition) {
  static const txt::Regex& serverPattern = *new txt::Regex(txt::Regex::must(R"(^[\p{L}\p{N}_.-]+$)"));
  // The set drops repeats from nodes that share a server and port, and gives byte order whatever
  // the nodes are called.
  std::set<std::string> rules;
  for (const auto& [name, node] : nodes) {
    const Value* portMember = node.find("port");
    int port = portMember ? PortNumber(*portMember) : 0;
    // A missing or unusable port skips the node without an error, as does a host that fits neither
    // form below.
    if (port == 0) continue;
    std::string serverText = text(node.find("server"));
    // A view into serverText, trimmed in place: "[2001:db8::1]" loses its brackets and
    // "node.example." its closing dot.
    std::string_view server = serverText;
    while (!server.empty() && (server.front() == '[' || server.front() == ']')) server.remove_prefix(1);
    while (!server.empty() && (server.back() == '[' || server.back() == ']')) server.remove_suffix(1);
    while (!server.empty() && server.back() == '.') server.remove_suffix(1);
    std::string condition;
    if (auto address = txt::parse_ip_address(server)) {
      condition = (address->v6 ? "IP-CIDR6," : "IP-CIDR,") + address->to_string() + "/" +
                  std::to_string(address->bit_length()) + ",no-resolve";
    } else if (serverPattern.full_match(server)) {
      condition = "DOMAIN," + txt::to_lower(server);
    } else {
      continue;
    }
    rules.insert("AND,((" + std::string(inboundCondition) + "),(" + condition + "),(DST-PORT," +
                 std::to_string(port) + ")),DIRECT");
  }
  return {rules.begin(), rules.end()};
}

}  // namespace coreconfig
