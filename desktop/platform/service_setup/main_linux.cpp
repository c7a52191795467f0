// TarvelServiceSetup, the stand-in for the service installer shipped beside the desktop:
// run unattended by the elevated helper from the fresh root-only folder in the install root
// where the helper put it and the release's service files, it checks those files against
// the digests of its own build, stops the running service, moves them into the install
// root and registers the service there; it exits with the first failing step's code.
// Started anywhere else (the installed copy, opened by the guard's preparation or by hand),
// it obtains the rights through the helper beside it, which runs a checked copy of it so.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/digest.h"
#include "common/sys/files.h"
#include "desktop/platform/service_file_list.h"

namespace tarvel::platform {
extern const char* const kExpectedServiceDigests;
}

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

// The code the desktop reads as a service package that failed its check.
constexpr int kDigestMismatch = 101;
constexpr int kFault = 3;
// The folder the elevated helper makes in the install root for each run.
constexpr std::string_view kStagingPrefix = "Tarvel-update-";

std::vector<std::string_view> release_files() {
  std::vector<std::string_view> files{platform::kServiceProgramName};
  files.insert(files.end(), platform::kServiceDataFiles.begin(), platform::kServiceDataFiles.end());
  return files;
}

std::vector<std::string> split_digests(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> file_sha256(const fs::path& path) {
  sys::ReadChecks checks;
  checks.no_follow = true;
  crypto::Sha256 hasher;
  auto read = sys::read_file_blocks(path.string(), checks, [&](std::string_view bytes) { hasher.update(bytes); });
  if (!read) return std::nullopt;
  return crypto::hex_lower(hasher.finish());
}

// Only root may change the folder the checked files lie in, so they stay what was checked.
bool root_only_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int run_service(const fs::path& program, const char* mode) {
  pid_t child = ::fork();
  if (child < 0) return kFault;
  if (child == 0) {
    char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), nullptr};
    ::execv(program.c_str(), args);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kFault;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each checked file goes over the installed one in one rename: a reader of the install
// root sees the old file or the new one, never a part.
bool move_into_place(const fs::path& from_folder, const fs::path& root, std::string_view name) {
  const fs::path target = root / name;
  const fs::path folder = target.parent_path();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const bool program = name == platform::kServiceProgramName || name == "core/mihomo";
  const fs::path source = from_folder / name;
  if (::chmod(source.c_str(), program ? 0755 : 0644) != 0) return false;
  if (::rename(source.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "TarvelServiceSetup: cannot install %s\n", target.c_str());
    return false;
  }
  return true;
}

// The install root's helper, through pkexec unless this runs as root already, installs the
// service from the copy of this program and the files beside it.
int hand_over(const fs::path& self, const fs::path& folder) {
  const std::string helper = (folder / "bin" / "tarvel-elevated").string();
  const std::string source = self.string();
  std::vector<char*> args;
  if (::geteuid() != 0) args.push_back(const_cast<char*>("/usr/bin/pkexec"));
  args.push_back(const_cast<char*>(helper.c_str()));
  args.push_back(const_cast<char*>("install-service"));
  args.push_back(const_cast<char*>(source.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::fprintf(stderr, "TarvelServiceSetup: cannot start %s\n", args[0]);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a != "/VERYSILENT" && a != "/SUPPRESSMSGBOXES" && a != "/NORESTART" && a != "/SP-") {
      std::fprintf(stderr, "TarvelServiceSetup: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kFault;
  const fs::path folder = self.parent_path();
  const fs::path root = folder.parent_path();
  if (!folder.filename().string().starts_with(kStagingPrefix)) return hand_over(self, folder);
  if (!root_only_folder(folder)) {
    std::fputs("TarvelServiceSetup: the installer's folder is not root's alone\n", stderr);
    return kFault;
  }

  const std::vector<std::string_view> files = release_files();
  const std::vector<std::string> expected = split_digests(platform::kExpectedServiceDigests);
  if (expected.size() != files.size()) return kDigestMismatch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<std::string> got = file_sha256(folder / files[i]);
    if (!got || *got != expected[i]) {
      std::fprintf(stderr, "TarvelServiceSetup: %s is not the file of this release\n", std::string(files[i]).c_str());
      return kDigestMismatch;
    }
  }

  // The running service ends before its files are replaced; the new program stops it, as
  // the old one may be the damaged file this run repairs.
  if (int stopped = run_service(folder / platform::kServiceProgramName, "--stop"); stopped != 0) return stopped;
  // The data files first: the program that names the service's release comes last.
  for (std::size_t i = files.size(); i-- > 0;) {
    if (!move_into_place(folder, root, files[i])) return kFault;
  }
  // The moves reach the disk before the service that relies on them is registered.
  ::sync();
  return run_service(root / platform::kServiceProgramName, "--register");
}
