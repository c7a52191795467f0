/*
 * Fills SystemFacts from the text files and links that Linux keeps below a given root. A file that
 * cannot be read counts as empty, so each fact goes missing separately and the reading as a whole
 * still succeeds. The thread count and the remote session are taken from the running system and
 * the process environment, whatever the root is.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "common/sys/files.h"
#include "common/text/unicode.h"
#include "desktop/checks/trace/system_report.h"

namespace tarvel::checks {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  auto bytes = sys::read_whole_file(path.string());
  if (!bytes) return {};
  return text::utf8_lossy(*bytes);
}

std::string read_trimmed(const fs::path& path) { return std::string(text::trim_space(read_text(path))); }

std::string unquote(std::string_view value) {
  // Removes one matching pair and leaves escapes as they are. The size check keeps a lone quote
  // from serving as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The value of `key` in an os-release file.
std::string os_release_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view view = text::trim_space(line);
    // Requiring "=" right after the key keeps VERSION from matching a VERSION_ID line; the size
    // check guards that index.
    if (view.starts_with(key) && view.size() > key.size() && view[key.size()] == '=') {
      return unquote(text::trim_space(view.substr(key.size() + 1)));
    }
  }
  return {};
}

// The value after ":" of the first line whose name is `key`.
std::string field_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Compares the whole trimmed name, so the tab in "model name\t:" does no harm. In cpuinfo,
    // which repeats its fields for each processor, the first one wins.
    if (text::trim_space(std::string_view(line).substr(0, colon)) == key) {
      return std::string(text::trim_space(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

std::optional<std::uint64_t> memory_total(const std::string& meminfo) {
  std::string value = field_value(meminfo, "MemTotal");
  std::uint64_t kib = 0;
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
    // Keeps kib * 10 + 9 within UINT64_MAX / 1024, so neither this step nor the final
    // multiplication can overflow.
    if (kib > (UINT64_MAX / 1024 - 9) / 10) return std::nullopt;
    kib = kib * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  // The digits count KiB and the unit after them is ignored: "2048 kB" gives 2097152 bytes.
  return kib * 1024;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Adapters of virtual machines and firmware, described as their makers name them, so that a
// guest's display reads virtual; any other adapter is named by its kernel driver.
struct KnownAdapter {
  std::string_view vendor, device;  // PCI ids as sysfs writes them; empty: any
  std::string_view driver;          // empty: any
  std::string_view description;
};
// Ids must be in lower case, as the values read are lowered before comparison. Each description
// must contain one of the virtual display words, as "Red Hat Virtio GPU" contains "red hat", or
// the adapter would count as real.
constexpr KnownAdapter kKnownAdapters[] = {
    {"0x15ad", "0x0405", "", "VMware SVGA II Adapter"},
    {"0x80ee", "0xbeef", "", "VirtualBox Graphics Adapter"},
    {"0x1af4", "0x1050", "", "Red Hat Virtio GPU"},
    {"", "", "hyperv_drm", "Microsoft Hyper-V Video"},
    {"", "", "simple-framebuffer", "Basic display adapter (simple-framebuffer)"},
};

std::string adapter_description(const fs::path& device, const std::string& driver) {
  const std::string vendor = text::ascii_lower(read_trimmed(device / "vendor"));
  const std::string id = text::ascii_lower(read_trimmed(device / "device"));
  for (const KnownAdapter& known : kKnownAdapters) {
    // A row with a vendor needs both ids to match: 0x15ad with device 0x0999 matches no row and
    // falls back to the driver's name.
    if (!known.vendor.empty() && (known.vendor != vendor || known.device != id)) continue;
    if (!known.driver.empty() && known.driver != driver) continue;
    return std::string(known.description);
  }
  return driver;
}

std::vector<std::string> display_drivers(const fs::path& drm) {
  std::vector<std::pair<std::uint64_t, std::string>> cards;
  std::error_code error;
  // The error_code overloads make a missing directory give an empty list instead of an exception.
  for (fs::directory_iterator it(drm, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Skips connectors such as card0-Virtual-1 and render nodes such as renderD128. The limit of
    // 14 leaves at most ten digits after "card", which std::stoull can hold.
    if (!name.starts_with("card") || !all_digits(std::string_view(name).substr(4)) || name.size() > 14) continue;
    fs::path driver = fs::read_symlink(it->path() / "device" / "driver", error);
    if (error) {
      // The loop condition tests the same `error`, so without clearing it a card with no driver
      // link would end the scan.
      error.clear();
      continue;
    }
    cards.emplace_back(std::stoull(name.substr(4)), adapter_description(it->path() / "device", driver.filename().string()));
  }
  // Directory order is unspecified; sorting by number puts card2 before card10.
  std::sort(cards.begin(), cards.end());
  std::vector<std::string> names;
  for (auto& card : cards) names.push_back(std::move(card.second));
  return names;
}

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

SystemFacts read_system_facts(const fs::path& root) {
  SystemFacts facts;
  std::string os_release = read_text(root / "etc/os-release");
  facts.product_name = os_release_value(os_release, "PRETTY_NAME");
  facts.display_version = os_release_value(os_release, "VERSION_ID");
  facts.edition = os_release_value(os_release, "VARIANT_ID");
  // The kernel release serves as the build, and `ubr` stays unset, so the report adds no revision
  // to it.
  facts.current_build = read_trimmed(root / "proc/sys/kernel/osrelease");
  facts.cpu = field_value(read_text(root / "proc/cpuinfo"), "model name");
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which becomes 0.
  facts.threads = online > 0 ? static_cast<std::uint64_t>(online) : 0;
  facts.memory_bytes = memory_total(read_text(root / "proc/meminfo"));
  fs::path dmi = root / "sys/class/dmi/id";
  facts.maker = read_trimmed(dmi / "sys_vendor");
  facts.model = read_trimmed(dmi / "product_name");
  facts.board_maker = read_trimmed(dmi / "board_vendor");
  facts.board_product = read_trimmed(dmi / "board_name");
  facts.displays = display_drivers(root / "sys/class/drm");
  facts.machine_guid = read_trimmed(root / "etc/machine-id");
  facts.remote_session = set_and_not_empty("SSH_CONNECTION") || set_and_not_empty("XRDP_SESSION");
  return facts;
}

}  // namespace tarvel::checks
