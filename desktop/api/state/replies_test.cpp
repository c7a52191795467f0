/*
 * Checks which text a caught fault yields, for exceptions with and without a text of their own and
 * for thrown values of other types.
 */
#include "desktop/api/state/replies.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarvel::api {
namespace {

TEST(PanicPayloadText, OwnTextElseTheInternalError) {
  struct Case {
    std::exception_ptr payload;
    std::string expected;
  };
  // The bare std::string shows that a thrown text is not used: only what() of a std::exception
  // counts.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("端口被占用")), "端口被占用"},
      {std::make_exception_ptr(std::logic_error("")), "内部错误"},
      {std::make_exception_ptr(std::bad_alloc()), std::bad_alloc().what()},
      {std::make_exception_ptr(42), "内部错误"},
      {std::make_exception_ptr(std::string("a text thrown bare")), "内部错误"},
  };
  for (const Case& c : cases) EXPECT_EQ(panic_payload_text(c.payload), c.expected);
}

}  // namespace
}  // namespace tarvel::api
