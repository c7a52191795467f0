#include "common/sys/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvel::sys {
namespace {

TEST(IoError, SystemErrorsCarryKindTextAndNumber) {
  struct Case {
    int code;
    IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EPERM, IoErrorKind::PermissionDenied, "Operation not permitted (os error 1)"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "Connection timed out (os error 110)"},
      {EINTR, IoErrorKind::Interrupted, "Interrupted system call (os error 4)"},
      {EPIPE, IoErrorKind::Other, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    IoError e = IoError::os(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(IoError, MessagesAndBareKinds) {
  IoError m = IoError::with_message(IoErrorKind::Other, "[Errno 2] 无法查询 TCP 端口");
  EXPECT_EQ(m.text(), "[Errno 2] 无法查询 TCP 端口");
  EXPECT_FALSE(m.os_code());
  EXPECT_EQ(IoError::of_kind(IoErrorKind::TimedOut).text(), "timed out");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::UnexpectedEof).text(), "unexpected end of file");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::NotFound).kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace tarvel::sys
