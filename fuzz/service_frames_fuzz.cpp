// The service's frame reader over the bytes a client sends: every frame either fails or
// decodes into a request, and the reply it would get encodes into a valid frame.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/json/reader.h"
#include "service/frame.h"

namespace {

class bytes : public service::stream {
 public:
  bytes(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  service::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (pos_ == size_) return service::fail("broken pipe");
    std::size_t n = std::min(size, size_ - pos_);
    std::copy_n(data_ + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  service::Result<std::size_t> Write(const char*, std::size_t size) override { return size; }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes in(data, size);
  while (true) {
    auto r = service::readFrame(in);
    if (!r) {
      if (r.error().message == "broken pipe" || r.error().message == "服务消息大小无效") break;
      continue;  // a body that does not decode; the loop would end the connection here
    }
    tarvel::json::Object o;
    o.push_back("op", r->Op);
    if (r->Spec) o.push_back("spec", *r->Spec);
    std::string text = service::Encode(service::reply(service::Value(std::move(o))));
    if (!tarvel::json::parse_json_text(text)) __builtin_trap();
    if (!service::writeFrame(in, service::reply(service::Value(r->Op)))) __builtin_trap();
  }
  return 0;
}
