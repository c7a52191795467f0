#include <windows.h>

#include <set>
#include <string>

#include "common/sys/tcp_table.h"
#include "desktop/platform/port_owners.h"
#include "desktop/platform/utf16.h"

namespace tarvel::platform {

std::expected<std::vector<PortOwner>, AppError> tcp_port_owners(const std::vector<std::uint16_t>& ports) {
  std::vector<PortOwner> owners;
  if (ports.empty()) return owners;
  const std::set<std::uint16_t> wanted(ports.begin(), ports.end());
  for (bool ipv6 : {false, true}) {
    auto table = sys::read_tcp_listeners(ipv6);
    // Entries of the first family are dropped with the failure of the second.
    if (!table) return std::unexpected(port_table_error(table.error().os_code().value_or(0)));
    for (sys::TcpListener& row : *table) {
      if (!wanted.contains(row.local_port)) continue;
      owners.push_back({std::move(row.local_address), process_name_of(process_image_path(row.owner_pid)), row.owner_pid,
                        row.local_port});
    }
  }
  sort_port_owners(owners);
  return owners;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::u16string buffer(32768, u'\0');
  DWORD length = static_cast<DWORD>(buffer.size());
  BOOL ok = QueryFullProcessImageNameW(process, 0, reinterpret_cast<wchar_t*>(buffer.data()), &length);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  return utf8_from_utf16(buffer.data(), length);
}

}  // namespace tarvel::platform
