// Helpers for the tests of the settings store: another signed-in account (its own HOME),
// a data folder of the test's own, and a data protection fake that can fail or wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <deque>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/log/log.h"
#include "desktop/settings/message_box.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/data_protection.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::settings::test {

// Sets HOME and XDG_CONFIG_HOME for one test and puts the old values back after it.
class Account {
 public:
  explicit Account(std::optional<std::filesystem::path> home, std::optional<std::string> xdg = std::nullopt) {
    save("HOME", old_home_);
    save("XDG_CONFIG_HOME", old_xdg_);
    set("HOME", home ? std::optional<std::string>(home->string()) : std::nullopt);
    set("XDG_CONFIG_HOME", xdg);
  }
  ~Account() {
    set("HOME", old_home_);
    set("XDG_CONFIG_HOME", old_xdg_);
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

 private:
  static void save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> old_home_, old_xdg_;
};

// One signed-in user with a home of their own and their real key-file protection, in
// use for protect and unprotect while this lives.
class UserSession {
 public:
  UserSession() : account_(home_.path()), facility_(make_user_data_protection()), use_(*facility_) {}
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  crypto::testing::TempDir home_;
  Account account_;
  std::unique_ptr<DataProtection> facility_;
  ScopedDataProtectionOverride use_;
};

// A data folder of the test's own, in use on this thread.
class DataFolder {
 public:
  DataFolder() : use_(dir_.path() / "data") {}
  std::filesystem::path path() const { return dir_.path() / "data"; }

 private:
  crypto::testing::TempDir dir_;
  ScopedDataDirOverride use_;
};

// Protection that is not cryptographic: "blob" + a serial number + the bytes. Counts its
// calls, can refuse, and can hold a protection until released.
class FakeProtection final : public DataProtection {
 public:
  std::expected<crypto::Bytes, DataProtectionError> protect(crypto::ByteView plain, crypto::ByteView,
                                                            std::u16string_view) override {
    ++protects;
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    if (refuse) return std::unexpected(DataProtectionError{"保护被拒绝"});
    std::string blob = "blob" + std::to_string(serial_++) + ":" + std::string(plain.as_text());
    return crypto::ByteView(blob).to_bytes();
  }

  std::expected<crypto::Bytes, DataProtectionError> unprotect(crypto::ByteView blob, crypto::ByteView) override {
    std::string_view text = blob.as_text();
    std::size_t colon = text.find(':');
    if (!text.starts_with("blob") || colon == std::string_view::npos) {
      return std::unexpected(DataProtectionError{"损坏"});
    }
    return crypto::ByteView(text.substr(colon + 1)).to_bytes();
  }

  // The next protections wait in `protect` until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    entered_ = false;
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  std::atomic<int> protects{0};
  std::atomic<bool> refuse{false};

 private:
  std::atomic<int> serial_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
};

// Message boxes with scripted answers (No once the script is used up), each box kept.
class ScriptedBoxes final : public MessageBoxes {
 public:
  struct Box {
    std::string text;
    bool question;
    bool answer;
  };
  explicit ScriptedBoxes(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}
  bool show_message_box(std::string_view text, bool question) override {
    bool answer = false;
    if (question && !answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    boxes.push_back(Box{std::string(text), question, answer});
    return answer;
  }
  std::vector<Box> boxes;

 private:
  std::deque<bool> answers_;
};

// The log records written while this lives, as "LEVEL target: message".
class LogCapture {
 public:
  LogCapture()
      : previous_(log::set_sink([this](const log::Record& r) {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(log::level_name(r.level)) + " " + log::target_text(r.target) + ": " +
                           r.message);
        })) {}
  ~LogCapture() { log::set_sink(std::move(previous_)); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Sink previous_;
};

}  // namespace tarvel::settings::test
