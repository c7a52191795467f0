#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "common/sys/adapters.h"

namespace tarvel::sys {
namespace {

TEST(AdaptersWin32, TheLoopbackAdapterIsListedWithItsNames) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().text();
  auto loopback = std::find_if(adapters->begin(), adapters->end(),
                               [](const Adapter& a) { return a.if_type == kIfTypeSoftwareLoopback; });
  ASSERT_NE(loopback, adapters->end());
  EXPECT_TRUE(loopback->up);
  for (const Adapter& a : *adapters) {
    EXPECT_NE(a.if_index, 0u) << a.name;
    EXPECT_FALSE(a.name.empty());
    EXPECT_TRUE(a.adapter_name.starts_with("{") && a.adapter_name.ends_with("}")) << a.adapter_name;
  }
}

// Both tables name their interfaces by the adapter list's friendly names.
TEST(AdaptersWin32, RoutesNameListedInterfaces) {
  auto adapters = list_adapters();
  auto v4 = ipv4_routes();
  auto v6 = ipv6_routes();
  ASSERT_TRUE(adapters);
  ASSERT_TRUE(v4) << v4.error().text();
  ASSERT_TRUE(v6) << v6.error().text();
  ASSERT_FALSE(v4->empty());
  for (const auto& [routes, longest] : {std::pair{&*v4, 32}, std::pair{&*v6, 128}}) {
    for (const RouteRow& r : *routes) {
      auto adapter =
          std::find_if(adapters->begin(), adapters->end(), [&](const Adapter& a) { return a.if_index == r.if_index; });
      ASSERT_NE(adapter, adapters->end()) << r.destination << "/" << r.prefix_length << " on " << r.if_index;
      EXPECT_EQ(r.interface_name, adapter->name) << r.destination;
      EXPECT_GE(r.prefix_length, 0);
      EXPECT_LE(r.prefix_length, longest);
      EXPECT_EQ(r.destination.find(':') != std::string::npos, longest == 128) << r.destination;
    }
  }
}

// A class subkey of our own: the driver facts are read from the system's network adapter
// class, a subkey without an instance id is skipped, and a missing value is left empty.
TEST(AdaptersWin32, DriverFactsFromTheAdapterClass) {
  const std::wstring cls = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
  struct Sub {
    const wchar_t* name;
    const wchar_t* id;
    const wchar_t* desc;
    const wchar_t* component;
  };
  const Sub subs[] = {{L"9990", L"{AAAA0000-1111-2222-3333-TARVELTEST01}", L"Tarvel Test Adapter", L"tap0901"},
                      {L"9991", L"{AAAA0000-1111-2222-3333-TARVELTEST02}", nullptr, L"wintun"},
                      {L"9992", nullptr, L"No Instance", L"none"}};
  for (const Sub& s : subs) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (cls + L"\\" + s.name).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                     &key, nullptr);
    if (status == ERROR_ACCESS_DENIED) GTEST_SKIP() << "the adapter class needs administrator rights to write";
    ASSERT_EQ(status, ERROR_SUCCESS);
    auto set = [&](const wchar_t* value, const wchar_t* text) {
      if (text == nullptr) return;
      RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    };
    set(L"NetCfgInstanceId", s.id);
    set(L"DriverDesc", s.desc);
    set(L"ComponentId", s.component);
    RegCloseKey(key);
  }
  auto drivers = adapter_drivers();
  for (const Sub& s : subs) RegDeleteKeyW(HKEY_LOCAL_MACHINE, (cls + L"\\" + s.name).c_str());

  auto first = drivers.find("{aaaa0000-1111-2222-3333-tarveltest01}");
  ASSERT_NE(first, drivers.end());
  EXPECT_EQ(first->second.devtype, "Tarvel Test Adapter");
  EXPECT_EQ(first->second.driver, "tap0901");
  auto second = drivers.find("{aaaa0000-1111-2222-3333-tarveltest02}");
  ASSERT_NE(second, drivers.end());
  EXPECT_EQ(second->second.devtype, "");
  EXPECT_EQ(second->second.driver, "wintun");
  for (const auto& [id, d] : drivers) EXPECT_NE(d.devtype, "No Instance") << id;
}

}  // namespace
}  // namespace tarvel::sys
