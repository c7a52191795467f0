/*
 * Makes the inputs of an update check with outside programs (openssl for key and signature, Python
 * for the archives) and serves them from a loopback HTTPS server. The signing key and the test CA
 * are made on first use and kept for the whole process. UpdateHome points the environment at
 * temporary folders and at the CA the feed's server uses, which is how the updater comes to accept
 * that server. The feed's replies are plain state set by the test, and one mutex guards it because
 * the server's callback reads it too.
 */
#include "desktop/updater/test_feed.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/crypto/digest.h"
#include "common/json/py_text.h"
#include "common/sys/files.h"
#include "common/text/base64.h"
#include "desktop/updater/release_version.h"
#include "desktop/updater/signed_payload.h"

namespace tarvel::updater::test {

namespace fs = std::filesystem;

namespace {

// Keeps "not set" apart from "set but empty", so that restore_env can unset a variable that was
// not there before.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Hex carries quotes, line breaks and NUL bytes into the script unchanged: "A\n" becomes
// bytes.fromhex('410a').
std::string python_literal(const std::string& bytes) {
  std::string out = "bytes.fromhex('";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out + "')";
}

}  // namespace

// A file that is missing or can't be read gives an empty string, so a comparison with expected
// content fails instead of throwing.
std::string read_text(const fs::path& path) {
  return sys::read_whole_file(path.string()).value_or(std::string());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

const TestKey& test_key() {
  static TestKey* key = [] {
    // Static, so the key file outlives this lambda: openssl_sign reads it again for each
    // signature.
    static testing::TempDir dir;
    auto* made = new TestKey;
    made->pem_file = dir.path() + "/update-key.pem";
    testing::run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", made->pem_file});
    std::string der_file = dir.path() + "/update-key.der";
    testing::run_command({"openssl", "pkey", "-in", made->pem_file, "-pubout", "-outform", "DER", "-out", der_file});
    std::string der = read_text(der_file);
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes, after a fixed prefix.
    // If openssl wrote nothing, the key is left empty.
    made->public_key = der.size() >= 32 ? text::base64_encode(der.substr(der.size() - 32)) : std::string();
    return made;
  }();
  return *key;
}

std::string openssl_sign(const std::string& message, const TestKey& key) {
  testing::TempDir dir;
  std::string in = dir.path() + "/message";
  std::string out = dir.path() + "/signature";
  write_text(in, message);
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  testing::run_command({"openssl", "pkeyutl", "-sign", "-inkey", key.pem_file, "-rawin", "-in", in, "-out", out});
  return text::base64_encode(read_text(out));
}

json::Value sign_envelope(const json::Value& payload, const TestKey& key) {
  json::Object envelope;
  envelope.push_back("payload", payload);
  // Only the payload's canonical text is signed, so a payload changed after this call no longer
  // matches its signature.
  envelope.push_back("signature", openssl_sign(canonical_payload_text(payload), key));
  return json::Value(std::move(envelope));
}

std::string make_zip(const std::vector<ZipMember>& members) {
  testing::TempDir dir;
  std::string out = dir.path() + "/package.zip";
  std::string script = "import zipfile\nz = zipfile.ZipFile('" + out + "', 'w')\n";
  for (const ZipMember& m : members) {
    // The fixed date keeps the time of the run out of the archive's bytes.
    script += "i = zipfile.ZipInfo(" + python_literal(m.name) + ".decode('utf-8'), (2020, 1, 1, 0, 0, 0))\n";
    script += std::string("i.compress_type = zipfile.") + (m.deflate ? "ZIP_DEFLATED" : "ZIP_STORED") + "\n";
    if (m.unix_mode) {
      // System 3 means Unix, and the mode sits in the upper 16 bits of the attributes. In the
      // other branch system 0 tells a reader that there is no Unix mode to take.
      script += "i.create_system = 3\ni.external_attr = " + std::to_string(*m.unix_mode) + " << 16\n";
    } else {
      script += "i.create_system = 0\n";
    }
    script += "z.writestr(i, " + python_literal(m.content) + ")\n";
  }
  // Closing writes the central directory, without which the file is not a readable ZIP.
  script += "z.close()\n";
  // The script goes through standard input: the contents can pass the limit of one argument.
  testing::run_command({"/usr/bin/python3", "-"}, script, std::chrono::seconds(120));
  return read_text(out);
}

std::string sha256_hex(const std::string& bytes) { return crypto::hex_lower(crypto::sha256(bytes)); }

testing::TestCa& test_ca() {
  static auto* ca = new testing::TestCa();
  return *ca;
}

// Port 0 lets the system pick a free port, which url() asks for afterwards. server_ is the last
// member, so the state that answer uses exists before the first request and outlives the server.
TestFeed::TestFeed() : server_(test_ca(), "127.0.0.1", 0, [this](const std::string& request) { return answer(request); }) {}

std::string TestFeed::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(server_.port()) + path;
}

void TestFeed::set_manifest(int status, std::string body) {
  std::lock_guard lock(mutex_);
  manifest_status_ = status;
  manifest_ = std::move(body);
}

void TestFeed::set_package(std::string bytes) {
  std::lock_guard lock(mutex_);
  package_ = std::move(bytes);
}

// Applies to whole replies only; a range that is honoured is still answered with 206.
void TestFeed::set_package_reply(int status, std::string headers) {
  std::lock_guard lock(mutex_);
  package_status_ = status;
  package_headers_ = std::move(headers);
}

void TestFeed::set_ignore_range(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_range_ = ignore;
}

std::vector<std::string> TestFeed::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestFeed::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::string TestFeed::answer(const std::string& request) {
  std::lock_guard lock(mutex_);
  // Recorded before any reply is chosen, so requests that end in 404 are listed too.
  requests_.push_back(request);
  if (request.starts_with("GET /manifest.json")) return testing::http_reply(manifest_status_, manifest_);
  // The space after the name ends the path, so /package.zip with a query does not match.
  if (!request.starts_with("GET /package.zip ")) return testing::http_reply(404, "none");
  static const std::regex kRange("\r\nRange: bytes=([0-9]+)-([0-9]+)\r\n", std::regex::icase);
  std::smatch match;
  // A range without an end, such as bytes=5-, does not match the pattern and gets the whole reply
  // as well.
  if (ignore_range_ || !std::regex_search(request, match, kRange)) {
    return testing::http_reply(package_status_, package_, package_headers_);
  }
  std::uint64_t start = std::stoull(match[1]);
  // An end past the package is cut to its last byte: of 100 bytes, bytes=90-200 gives 90-99/100
  // and a body of 10 bytes.
  std::uint64_t end = std::min<std::uint64_t>(std::stoull(match[2]), package_.size() - 1);
  std::string header = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                       std::to_string(package_.size()) + "\r\n";
  return testing::http_reply(206, package_.substr(start, end - start + 1), header);
}

UpdateHome::UpdateHome() {
  // The old values are read before anything is overwritten, so the destructor can put them back.
  old_home_ = get_env("HOME");
  old_tarvel_home_ = get_env("TARVEL_HOME");
  old_endpoints_ = get_env("TARVEL_TEST_ENDPOINTS");
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("TARVEL_HOME", data_.path().c_str(), 1);
  std::string endpoints = files_.path() + "/endpoints.json";
  write_text(endpoints, "{\"tls_ca_file\": \"" + test_ca().ca_file() + "\", \"update_config_file\": \"" + files_.path() +
                            "/update-config.json\"}");
  ::setenv("TARVEL_TEST_ENDPOINTS", endpoints.c_str(), 1);
  // The configuration named above exists from the start, with an empty key and address until a
  // test writes its own.
  write_config("", "");
}

UpdateHome::~UpdateHome() {
  restore_env("HOME", old_home_);
  restore_env("TARVEL_HOME", old_tarvel_home_);
  restore_env("TARVEL_TEST_ENDPOINTS", old_endpoints_);
}

// Worked out anew on each call from the environment as it stands, not stored at construction.
fs::path UpdateHome::channel() const { return update_channel_dir(); }

// Replaces the whole file. The values go in without escaping, so they must not contain quotes or
// backslashes.
void UpdateHome::write_config(const std::string& public_key, const std::string& manifest_url) {
  write_text(files_.path() + "/update-config.json",
             "{\r\n  \"updates\": {\r\n    \"public_key\": \"" + public_key + "\",\r\n    \"manifest_url\": \"" +
                 manifest_url + "\"\r\n  }\r\n}\r\n");
}

json::Value good_payload(const std::string& package, const std::string& package_url) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json::Object payload;
  payload.push_back("product", "Tarvel");
  payload.push_back("platform", "win32");
  payload.push_back("arch", "AMD64");
  payload.push_back("channel", "commercial");
  payload.push_back("version", "0.16.0");
  payload.push_back("sequence", 5);
  // A day ahead of the clock, so the manifest does not expire while the tests run.
  payload.push_back("expires_at", static_cast<long long>(now + 86400));
  payload.push_back("size", static_cast<unsigned long long>(package.size()));
  // Size and digest come from the bytes given here; a test that wants a mismatch serves other
  // bytes afterwards.
  payload.push_back("sha256", sha256_hex(package));
  payload.push_back("url", package_url);
  return json::Value(std::move(payload));
}

}  // namespace tarvel::updater::test
