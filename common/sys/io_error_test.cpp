/*
 * Checks how IoError maps system numbers to kinds and which text it gives for numbers, messages
 * and bare kinds. The table of numbers is chosen by platform, while one loop checks both tables.
 */
#include "common/sys/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarvel::sys {
namespace {

TEST(IoError, SystemErrorsCarryKindTextAndNumber) {
  struct Case {
    int code;
    IoErrorKind kind;
    const char* text;  // the system's own text; Windows words it by version and language
  };
#ifdef _WIN32
  // Win32 error numbers, as GetLastError gives them.
  const Case cases[] = {
      {2, IoErrorKind::NotFound, nullptr},           // ERROR_FILE_NOT_FOUND
      {3, IoErrorKind::NotFound, nullptr},           // ERROR_PATH_NOT_FOUND
      {5, IoErrorKind::PermissionDenied, nullptr},   // ERROR_ACCESS_DENIED
      {1460, IoErrorKind::TimedOut, nullptr},        // ERROR_TIMEOUT
      {121, IoErrorKind::TimedOut, nullptr},         // ERROR_SEM_TIMEOUT
      {995, IoErrorKind::Interrupted, nullptr},      // ERROR_OPERATION_ABORTED
      {109, IoErrorKind::Other, nullptr},            // ERROR_BROKEN_PIPE
  };
#else
  // EPIPE has no case in the classification, so it stands for the numbers that fall through to
  // Other.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EPERM, IoErrorKind::PermissionDenied, "Operation not permitted (os error 1)"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "Connection timed out (os error 110)"},
      {EINTR, IoErrorKind::Interrupted, "Interrupted system call (os error 4)"},
      {EPIPE, IoErrorKind::Other, "Broken pipe (os error 32)"},
  };
#endif
  for (const Case& c : cases) {
    IoError e = IoError::os(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    // With no fixed wording to compare, the other branch checks only the form of the text.
    if (c.text != nullptr) {
      EXPECT_EQ(e.text(), c.text);
    } else {
      // The system's text, without its line break, then the number.
      std::string suffix = " (os error " + std::to_string(c.code) + ")";
      std::string text = e.text();
      // For code 2 the suffix has 13 characters, so the text needs at least 15. This must be an
      // ASSERT: with a shorter text the unsigned subtraction below would wrap and substr would
      // throw.
      ASSERT_GT(text.size(), suffix.size() + 1) << text;
      EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
      // That wording is the fallback of os_error_text, so finding it means the system lookup
      // failed.
      EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
    }
  }
}

TEST(IoError, MessagesAndBareKinds) {
  IoError m = IoError::with_message(IoErrorKind::Other, "[Errno 2] 无法查询 TCP 端口");
  EXPECT_EQ(m.text(), "[Errno 2] 无法查询 TCP 端口");
  // A message that mentions a number does not set one; os_code stays empty unless the error came
  // from os().
  EXPECT_FALSE(m.os_code());
  EXPECT_EQ(IoError::of_kind(IoErrorKind::TimedOut).text(), "timed out");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::UnexpectedEof).text(), "unexpected end of file");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::NotFound).kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace tarvel::sys
