// The event records the crash detection reads: kernel log lines as the event tool turns
// them into events, and the tool's pages as the detection parses them. The first byte
// picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/diagnostics/crash_detect.h"
#include "desktop/diagnostics/kernel_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tarvel::diagnostics;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto record = parse_kmsg_record(input);
      auto event = kernel_event_of(record ? std::string_view(record->message) : input, 1'700'000'000'000);
      if (event && event->process.size() > 15) __builtin_trap();
      if (event) (void)event_text(*event, 1);
      break;
    }
    case 1: {
      std::string page = decode_tool_output(input);
      std::optional<ApplicationErrorFinding> finding;
      if (parse_application_error_events(page, 1234, "/opt/tarvel/Tarvel", finding) && !finding) __builtin_trap();
      if (finding && !finding->code.starts_with("0x")) __builtin_trap();
      LowMemoryFlags flags;
      (void)parse_low_memory_events(page, flags);
      break;
    }
    default:
      (void)parse_event_query(data[0] & 4 ? "Application" : "System", input);
      break;
  }
  return 0;
}
