#include "desktop/platform/kill_job.h"

#include <gtest/gtest.h>

#include "tests/platform/process_watch.h"

namespace tarvel::platform {
namespace {

sys::Process start(bool kill_on_close) {
  sys::SpawnOptions o;
  o.stdin_mode = sys::Stdio::Pipe;
  o.kill_on_close = kill_on_close;
  auto p = sys::spawn({"cat", {}, false, {}, {}}, o);
  EXPECT_TRUE(p) << p.error().text();
  return std::move(*p);
}

TEST(BindToKillJob, ConfirmsTiedChildrenAndRefusesOthers) {
  testing::Reaped first(start(true));
  testing::Reaped second(start(true));
  EXPECT_TRUE(bind_to_kill_job(first.process));
  EXPECT_TRUE(bind_to_kill_job(second.process));

  testing::Reaped loose(start(false));
  auto r = bind_to_kill_job(loose.process);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, settings::ErrorCode::io_error);
  EXPECT_EQ(error_code(r.error()), "io_error");
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace tarvel::platform
