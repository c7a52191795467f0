#include "desktop/platform/service_files.h"

#include <filesystem>
#include <string>

#include "common/crypto/digest.h"
#include "common/sys/files.h"
#include "desktop/platform/service_file_list.h"
#include "desktop/platform/test_endpoints.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::platform {

extern const char* const kExpectedServiceDigests;

namespace {

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  auto bytes = sys::read_whole_file(path.string());
  if (!bytes) return std::nullopt;
  return crypto::hex_lower(crypto::sha256(crypto::ByteView(*bytes)));
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

std::vector<std::string> service_file_names() {
  return std::vector<std::string>(kServiceDataFiles.begin(), kServiceDataFiles.end());
}

std::string expected_service_digests() {
  return test_endpoint_text("service_digests").value_or(kExpectedServiceDigests);
}

ServiceFileDigests service_file_digests() {
  std::optional<std::string> registered = tun_service_binary_path();
  if (!registered) return ServiceFileDigests::cannot_tell;
  std::string_view text = trim(*registered);
  if (text.starts_with('"')) text.remove_prefix(1);
  if (text.ends_with('"')) text.remove_suffix(1);
  const std::filesystem::path program(text);
  const std::filesystem::path folder = program.parent_path();
  if (folder.empty()) return ServiceFileDigests::cannot_tell;

  std::vector<std::filesystem::path> files{program};
  for (const std::string& name : service_file_names()) files.push_back(folder / name);
  const std::string expected = expected_service_digests();
  std::size_t at = 0;
  for (const std::filesystem::path& file : files) {
    if (at > expected.size()) return ServiceFileDigests::differ;
    std::size_t comma = expected.find(',', at);
    std::string_view want = std::string_view(expected).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    std::optional<std::string> got = file_sha256(file);
    if (!got || *got != want) return ServiceFileDigests::differ;
    at = comma == std::string::npos ? expected.size() + 1 : comma + 1;
  }
  // A list with more entries than files does not match either.
  return at > expected.size() ? ServiceFileDigests::match : ServiceFileDigests::differ;
}

std::expected<bool, settings::AppError> verify_service_files() {
  if (tun_service_state() == "missing") return false;
  switch (service_file_digests()) {
    case ServiceFileDigests::cannot_tell: return std::unexpected(settings::AppError::refused(std::string(kServiceFilesUnchecked)));
    case ServiceFileDigests::match: return false;
    case ServiceFileDigests::differ: return true;
  }
  return true;
}

}  // namespace tarvel::platform
