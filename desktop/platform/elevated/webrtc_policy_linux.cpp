#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/platform/elevated/webrtc_policy.h"

namespace tarvel::platform::elevated {

namespace {

constexpr std::uint32_t kReceipt = 0x40000000;
constexpr std::uint32_t kFailed = 0x2000;
constexpr std::string_view kProtected = "disable_non_proxied_udp";
constexpr const char* kFileName = "tarvel-webrtc.json";

struct Policy {
  const char* name;
  int keys[4];  // the folder chain from the top, ending in the policy folder
};
constexpr Policy kPolicies[] = {
    {"WebRtcIPHandling", {0, 1, 2, 3}},
    {"WebRtcLocalhostIpHandling", {0, 4, 5, 6}},
    {"WebRtcIPHandling", {7, 8, 9, -1}},
};
constexpr const char* kKeys[] = {
    "/etc/opt",      "/etc/opt/chrome",        "/etc/opt/chrome/policies",       "/etc/opt/chrome/policies/managed",
    "/etc/opt/edge", "/etc/opt/edge/policies", "/etc/opt/edge/policies/managed", "/etc/chromium",
    "/etc/chromium/policies", "/etc/chromium/policies/managed",
};

struct Op {
  char kind;  // 's', 'r', 'd'
  int index;
};

std::optional<Op> parse_op(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 2 != text.size()) return std::nullopt;
  std::string_view verb = text.substr(0, colon);
  char digit = text[colon + 1];
  if (digit < '0' || digit > '9') return std::nullopt;
  int index = digit - '0';
  if (verb == "set" && index <= 2) return Op{'s', index};
  if (verb == "remove" && index <= 2) return Op{'r', index};
  if (verb == "rmdir") return Op{'d', index};
  return std::nullopt;
}

std::string file_text(const Policy& policy) { return std::string("{\"") + policy.name + "\": \"" + std::string(kProtected) + "\"}"; }

int policy_folder(const Policy& policy) {
  int last = -1;
  for (int k : policy.keys) {
    if (k >= 0) last = k;
  }
  return last;
}

// Only a plain root-owned folder that nobody else may write is trusted: anything else could
// point a root write somewhere the user chose.
bool trusted_folder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class Chain { Ready, Missing, Refused };

// Checks (and in create mode makes) the folders down to the policy folder.
Chain walk_chain(const Policy& policy, bool create, std::uint32_t& receipt) {
  for (int k : policy.keys) {
    if (k < 0) break;
    struct stat info {};
    if (::lstat(kKeys[k], &info) != 0) {
      if (errno != ENOENT) return Chain::Refused;
      if (!create) return Chain::Missing;
      if (::mkdir(kKeys[k], 0755) != 0) return Chain::Refused;
      receipt |= 1u << (3 + k);
      if (::lstat(kKeys[k], &info) != 0) return Chain::Refused;
      // The umask may have taken bits away; the folder must stay readable for the browsers.
      if (::chmod(kKeys[k], 0755) != 0 || ::lstat(kKeys[k], &info) != 0) return Chain::Refused;
    }
    if (!trusted_folder(info)) return Chain::Refused;
  }
  return Chain::Ready;
}

// Whether any policy file of the folder names the policy; none when one cannot be read.
std::optional<bool> names_policy(const char* folder, const char* name) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  std::optional<bool> found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view file = entry->d_name;
    if (file.size() < 5 || file.substr(file.size() - 5) != ".json") continue;
    std::string path = std::string(folder) + "/" + std::string(file);
    sys::ReadChecks checks;
    checks.limit = 1 << 20;
    checks.no_follow = true;
    auto text = sys::read_file_checked(path, checks);
    if (!text) {
      if (text.error().kind() == sys::IoErrorKind::NotFound) continue;  // gone since the listing
      // A link, a FIFO, an oversized or unreadable file: what the browser sees is unknown.
      found = std::nullopt;
      break;
    }
    auto parsed = json::parse_json_text(*text);
    if (!parsed) {
      found = std::nullopt;
      break;
    }
    if (parsed->get(name) != nullptr) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool write_policy_file(const char* folder, const Policy& policy) {
  std::string text = file_text(policy);
  std::string temp = std::string(folder) + "/.tarvel-webrtc.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::string target = std::string(folder) + "/" + kFileName;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool run_set(int i, std::uint32_t& receipt) {
  const Policy& policy = kPolicies[i];
  if (walk_chain(policy, true, receipt) != Chain::Ready) return false;
  const char* folder = kKeys[policy_folder(policy)];
  auto named = names_policy(folder, policy.name);
  if (!named) return false;
  if (*named) return true;  // someone else's value is left as it is
  if (!write_policy_file(folder, policy)) return false;
  receipt |= 1u << i;
  return true;
}

bool run_remove(int i) {
  const Policy& policy = kPolicies[i];
  std::uint32_t unused = 0;
  Chain chain = walk_chain(policy, false, unused);
  if (chain == Chain::Missing) return true;
  if (chain == Chain::Refused) return false;
  std::string path = std::string(kKeys[policy_folder(policy)]) + "/" + kFileName;
  std::string expected = file_text(policy);
  sys::ReadChecks checks;
  checks.limit = expected.size();
  checks.no_follow = true;
  auto read = sys::read_file_checked(path, checks);
  if (!read && read.error().kind() == sys::IoErrorKind::NotFound) return true;
  // Longer than ours is not ours; a link, a FIFO or a failed read is left alone and fails.
  if (!read && read.error().text() == "文件过大") return true;
  if (!read) return false;
  const std::string& text = *read;
  if (text != expected) return true;  // changed by someone: no longer ours to take back
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool run_rmdir(int k) {
  const char* path = kKeys[k];
  struct stat info {};
  if (::lstat(path, &info) != 0) return errno == ENOENT;
  if (!trusted_folder(info)) return false;
  if (::rmdir(path) == 0) return true;
  return errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT;
}

}  // namespace

bool accepts_webrtc_policy(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  std::set<std::string> seen;
  bool sets = false;
  bool undoes = false;
  for (const std::string& argument : arguments) {
    auto op = parse_op(argument);
    if (!op || !seen.insert(argument).second) return false;
    (op->kind == 's' ? sets : undoes) = true;
  }
  return !(sets && undoes);
}

std::uint32_t webrtc_policy(const std::vector<std::string>& arguments) {
  std::uint32_t receipt = kReceipt;
  ::umask(022);
  for (const std::string& argument : arguments) {
    Op op = *parse_op(argument);
    bool ok = op.kind == 's' ? run_set(op.index, receipt) : op.kind == 'r' ? run_remove(op.index) : run_rmdir(op.index);
    if (!ok) receipt |= kFailed;
  }
  return receipt;
}

}  // namespace tarvel::platform::elevated
