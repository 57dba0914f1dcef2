/*
 * Checks how failures become text: RunGuarded turns a thrown exception into a false result and
 * leaves its message in one shared buffer, which the next guarded call resets, while ErrArxKit
 * formats a printf-style message of its own. Both keep at most 1023 characters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/arxkit_error.h"
#include "host/error_message.h"

TEST(ErrorMessage, GuardedFailureIsStoredAndCut) {
  const std::string longText(1500, 'x');
  EXPECT_FALSE(korvane::RunGuarded([&] { throw std::runtime_error(longText); }));
  ASSERT_TRUE(korvane::HasErrorMessage());
  EXPECT_EQ(std::string(korvane::errorMessage), longText.substr(0, 1023));
  // The last byte has to stay zero after the cut, because the message is read back as a C string.
  EXPECT_EQ(korvane::errorMessage[korvane::kErrorMessageSize - 1], 0);

  // Each guarded call starts clean, so an earlier failure does not leak into it.
  EXPECT_TRUE(korvane::RunGuarded([] {}));
  EXPECT_FALSE(korvane::HasErrorMessage());

  korvane::RunGuarded([] { throw std::bad_alloc(); });
  EXPECT_STREQ(korvane::errorMessage, std::bad_alloc().what());
}

TEST(ErrorMessage, ArxKitErrorFormatsLikeVsnprintf) {
  char expected[64];
  std::snprintf(expected, sizeof(expected), "%s %d of %.1f", "variant", 7, 2.25);
  EXPECT_STREQ(ArxKit::ErrArxKit("%s %d of %.1f", "variant", 7, 2.25).what(), expected);

  const std::string longText(2000, 'y');
  const ArxKit::ErrArxKit cut("%s", longText.c_str());
  EXPECT_EQ(std::string(cut.what()), longText.substr(0, 1023));

  try {
    throw ArxKit::ErrArxKit("User interrupts!");
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "User interrupts!");
  }
}
