/*
 * Turns raw machine readings into the ordered JSON report and judges whether they point to a
 * virtual machine or a remote session. build_system_report works on the given facts alone, so it
 * can be run with made-up ones, while collect_system_report first reads the facts of the machine.
 * Both word tables are searched as substrings of text lowered by ascii_lower, so their entries
 * must stay in lower case.
 */
#include "desktop/checks/trace/system_report.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"

namespace tarvel::checks {

namespace {

// Order matters: the first word found is the one shown in the report. A machine naming both VMware
// and VirtualBox is reported as "vmware".
constexpr std::array<std::string_view, 16> kVirtualWords = {
    "vmware", "virtualbox", "vbox",      "qemu",     "kvm",       "xen",           "parallels",      "virtual machine",
    "hyper-v", "bochs",     "innotek",   "bhyve",    "openstack", "amazon ec2",    "google compute", "alibaba cloud"};

constexpr std::array<std::string_view, 10> kVirtualDisplayWords = {
    "basic display", "basic render",   "vmware svga",   "virtualbox", "qxl",
    "parsec",        "remote display", "hyper-v video", "red hat",    "citrix"};

// Accepts one leading plus and then digits only, so "22631a" gives nothing. The length cap of 10
// keeps the sum within 64 bits, and the last check refuses what exceeds 32 bits, such as
// 4294967296.
std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string trim_guid(std::string_view text) {
  text = text::trim_space(text);
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  // Trims again because spaces may have stood inside the braces.
  return std::string(text::trim_space(text));
}

// First and last four characters (code points) around "…" when there are more than 11.
std::string shorten_device_id(const std::string& guid) {
  // Byte offsets of the code points, so that neither cut splits a multi-byte character. For the 12
  // characters 0123456789ab the cuts fall at starts[4] and starts[8], giving 0123…89ab; with 11 or
  // fewer the result is empty, not the full id.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < guid.size(); at += text::decode_utf8(guid, at).length) starts.push_back(at);
  if (starts.size() <= 11) return {};
  std::string out = guid.substr(0, starts[4]);
  out.append("\xE2\x80\xA6");
  out.append(guid.substr(starts[starts.size() - 4]));
  return out;
}

}  // namespace

bool has_only_virtual_displays(const std::vector<std::string>& names) {
  // all_of is true for an empty list, so a machine without adapters needs its own exit.
  if (names.empty()) return false;
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    std::string lowered = text::ascii_lower(name);
    return std::any_of(kVirtualDisplayWords.begin(), kVirtualDisplayWords.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
  });
}

json::Value build_system_report(const SystemFacts& facts) {
  std::string os = facts.product_name;
  // The product text may still say Windows 10 from build 22000 on, so the build decides. A Linux
  // kernel release such as 6.1.0-18-amd64 does not parse and leaves the name alone.
  if (auto build = parse_build_number(facts.current_build); build && *build >= 22000) {
    os = replace_all(std::move(os), "Windows 10", "Windows 11");
  }
  std::string os_build = facts.current_build;
  if (facts.ubr && !os_build.empty()) os_build.append(".").append(std::to_string(*facts.ubr));
  std::string board = facts.board_maker;
  if (!facts.board_product.empty()) {
    if (!board.empty()) board.append(" ");
    board.append(facts.board_product);
  }
  std::vector<std::string> displays;
  for (const auto& name : facts.displays) {
    std::string trimmed(text::trim_space(name));
    // Drops blanks and repeats but keeps the order of first appearance.
    if (!trimmed.empty() && std::find(displays.begin(), displays.end(), trimmed) == displays.end()) {
      displays.push_back(std::move(trimmed));
    }
  }
  bool only_virtual = has_only_virtual_displays(displays);
  // The spaces keep the end of one text from joining the start of the next into a listed word.
  std::string identity = text::ascii_lower(facts.maker + " " + facts.model + " " + board);
  std::string virtual_text;
  for (std::string_view word : kVirtualWords) {
    if (identity.find(word) != std::string::npos) {
      virtual_text = "设备信息含「" + std::string(word) + "」，像虚拟机或云主机";
      break;
    }
  }
  if (virtual_text.empty() && facts.remote_session) virtual_text = "当前是远程桌面会话";
  // `only_virtual` implies at least one display, so front() is valid. This rule comes last, after
  // the identity words and the remote session.
  if (virtual_text.empty() && only_virtual) virtual_text = "只有虚拟或未装驱动的显卡「" + displays.front() + "」";

  json::Array display_list;
  for (const auto& name : displays) display_list.emplace_back(name);
  json::Object report;
  report.push_back("os", os);
  report.push_back("os_version", facts.display_version);
  report.push_back("os_build", os_build);
  report.push_back("edition", facts.edition);
  report.push_back("arch", "x86_64");
  report.push_back("cpu", facts.cpu);
  report.push_back("threads", json::Value::u64(facts.threads));
  // Unknown memory is written as null, which keeps it apart from a size of zero.
  report.push_back("memory_bytes", facts.memory_bytes ? json::Value::u64(*facts.memory_bytes) : json::Value());
  report.push_back("maker", facts.maker);
  report.push_back("model", facts.model);
  report.push_back("board", board);
  report.push_back("displays", std::move(display_list));
  report.push_back("device_id", shorten_device_id(trim_guid(facts.machine_guid)));
  report.push_back("remote_session", facts.remote_session);
  report.push_back("virtual", virtual_text);
  // Set independently of the text above, so it can be true while the text names a remote session.
  report.push_back("virtual_display", only_virtual);
  return report;
}

json::Value collect_system_report() {
  // Without a configured test root, the real file system is read.
  std::filesystem::path root = sys::test_endpoint_text("system_root").value_or("/");
  return build_system_report(read_system_facts(root));
}

}  // namespace tarvel::checks
