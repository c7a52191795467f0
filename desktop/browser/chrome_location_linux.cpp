#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/crypto/digest.h"
#include "common/sys/files.h"
#include "desktop/browser/chrome_location.h"

namespace tarvel::browser {

namespace {

constexpr int kLinkRounds = 32;
constexpr off_t kShortcutLimit = 1 << 20;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

// The names stay portable: what Windows could not name, a record here will not hold either.
bool usable_component(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_name(name);
}

// Network, optical and user-space file systems can change under us or stall; only local
// disks (and tmpfs) count.
bool local_file_system(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x01021997UL:  // 9p
    case 0x65735546UL:  // FUSE
    case 0x9660UL:      // ISO 9660
    case 0x15013346UL:  // UDF
      return false;
    default:
      return true;
  }
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append("/").append(parts[i]);
  return out.empty() ? "/" : out;
}

// A link target joined with the rest, ".." taking back the part before it.
std::string resolve_dots(const std::string& path) {
  std::vector<std::string> kept;
  for (std::string& part : components(path)) {
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(std::move(part));
    }
  }
  return joined(kept, kept.size());
}

}  // namespace

std::optional<PathKind> path_kind(std::string_view given) {
  if (given.empty() || given.front() != '/' || given.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path(given);
  for (int round = 0; round < kLinkRounds; ++round) {
    std::vector<std::string> parts = components(path);
    for (const std::string& part : parts) {
      if (!usable_component(part)) return std::nullopt;
    }
    bool followed = false;
    for (std::size_t depth = 0; depth <= parts.size() && !followed; ++depth) {
      std::string ancestor = joined(parts, depth);
      struct stat info {};
      if (::lstat(ancestor.c_str(), &info) != 0) {
        if (errno == ENOENT) return PathKind::Missing;
        return std::nullopt;
      }
      if (!S_ISLNK(info.st_mode)) {
        if (!local_file_system(ancestor)) return std::nullopt;
        if (depth == parts.size()) return S_ISDIR(info.st_mode) ? PathKind::Directory : PathKind::File;
        continue;
      }
      std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1);
      ssize_t length = ::readlink(ancestor.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
      std::string next(target.data(), static_cast<std::size_t>(length));
      if (next.front() != '/') return std::nullopt;
      for (std::size_t rest = depth; rest < parts.size(); ++rest) next.append("/").append(parts[rest]);
      path = resolve_dots(next);
      followed = true;
    }
  }
  return std::nullopt;
}

bool lnk_matches_hash(std::string_view path, std::string_view hash) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::vector<std::string> parts = components(path);
  if (parts.empty()) return false;
  for (const std::string& part : parts) {
    if (part.find(':') != std::string::npos) return false;
  }
  const std::string& name = parts.back();
  if (name == ".." || is_reserved_name(name)) return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension != "desktop") return false;
  std::string file(path);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode)) return false;
  if (info.st_size > kShortcutLimit) return false;
  auto content = sys::read_file_limited(file, static_cast<std::size_t>(kShortcutLimit));
  if (!content) return false;
  return crypto::hex_lower(crypto::sha256(crypto::ByteView(*content))) == hash;
}

}  // namespace tarvel::browser
