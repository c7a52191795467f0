#include <windows.h>

#include "common/sys/wide_text.h"
#include "desktop/platform/powershell.h"

namespace tarvel::platform {

std::optional<std::string> default_powershell_program() {
  std::wstring root(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", root.data(), static_cast<DWORD>(root.size()));
  root.resize(n < root.size() ? n : 0);
  return system_powershell_path(sys::utf8_from_wide(root));
}

}  // namespace tarvel::platform
