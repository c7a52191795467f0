/*
 * Runs each way of making an AppError through one table and compares both the message and the code
 * word.
 */
#include "desktop/settings/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvel::settings {
namespace {

using sys::IoError;
using sys::IoErrorKind;

TEST(AppError, TextsAndCodeWords) {
  // Columns count from 1: the comma is the eighth character, and the error is reported at the
  // closing brace, the ninth.
  auto parse_error = json::parse_json_text("{\"a\": 1,}").error();
  struct Case {
    AppError error;
    const char* text;
    const char* code;
  };
  // The two TimedOut rows differ in text but share the code timeout, which shows that the code
  // comes from the kind and not from the message. EPIPE has no code of its own and ends as
  // io_error.
  const Case cases[] = {
      {AppError::refused("TUN 服务消息过大。"), "TUN 服务消息过大。", "action_refused"},
      {AppError::io(IoError::os(ENOENT)), "No such file or directory (os error 2)", "not_found"},
      {AppError::io(IoError::os(EACCES)), "Permission denied (os error 13)", "permission_denied"},
      {AppError::io(IoError::with_message(IoErrorKind::TimedOut, "TUN 服务响应超时")), "TUN 服务响应超时", "timeout"},
      {AppError::io(IoError::of_kind(IoErrorKind::TimedOut)), "timed out", "timeout"},
      {AppError::io(IoError::of_kind(IoErrorKind::UnexpectedEof)), "unexpected end of file", "io_error"},
      {AppError::io(IoError::with_message(IoErrorKind::Other, "无法写入 TUN 服务连接。")), "无法写入 TUN 服务连接。", "io_error"},
      {AppError::io(IoError::os(EPIPE)), "Broken pipe (os error 32)", "io_error"},
      {AppError::invalid_json(parse_error), "trailing comma at line 1 column 9", "invalid_json"},
      {AppError::invalid_json("EOF while parsing a value", 1, 0), "EOF while parsing a value at line 1 column 0", "invalid_json"},
      {AppError::invalid_json("no position", 0, 7), "no position", "invalid_json"},
      {AppError::internal("KeyError: 'value'"), "KeyError: 'value'", "internal_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message, c.text);
    EXPECT_EQ(error_code(c.error), c.code) << c.text;
  }
  // The reader's own message must match the text that AppError builds from the same reason, line
  // and column.
  EXPECT_EQ(parse_error.message(), "trailing comma at line 1 column 9");
}

}  // namespace
}  // namespace tarvel::settings
