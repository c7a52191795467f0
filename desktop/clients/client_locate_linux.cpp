#include <sys/stat.h>
#include <unistd.h>

#include "desktop/clients/client_locate.h"

namespace tarvel::clients {

bool trusted_program_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (info.st_uid != ::getuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tarvel::clients
