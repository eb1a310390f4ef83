#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

Error build(const std::vector<std::string>& chain) {
  Error e(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) e = e.context(*it);
  return e;
}

TEST(ErrorTest, LongForms) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string long_form;
  };
  const Case cases[] = {
      {{"failed to bind"}, "failed to bind"},
      {{"failed to start the IPC server", "Address already in use (os error 98)"},
       "failed to start the IPC server\n\nCaused by:\n    Address already in use (os error 98)"},
      {{"failed to start portal screen capture", "failed to create the portal session", "No such file (os error 2)"},
       "failed to start portal screen capture\n\nCaused by:\n    0: failed to create the portal session\n"
       "    1: No such file (os error 2)"},
  };
  for (const auto& c : cases) {
    Error e = build(c.chain);
    EXPECT_EQ(e.long_form(), c.long_form);
    EXPECT_EQ(e.chain(), c.chain);
    EXPECT_EQ(e.outermost(), c.chain.front());
  }
}

TEST(ErrorTest, ContextWrapsWithoutChangingTheOriginal) {
  const Error inner("inner");
  const Error outer = inner.context("outer");
  EXPECT_EQ(inner.chain(), std::vector<std::string>{"inner"});
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(ErrorTest, FromErrnoNamesTheSystemError) {
  EXPECT_EQ(Error::from_errno(ENOENT).outermost(), std::string(std::strerror(ENOENT)) + " (os error 2)");
}

TEST(ErrorTest, WithContextWrapsFailuresOnly) {
  Result<int> ok = 7;
  EXPECT_EQ(with_context(ok, "step").value(), 7);
  Result<int> bad = fail("low");
  auto wrapped = with_context(bad, "high");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"high", "low"}));
}

}  // namespace
}  // namespace base
