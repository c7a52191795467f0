// The package of a release on the server, read whole or by byte ranges through one HTTP
// client configuration: no redirects, no proxy, "User-Agent: Tarvel/1", a 20 s connect
// time-out and 60 s without progress ending a transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::updater {

inline constexpr std::string_view kRangeFailed = "分段下载更新包失败。";

class PackageSource {
 public:
  PackageSource(std::string url, std::uint64_t size) : url_(std::move(url)), size_(size) {}
  virtual ~PackageSource() = default;
  const std::string& url() const { return url_; }
  std::uint64_t size() const { return size_; }
  // The bytes [start, end) of the package: a 206 reply with exactly "bytes S-E/SIZE" and
  // exactly that many bytes; nothing otherwise (no request when the range is unfit).
  virtual std::optional<std::string> ranged_get(std::uint64_t start, std::uint64_t end) const;

 private:
  std::string url_;
  std::uint64_t size_ = 0;
};

// One GET of `url`: each body chunk of a reply in 200-299 goes to `sink`, which returns
// false to stop the transfer; a reply of another status (a redirect included) ends the
// transfer before its body, and the sink sees none of it. The status, or nothing for a
// transport failure or a transfer the sink stopped.
std::optional<long> package_get(const std::string& url, const std::function<bool(std::string_view)>& sink);

}  // namespace tarvel::updater
