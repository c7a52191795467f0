#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

#include "common/sys/adapters.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

namespace {

constexpr wchar_t kNetworkClassKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

std::string dotted(DWORD network_order) {
  in_addr a{};
  a.s_addr = network_order;
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A string value as text (its terminating NULs dropped); none when it is missing, of
// another type or unreadable.
std::optional<std::string> string_value(HKEY key, const wchar_t* name) {
  std::vector<unsigned char> buffer(2048);
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(buffer.size());
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size);
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    buffer.resize(size);
    size = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size);
  }
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return std::nullopt;
  std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return utf8_from_wide(text);
}

}  // namespace

std::expected<std::vector<Adapter>, IoError> list_adapters() {
  // Only the adapters themselves: no address lists.
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buffer;  // 64-bit words keep the records aligned
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign((size + 7) / 8, 0);
    size = static_cast<ULONG>(buffer.size() * 8);
    result = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (result != NO_ERROR) return std::unexpected(IoError::os(static_cast<int>(result)));
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    Adapter adapter;
    adapter.if_index = a->IfIndex;
    adapter.name = a->FriendlyName != nullptr ? utf8_from_wide(a->FriendlyName) : std::string();
    adapter.description = a->Description != nullptr ? utf8_from_wide(a->Description) : std::string();
    // The GUID text is plain ASCII; anything else is replaced like other undecodable text.
    if (a->AdapterName != nullptr) {
      for (const char* c = a->AdapterName; *c != '\0'; ++c) {
        adapter.adapter_name += static_cast<unsigned char>(*c) < 0x80 ? std::string(1, *c) : std::string("\xEF\xBF\xBD");
      }
    }
    adapter.up = a->OperStatus == IfOperStatusUp;
    adapter.if_type = a->IfType;
    adapter.metric = a->Ipv4Metric;
    adapter.luid = a->Luid.Value;
    out.push_back(std::move(adapter));
  }
  return out;
}

std::map<std::string, AdapterDriver> adapter_drivers() {
  std::map<std::string, AdapterDriver> out;
  HKEY cls = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNetworkClassKey, 0, KEY_READ, &cls) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = static_cast<DWORD>(std::size(name));
    if (RegEnumKeyExW(cls, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(cls, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    auto id = string_value(sub, L"NetCfgInstanceId");
    if (id) {
      AdapterDriver d;
      d.devtype = string_value(sub, L"DriverDesc").value_or(std::string());
      d.driver = string_value(sub, L"ComponentId").value_or(std::string());
      out[ascii_lower(*id)] = std::move(d);
    }
    RegCloseKey(sub);
  }
  RegCloseKey(cls);
  return out;
}

std::expected<std::vector<RouteRow>, IoError> ipv4_routes() {
  ULONG size = 0;
  DWORD result = GetIpForwardTable(nullptr, &size, FALSE);
  if (result != NO_ERROR && result != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(IoError::os(static_cast<int>(result)));
  std::vector<std::uint64_t> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.assign((std::max<ULONG>(size, 4) + 7) / 8, 0);
    size = static_cast<ULONG>(buffer.size() * 8);
    result = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &size, FALSE);
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
  }
  if (result != NO_ERROR) return std::unexpected(IoError::os(static_cast<int>(result)));
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
  std::vector<RouteRow> rows;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    RouteRow r;
    r.if_index = row.dwForwardIfIndex;
    r.destination = dotted(row.dwForwardDest);
    r.prefix_length = std::popcount(static_cast<std::uint32_t>(row.dwForwardMask));
    r.next_hop = dotted(row.dwForwardNextHop);
    r.metric = row.dwForwardMetric1;
    r.type = static_cast<int>(row.dwForwardType);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tarvel::sys
