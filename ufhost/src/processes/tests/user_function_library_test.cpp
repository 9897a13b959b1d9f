/*
 * Loads real library files through UserFunctionLibrary: one with ufusr, one without it and one
 * that is absent. The refusals go through loadError, which turns the thrown message into text to
 * compare.
 */
#include "user_function_library.h"

#include <gtest/gtest.h>

#include <string>

namespace ufhost {
namespace {

std::string loadError(const std::string& path) {
  try {
    UserFunctionLibrary library(path);
  } catch (const LibraryError& error) {
    return error.what();
  }
  return "loaded";
}

TEST(UserFunctionLibrary, LoadsTheUserFunction) {
  UserFunctionLibrary library(USER_FUNCTION_LIBRARY);
  EXPECT_NE(library.entry(), nullptr);
}

TEST(UserFunctionLibrary, LibraryWithoutUfusrIsNamedAndRefused) {
  EXPECT_EQ(loadError(LIBRARY_WITHOUT_UFUSR),
            std::string(LIBRARY_WITHOUT_UFUSR) +
                ": the library has no function ufusr; is it a user function?");
}

TEST(UserFunctionLibrary, MissingLibraryIsNamed) {
  std::string message = loadError("no-such-library.so");
  // Searching backwards from position 0 can match only at the start, so the system's own reason
  // after the prefix may vary.
  EXPECT_EQ(message.rfind("no-such-library.so: cannot load the user function library: ", 0), 0u)
      << message;
}

}  // namespace
}  // namespace ufhost
