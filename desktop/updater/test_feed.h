// What the updater's tests share: an Ed25519 key made by the openssl program and signing
// with it, a home folder of the test's own for the update channel, the configuration file
// the test endpoints name, and a loopback HTTPS feed that serves the manifest and the
// package (with byte ranges).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::updater::test {

struct TestKey {
  std::string pem_file;
  std::string public_key;  // base64 of the 32 raw bytes
};
// One key per process, from `openssl genpkey -algorithm ed25519`.
const TestKey& test_key();
// Base64 of the signature that `openssl pkeyutl` makes over the bytes.
std::string openssl_sign(const std::string& message, const TestKey& key = test_key());
// {"payload": payload, "signature": ...} over the canonical text.
json::Value sign_envelope(const json::Value& payload, const TestKey& key = test_key());

struct ZipMember {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> unix_mode;  // the high half of the external attributes
  bool deflate = true;
};
// A ZIP archive written by Python's zipfile.
std::string make_zip(const std::vector<ZipMember>& members);
std::string sha256_hex(const std::string& bytes);

// The loopback feed: GET /manifest.json and GET /package.zip; the package honours Range
// unless told to answer every request whole.
class TestFeed {
 public:
  TestFeed();
  std::string url(const std::string& path) const;
  void set_manifest(int status, std::string body);
  void set_package(std::string bytes);
  // The package's whole-file reply: its status and extra header lines ("Name: value\r\n").
  void set_package_reply(int status, std::string headers = {});
  void set_ignore_range(bool ignore);
  std::vector<std::string> requests() const;
  void clear_requests();

 private:
  std::string answer(const std::string& request);
  mutable std::mutex mutex_;
  int manifest_status_ = 404;
  std::string manifest_;
  std::string package_;
  int package_status_ = 200;
  std::string package_headers_;
  bool ignore_range_ = false;
  std::vector<std::string> requests_;
  testing::ScriptedHttpsServer server_;
};
testing::TestCa& test_ca();

// HOME and TARVEL_HOME of the test's own, and the distribution configuration the test
// endpoints file names (with the test CA as the root set).
class UpdateHome {
 public:
  UpdateHome();
  ~UpdateHome();
  UpdateHome(const UpdateHome&) = delete;
  UpdateHome& operator=(const UpdateHome&) = delete;
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path data() const { return data_.path(); }
  std::filesystem::path channel() const;
  void write_config(const std::string& public_key, const std::string& manifest_url);

 private:
  testing::TempDir home_;
  testing::TempDir data_;
  testing::TempDir files_;
  std::optional<std::string> old_home_, old_tarvel_home_, old_endpoints_;
};

// A payload that validates for this build: version 0.16.0, sequence 5, for the package.
json::Value good_payload(const std::string& package, const std::string& package_url);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace tarvel::updater::test
