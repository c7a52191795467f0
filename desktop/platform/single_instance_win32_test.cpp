#include "desktop/platform/single_instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/platform/seam_peer.h"

namespace tarvel::platform {
namespace {

using test::SeamPeer;

std::string unique_name(const char* what) {
  return std::string("Tarvel.Test.") + what + "." + std::to_string(GetCurrentProcessId()) + "." +
         std::to_string(GetTickCount64());
}

DWORD peer_takes(const std::string& name) {
  SeamPeer peer(L"instance " + std::wstring(name.begin(), name.end()));
  EXPECT_TRUE(peer.started());
  return peer.wait(10000).value_or(99);
}

TEST(SingleInstanceMutex, ASecondInstanceIsRefusedUntilTheFirstEnds) {
  const std::string name = unique_name("mutex");
  // Another process takes it first and ends: the system frees the name with it.
  EXPECT_EQ(peer_takes(name), 0u);
  ASSERT_TRUE(try_take_instance_name(name).took());
  // Held by this process now: a second instance is refused, here or in another process.
  EXPECT_EQ(try_take_instance_name(name).state, InstanceTake::State::held);
  EXPECT_EQ(peer_takes(name), 1u);
  EXPECT_TRUE(try_take_instance_name(unique_name("other")).took());

  // The name lives in the session's namespace.
  std::wstring local = L"Local\\" + std::wstring(name.begin(), name.end());
  HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, local.c_str());
  EXPECT_NE(existing, nullptr);
  if (existing != nullptr) CloseHandle(existing);
}

// The session's namespace keeps sessions apart: a DISPLAY left in the environment changes
// nothing, the mutex is the one fixed name.
TEST(SingleInstanceMutex, TheDesktopsNameIsFixedWhateverDisplayHolds) {
  SetEnvironmentVariableW(L"DISPLAY", L":7");
  _putenv_s("DISPLAY", ":7");
  EXPECT_EQ(session_instance_name(), "Tarvel.SingleInstance");
  ASSERT_TRUE(acquire_single_instance(0).took());
  HANDLE fixed = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Tarvel.SingleInstance");
  EXPECT_NE(fixed, nullptr);
  if (fixed != nullptr) CloseHandle(fixed);
  HANDLE displayed = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Tarvel.SingleInstance.:7");
  EXPECT_EQ(displayed, nullptr);
  if (displayed != nullptr) CloseHandle(displayed);
  EXPECT_EQ(single_instance_holder(), GetCurrentProcessId());
}

TEST(SingleInstanceMutex, TheHolderIsFoundByItsProcess) {
  const std::string held = unique_name("held");
  EXPECT_EQ(instance_lock_holder(held), std::nullopt) << "nobody holds it yet";
  ASSERT_TRUE(try_take_instance_name(held).took());
  EXPECT_EQ(instance_lock_holder(held), GetCurrentProcessId());

  // Held by another process: the peer's id, not ours; once it has ended, nobody's.
  const std::string other = unique_name("peer");
  std::optional<std::uint32_t> seen;
  {
    SeamPeer peer(L"instance " + std::wstring(other.begin(), other.end()) + L" hold");
    ASSERT_TRUE(peer.started());
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = instance_lock_holder(other);
      if (!seen) Sleep(10);
    }
    EXPECT_EQ(seen, peer.pid());
    ASSERT_TRUE(TerminateProcess(peer.process(), 1));
    ASSERT_TRUE(peer.wait(10000));
  }
  EXPECT_EQ(instance_lock_holder(other), std::nullopt);
}

}  // namespace
}  // namespace tarvel::platform
