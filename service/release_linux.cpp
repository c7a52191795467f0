/*
 * Checks on a running Linux system that a client process runs a signed update image. localAppData
 * finds the user's data folder and updateImage settles where an image below it really lies.
 * signedRelease hashes the process's executable through /proc, reads the signature file beside the
 * image and compares the digests. It does not judge the shape of the path itself. The rules for
 * paths and claims come from releaseImage, releaseFolder and checkReleaseSignature.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "common/crypto/digest.h"
#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "common/sys/outside_endpoints.h"
#include "service/release.h"
#include "tarvel/build_values.h"

namespace service {

namespace {

constexpr std::size_t kImageLimit = 512u * 1024 * 1024;
constexpr std::size_t kSignatureLimit = 65536;

// Takes the last system error, so it must be called before another call can change that.
Error osError() { return Error{tarvel::sys::IoError::last_os_error().text(), {}}; }

// Resolves links in the whole path, which has to exist; otherwise there is none. realpath
// allocates the text when given no buffer, so it is freed here after the copy.
std::optional<std::string> finalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Counts as parts in release.cpp splits: a run of slashes is one separator, so "/a//b/" has two
// parts. updateImage relies on this to cut the root off an image path.
std::size_t partCount(std::string_view path) {
  std::size_t n = 0;
  bool inPart = false;
  for (char c : path) {
    if (c == '/') {
      inPart = false;
    } else if (!inPart) {
      inPart = true;
      ++n;
    }
  }
  return n;
}

// The path after its first `skip` parts, without a leading separator.
std::string dropParts(std::string_view path, std::size_t skip) {
  // Dropping 2 parts of "/a/b/c/d" leaves "c/d"; dropping more than there are leaves empty text.
  std::size_t at = 0;
  for (std::size_t i = 0; i < skip; ++i) {
    while (at < path.size() && path[at] == '/') ++at;
    while (at < path.size() && path[at] != '/') ++at;
  }
  while (at < path.size() && path[at] == '/') ++at;
  return std::string(path.substr(at));
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// The process's start on the wall clock: its boot-clock start moved by how long ago that was.
std::optional<double> processStartedWallClock(std::uint32_t pid) {
  auto started = processStartedAt(pid);
  if (!started) return std::nullopt;
  timespec boot{};
  timespec wall{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0) return std::nullopt;
  // With wall clock 1000, boot clock 300 and a start at 250, the process started 50 seconds ago,
  // at 950. The boot clock also runs during suspend, so time asleep is counted.
  return seconds(wall) - (seconds(boot) - *started);
}

}  // namespace

std::string releasePublicKey() {
  if (auto key = tarvel::sys::test_endpoint_text("release_public_key")) return *key;
  return tarvel::build_values::release_public_key;
}

Result<std::string> localAppData(std::uint32_t uid) {
  // sysconf gives -1 when it knows no limit; the buffer then has 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  // An unknown user gives return code 0 with a null result, so both are tested. The home must be
  // absolute because releaseImage refuses a relative folder.
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    return fail(fmt::format("找不到用户 {} 的主目录", uid));
  }
  std::string home = entry.pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" becomes empty first, which gives "/.local/share" without a doubled slash.
  return (home == "/" ? "" : home) + "/.local/share";
}

std::optional<std::string> updateImage(const std::string& image, const std::string& folder) {
  auto finalFolder = finalPath(folder);
  if (!finalFolder) return std::nullopt;
  std::string root;
  // The image may be spelled through the folder as given or through its resolved form, for example
  // when the home is itself a link. Whichever fits becomes the root that is cut off below.
  if (releaseImage(image, folder)) {
    root = folder;
  } else if (releaseImage(image, *finalFolder)) {
    root = *finalFolder;
  } else {
    return std::nullopt;
  }
  const std::string relative = dropParts(image, partCount(root));
  // If /home/u links to /data/u, an image below /home/u must resolve to the same tail below
  // /data/u. A link further down changes the tail, and the answer is none.
  auto finalImage = finalPath(image);
  if (!finalImage) return std::nullopt;
  // The executable must really lie where its path says: no link inside the release folders.
  if (!releaseImage(*finalImage, *finalFolder) || *finalImage != *finalFolder + "/" + relative) return std::nullopt;
  return finalImage;
}

Result<std::string> readSmall(const std::string& path, std::size_t limit) {
  // Not blocking on a FIFO a user may have put there, and only a regular file counts.
  auto text = tarvel::sys::read_file_limited(path, limit);
  if (!text) return fail(text.error().text());
  return std::move(*text);
}

Result<void> signedRelease(const std::string& image, const peer& client, std::string_view key) {
  // The file the process really runs, judged on the open file before it is hashed.
  auto started = processStartedWallClock(client.pid);
  if (!started) return std::unexpected(osError());
  // These two carry out of the callback what the read's error alone would not tell: the reason for
  // a refusal, and whether the file was opened at all.
  std::optional<std::string> refusal;
  bool opened = false;
  tarvel::sys::ReadChecks checks;
  checks.limit = kImageLimit;
  checks.accept = [&](const tarvel::sys::OpenFileFacts& held) -> std::expected<void, tarvel::sys::IoError> {
    opened = true;
    struct stat named{};
    // Device and inode together identify a file, so this asks whether the path still names the
    // very file the process runs.
    if (::stat(image.c_str(), &named) != 0 || held.device != named.st_dev || held.inode != named.st_ino) {
      refusal = "客户端程序路径在校验时发生变化";
    } else if (*started < static_cast<double>(held.changed_ns) / 1e9) {
      // A process started at 950.0 with a file changed at 950.2 is refused; equal times pass.
      refusal = "客户端程序文件在进程启动后被替换或改动";
    } else {
      return {};
    }
    return std::unexpected(tarvel::sys::IoError::with_message(tarvel::sys::IoErrorKind::Other, *refusal));
  };
  tarvel::crypto::Sha256 hash;
  // The exe link leads to the executable the kernel holds, even if its path was replaced or
  // removed since. Each block goes straight into the hash.
  auto read = tarvel::sys::read_file_blocks(fmt::format("/proc/{}/exe", client.pid), checks, [&](std::string_view bytes) {
    hash.update(tarvel::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
  if (refusal) return fail(*refusal);
  // The open's own error is returned as the system words it; a failed or oversized read is
  // the program that cannot be read.
  if (!read) return fail(opened ? "无法读取客户端程序" : read.error().text());
  auto digest = hash.finish();

  const std::string folder = image.substr(0, image.rfind('/'));
  auto signature = readSmall(folder + "/release-signature.json", kSignatureLimit);
  if (!signature) return fail("客户端缺少发行签名");
  // Both are read from the image's path, and the signed claims must name the same ones.
  auto [channel, arch] = releaseFolder(image);
  auto claims = checkReleaseSignature(*signature, key, channel, arch, tarvel::build_values::min_client_version);
  if (!claims) return std::unexpected(claims.error());
  std::string want = claims->DesktopSHA256;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want != tarvel::crypto::hex_lower(tarvel::crypto::ByteView(digest.data(), digest.size()))) {
    return fail("客户端程序与发行签名不符");
  }
  return {};
}

}  // namespace service
