/*
 * Tests that an Error keeps its causes, system error number and flags through wrapping and
 * conversion.
 */
#include "base/error.hpp"

#include <cerrno>
#include <new>

#include <gtest/gtest.h>

using torvel::base::Error;

TEST(Error, ChainFormatsOuterToInner) {
  Error e = Error::from_errno("failed to read /x", ENOENT).wrap("failed to load config");
  EXPECT_EQ(e.format_chain(), "failed to load config: failed to read /x: No such file or directory (os error 2)");
  // what() gives the outermost message alone, while os_error() still finds the number further in.
  EXPECT_STREQ(e.what(), "failed to load config");
  EXPECT_EQ(e.os_error(), ENOENT);
}

TEST(Error, FlagsSurviveWrapping) {
  Error e = Error("connection reset", torvel::base::kTransport).wrap("posting batch");
  EXPECT_TRUE(e.has(torvel::base::kTransport));
  EXPECT_FALSE(e.has(torvel::base::kTimeout));
}

TEST(Error, AnyExceptionBecomesAnError) {
  const Error chained = Error::from_errno("failed to read /x", ENOENT).wrap("outer");
  // An exception that already is an Error keeps its whole chain; others contribute their what()
  // text.
  EXPECT_EQ(Error::from_exception(chained).format_chain(), chained.format_chain());
  EXPECT_EQ(Error::from_exception(chained).os_error(), ENOENT);
  EXPECT_EQ(Error::from_exception(std::bad_alloc()).format_chain(), "std::bad_alloc");
}
