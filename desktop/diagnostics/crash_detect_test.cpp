/*
 * Checks the pure steps of the crash lookup on fixed texts, without running the tool: time
 * formatting, field reading and output decoding. It also covers the Linux counterpart, which turns
 * kernel messages into events and matches them against the same query text that
 * detect_previous_crash writes. The labels and hex values expected of kernel events are those the
 * application-error parser reads, so the two sides have to change together.
 */
#include "desktop/diagnostics/crash_detect.h"

#include <gtest/gtest.h>

#include "desktop/diagnostics/kernel_events.h"

namespace tarvel::diagnostics {
namespace {

TEST(EventTime, ThreeFractionDigitsInUtcWithinTheRepresentableYears) {
  // -1 fails if the division by day truncates instead of rounding down, and 2000-02-29 exists only
  // because a century divisible by 400 is a leap year. The two extreme values are the first and
  // last millisecond accepted; the checks after the loop go one beyond each.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1740000000123, "2025-02-19T21:20:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_event_time(ms), std::optional<std::string>(text)) << ms;
  EXPECT_EQ(format_event_time(-62135596800001), std::nullopt);
  EXPECT_EQ(format_event_time(253402300800000), std::nullopt);
}

TEST(EventFields, HexTextsAndLabelsInEitherColonAndCase) {
  // The length limit falls between the two long texts: 16 digits after the prefix pass, 17 do not.
  // A bare prefix and a leading space are refused as well.
  const std::pair<const char*, const char*> hex[] = {
      {"0x4d2", "4d2"}, {"0XC0000005", "C0000005"}, {"0x", nullptr}, {"1234", nullptr}, {"0xg1", nullptr},
      {"0x0123456789abcdef", "0123456789abcdef"}, {"0x0123456789abcdef0", nullptr}, {" 0x1", nullptr},
  };
  for (const auto& [value, digits] : hex) {
    EXPECT_EQ(parse_hex_text(value), digits ? std::optional<std::string>(digits) : std::nullopt) << value;
  }
  // One text mixes the variants: leading spaces, a full-width colon, an upper-case label, CRLF
  // line ends and a line without a colon, which must be skipped.
  std::string event = "  Source: Application Error\r\n异常代码： 0x5 \r\nFAULTING PROCESS ID: 0x10\r\nno colon here\r\n";
  EXPECT_EQ(find_event_field(event, {"Exception code", "异常代码"}), std::optional<std::string>("0x5"));
  EXPECT_EQ(find_event_field(event, {"Faulting process id"}), std::optional<std::string>("0x10"));
  EXPECT_EQ(find_event_field(event, {"source"}), std::optional<std::string>("Application Error"));
  EXPECT_EQ(find_event_field(event, {"Fault offset"}), std::nullopt);
}

TEST(KernelEvents, FatalSignalsAndTheOutOfMemoryKiller) {
  // `log` decides whether an event is expected at all; when it is null the other fields are not
  // looked at.
  struct Case {
    const char* message;
    const char* log;  // nullptr: no event
    std::uint32_t pid;
    const char* code_line;
    const char* offset_line;  // nullptr: none
  };
  // The code is the number of the fatal signal: 0xb (11) for a segmentation or protection fault,
  // 0x8 for a divide error, 0x4 for an invalid opcode. The offset is the instruction pointer less
  // the start of the mapping in brackets: 0x401a2b - 0x400000 = 0x1a2b. A message without a
  // mapping has no offset.
  const Case cases[] = {
      {"Tarvel[1234]: segfault at 0 ip 0000000000401a2b sp 00007ffd00000000 error 4 in Tarvel[400000+20000]",
       "Application", 1234, "Exception code: 0xb", "Fault offset: 0x1a2b"},
      {"traps: Tarvel[77] general protection fault ip:7f0000001010 sp:7ffd0 error:0 in libc.so.6[7f0000000000+1000]",
       "Application", 77, "Exception code: 0xb", "Fault offset: 0x1010"},
      {"traps: Tarvel[78] trap divide error ip:401000 sp:7ffd0 error:0 in Tarvel[400000+2000]", "Application", 78,
       "Exception code: 0x8", "Fault offset: 0x1000"},
      {"traps: Tarvel[79] trap invalid opcode ip:401000 sp:7ffd0 error:0", "Application", 79, "Exception code: 0x4", nullptr},
      {"Out of memory: Killed process 999 (Tarvel) total-vm:1kB", "System", 999, nullptr, nullptr},
      {"usb 1-1: new device", nullptr, 0, nullptr, nullptr},
      // Sixteen bytes are more than the kernel keeps of a name.
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4[5]: segfault at 0 ip 1 sp 0 error 4", nullptr, 0,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto event = kernel_event_of(c.message, 5);
    ASSERT_EQ(event.has_value(), c.log != nullptr) << c.message;
    if (!event) continue;
    EXPECT_EQ(event->log, c.log) << c.message;
    EXPECT_EQ(event->pid, c.pid) << c.message;
    EXPECT_EQ(event->process, "Tarvel") << c.message;
    auto has = [&](const char* line) {
      return std::find(event->details.begin(), event->details.end(), line) != event->details.end();
    };
    if (c.code_line) {
      EXPECT_TRUE(has(c.code_line)) << c.message;
    }
    if (c.offset_line) {
      EXPECT_TRUE(has(c.offset_line)) << c.message;
    } else if (c.code_line) {
      // The exact count shows that no offset line, not even an empty one, was added.
      EXPECT_EQ(event->details.size(), 3u) << c.message;
    }
  }
  // The third field before the semicolon is the time in microseconds. A line that starts with a
  // space continues the previous record and is none itself, and a header without the time is
  // refused.
  EXPECT_EQ(parse_kmsg_record("4,812,1500,-;Tarvel[1]: x")->microseconds, 1500u);
  EXPECT_EQ(parse_kmsg_record(" SUBSYSTEM=pci"), std::nullopt);
  EXPECT_EQ(parse_kmsg_record("4,812;message"), std::nullopt);
}

// The query carries the full 21-character name while the event holds its first 15 bytes, so the
// match has to shorten the query's side.
TEST(KernelEvents, TheApplicationQueryComparesTheNameTheKernelKept) {
  auto query = parse_event_query("Application",
                                 "*[System[Provider[@Name='Application Error'] and EventID=1000 and "
                                 "TimeCreated[@SystemTime>='2025-01-01T00:00:00.000Z' and "
                                 "@SystemTime<='2025-01-02T00:00:00.000Z']] and EventData[Data=\"averyveryverylongname\"]]");
  ASSERT_TRUE(query.has_value());
  // This time is noon on 2025-01-01, in the middle of the window.
  KernelEvent event{1735732800000, "Application", "Application Error", 1000, 1, "averyveryverylo", {}};
  EXPECT_TRUE(query_matches(*query, event));
  // The full name must not match: only the shortened form can come from the kernel.
  event.process = "averyveryverylongname";
  EXPECT_FALSE(query_matches(*query, event));
  event.process = "averyveryverylo";
  // Noon on 2025-01-02 and one millisecond, past the end of the window, with the name valid again
  // so that only the time can fail.
  event.time_ms = 1735819200001;
  EXPECT_FALSE(query_matches(*query, event));
  EXPECT_FALSE(parse_event_query("System", "*").has_value());
  EXPECT_FALSE(parse_event_query("Security", "*[System]").has_value());
}

TEST(ToolOutput, ByteOrderMarksAndTheUtf16LittleEndianDefault) {
  // The lengths are given because the UTF-16 texts contain zero bytes, at which a plain C string
  // would end. The literal is split after \xBF because the "a" would otherwise be read as another
  // hex digit of the escape.
  EXPECT_EQ(decode_tool_output(std::string("\xEF\xBB\xBF" "a\xC3\xA9", 6)), "aé");
  EXPECT_EQ(decode_tool_output(std::string("\xFF\xFE" "a\0", 4)), "a");
  EXPECT_EQ(decode_tool_output(std::string("\xFE\xFF\0a", 4)), "a");
  EXPECT_EQ(decode_tool_output(std::string("a\0b\0", 4)), "ab");
  EXPECT_EQ(decode_tool_output(std::string("a\0b", 3)), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvel::diagnostics
