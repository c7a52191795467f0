#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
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
std::optional<std::string> read_registry_value(HKEY key, const wchar_t* name) {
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

// The interface's alias, the friendly name the adapter list gives; else its interface name.
std::string interface_alias(const NET_LUID& luid, NET_IFINDEX index) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (ConvertInterfaceLuidToAlias(&luid, alias, std::size(alias)) == NO_ERROR && alias[0] != L'\0') {
    return utf8_from_wide(alias);
  }
  char name[IF_NAMESIZE + 1] = {};
  return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

std::string interface_alias(NET_IFINDEX index) {
  NET_LUID luid{};
  if (ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR) return {};
  return interface_alias(luid, index);
}

std::string ipv6_text(const IN6_ADDR& address) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &address, text, sizeof text) ? text : "";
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
    auto id = read_registry_value(sub, L"NetCfgInstanceId");
    if (id) {
      AdapterDriver d;
      d.devtype = read_registry_value(sub, L"DriverDesc").value_or(std::string());
      d.driver = read_registry_value(sub, L"ComponentId").value_or(std::string());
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
    r.interface_name = interface_alias(row.dwForwardIfIndex);
    r.destination = dotted(row.dwForwardDest);
    r.prefix_length = std::popcount(static_cast<std::uint32_t>(row.dwForwardMask));
    r.next_hop = dotted(row.dwForwardNextHop);
    r.metric = row.dwForwardMetric1;
    r.type = static_cast<int>(row.dwForwardType);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<std::vector<RouteRow>, IoError> ipv6_routes() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  DWORD result = GetIpForwardTable2(AF_INET6, &table);
  if (result != NO_ERROR) return std::unexpected(IoError::os(static_cast<int>(result)));
  std::vector<RouteRow> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    // The machine's own addresses, as the Linux table leaves out its local entries.
    if (row.Loopback && row.DestinationPrefix.PrefixLength == 128) continue;
    RouteRow r;
    r.if_index = row.InterfaceIndex;
    r.interface_name = interface_alias(row.InterfaceLuid, row.InterfaceIndex);
    r.destination = ipv6_text(row.DestinationPrefix.Prefix.Ipv6.sin6_addr);
    r.prefix_length = row.DestinationPrefix.PrefixLength;
    r.next_hop = ipv6_text(row.NextHop.Ipv6.sin6_addr);
    // The route's own metric counts on top of its interface's, as the table's users see it.
    r.metric = row.Metric;
    MIB_IPINTERFACE_ROW iface{};
    InitializeIpInterfaceEntry(&iface);
    iface.Family = AF_INET6;
    iface.InterfaceLuid = row.InterfaceLuid;
    if (GetIpInterfaceEntry(&iface) == NO_ERROR) r.metric += iface.Metric;
    bool on_link = IN6_IS_ADDR_UNSPECIFIED(&row.NextHop.Ipv6.sin6_addr);
    r.type = on_link ? kRouteDirect : kRouteIndirect;
    rows.push_back(std::move(r));
  }
  FreeMibTable(table);
  return rows;
}

}  // namespace tarvel::sys
