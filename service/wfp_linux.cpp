#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "common/sys/process.h"
#include "common/text/unicode.h"
#include "service/wfp.h"

namespace service {

namespace {

// The file system type of the mount that holds this device, from the mount table.
std::string mountType(dev_t device) {
  std::istringstream in(tarvel::sys::read_whole_file("/proc/self/mountinfo").value_or(std::string()));
  const std::string id = fmt::format("{}:{}", major(device), minor(device));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string mountId, parent, numbers;
    if (!(fields >> mountId >> parent >> numbers) || numbers != id) continue;
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return {};
}

bool localDisk(const std::string& type) {
  if (type.empty()) return false;
  // Network shares, device and kernel file systems, and memory that no disk holds.
  for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs", "ceph", "afs", "fuse", "fuseblk",
                             "proc", "sysfs", "devtmpfs", "tmpfs", "ramfs"}) {
    if (type == remote) return false;
  }
  return !type.starts_with("fuse.");
}

// The block device's removable attribute; a partition carries it on its whole disk.
bool removableDevice(dev_t device) {
  const std::string node = fmt::format("{}/{}:{}", blockDeviceFolder(), major(device), minor(device));
  for (const std::string& file : {node + "/removable", node + "/../removable"}) {
    auto text = tarvel::sys::read_file_limited(file, 64);
    if (text) return tarvel::text::trim_space(*text) == "1";
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> runningImages(const std::set<std::string>& names) {
  std::vector<std::string> out;
  if (names.empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail(tarvel::sys::IoError::last_os_error().text());
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    std::string_view pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    char target[4096];
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
    // Processes that ended meanwhile or cannot be read are skipped.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    std::string path = tarvel::sys::program_path_of_link(std::string(target, static_cast<std::size_t>(n)));
    auto slash = path.rfind('/');
    std::string name = tarvel::text::to_lower(slash == std::string::npos ? path : path.substr(slash + 1));
    if (names.count(name) != 0) out.push_back(path);
  }
  int walkError = errno;
  ::closedir(proc);
  if (walkError != 0) return fail(tarvel::sys::IoError::os(walkError).text());
  return out;
}

bool localExecutable(std::string_view path) {
  // Linux programs carry no extension: any absolute path to a file, never the root or a folder.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t at = 0;
  while (at < path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part == "." || part == "..") return false;
    at = slash + 1;
  }
  struct stat st{};
  // A path that exists must be a regular file; one not installed yet is judged by its folder.
  if (::stat(std::string(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  // The nearest folder that exists decides the file system.
  std::size_t end = path.rfind('/');
  while (true) {
    std::string folder(end == 0 ? std::string_view("/") : path.substr(0, end));
    if (::stat(folder.c_str(), &st) == 0) break;
    if (end == 0) return false;
    end = path.rfind('/', end - 1);
  }
  return localDisk(mountType(st.st_dev)) && !removableDevice(st.st_dev);
}

std::string& blockDeviceFolder() {
  static std::string folder = "/sys/dev/block";
  return folder;
}

}  // namespace service
