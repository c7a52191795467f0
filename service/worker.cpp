#include "service/worker.h"

#include <fcntl.h>

#include <fstream>

#include "common/text/base64.h"

namespace service {

namespace {

constexpr std::size_t kLogChunk = 65536;

}  // namespace

void startPhases::mark(std::string step) {
  auto now = std::chrono::steady_clock::now();
  steps.emplace_back(std::move(step), std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
  last = now;
}

Result<std::uint32_t> worker::start(const coreconfig::Settings& settings) {
  if (proc) return fail("会话已启动");
  if (!settings.Capture && !guarded && !proxyWorker) return fail("TUN 服务仅用于已启用接管的配置");
  return fail("服务内核配置校验失败，请查看内核日志");
}

Result<void> worker::reload(const coreconfig::Settings&) { return fail("服务内核已停止"); }

Result<void> worker::refreshInterface() { return {}; }

void worker::stop() {
  if (running(proc)) proc->stop();
  proc.reset();
}

Result<std::string> worker::logData(std::int64_t offset) const {
  if (offset < 0) return fail("无效的日志位置");
  std::ifstream in(dir + "/core.log", std::ios::binary);
  if (!in) return std::string();
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::int64_t>(in.tellg());
  if (offset >= size) return std::string();
  in.seekg(offset);
  std::string chunk(static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kLogChunk)), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  return tarvel::text::base64_encode(chunk);
}

}  // namespace service
