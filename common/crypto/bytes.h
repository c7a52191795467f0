// Byte strings for the cryptographic functions: owned results are vectors of octets, and
// inputs are views that take either octets or the bytes of a text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvel::crypto {

using Bytes = std::vector<std::uint8_t>;

namespace detail {
template <typename R>
concept ByteRange = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                    sizeof(std::ranges::range_value_t<R>) == 1 &&
                    (std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, char> ||
                     std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, unsigned char> ||
                     std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, std::byte>) &&
                    // Character arrays are string literals: they go through the text constructor.
                    !(std::is_array_v<std::remove_cvref_t<R>> &&
                      std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, char>);
}  // namespace detail

// A borrowed run of bytes. String literals are taken without their terminating zero.
class ByteView {
 public:
  constexpr ByteView() = default;
  ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ByteView(const char* text) : data_(reinterpret_cast<const std::uint8_t*>(text)), size_(std::strlen(text)) {}
  template <detail::ByteRange R>
  ByteView(const R& range)
      : data_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(range))), size_(std::ranges::size(range)) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  std::string_view as_text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  Bytes to_bytes() const { return Bytes(begin(), end()); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline std::string to_text(ByteView bytes) { return std::string(bytes.as_text()); }

// Compares in time that depends only on the lengths, for tags and tokens.
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace tarvel::crypto
