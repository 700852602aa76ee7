/*
 * Checks that a ValidationException can be caught as std::logic_error, returns its message from
 * what(), and keeps the property name passed as its first argument. The one-argument form has an
 * empty property name.
 */
#include "library/ValidationException.hpp"

#include <gtest/gtest.h>

namespace Halvoric::Qrv {
namespace {

TEST(ValidationException, MessageAndPropertyName) {
  try {
    throw ValidationException("com.halvoric.interactivetransfer.engine.files",
                              "Missing files to transfer");
  } catch (const std::logic_error& e) {  // caught as the standard base
    EXPECT_STREQ(e.what(), "Missing files to transfer");
    // The cast succeeds only because the object thrown really is a ValidationException.
    const auto* validation = dynamic_cast<const ValidationException*>(&e);
    ASSERT_NE(validation, nullptr);
    EXPECT_EQ(validation->getPropertyName(), "com.halvoric.interactivetransfer.engine.files");
  }
  const ValidationException plain("There is already an active transfer");
  EXPECT_STREQ(plain.what(), "There is already an active transfer");
  EXPECT_EQ(plain.getPropertyName(), "");
}

}  // namespace
}  // namespace Halvoric::Qrv
