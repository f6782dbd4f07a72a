#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <string>

using namespace Corvane::Halvern::Foundation;

// The library a test program loads is the one built from these headers, so
// the run-time answers must be the header's, and the string must spell the
// numbers.
TEST(PublicVersion, RuntimeQueryAgreesWithTheVersionHeader) {
    EXPECT_EQ(libraryVersionMajor(), CRVHX_VERSION_MAJOR);
    EXPECT_EQ(libraryVersionMinor(), CRVHX_VERSION_MINOR);
    EXPECT_EQ(libraryVersionPatch(), CRVHX_VERSION_PATCH);
    ASSERT_NE(libraryVersionString(), nullptr);
    EXPECT_EQ(std::string(libraryVersionString()), CRVHX_VERSION_STRING);
    EXPECT_EQ(std::string(libraryVersionString()),
        std::to_string(libraryVersionMajor()) + "." + std::to_string(libraryVersionMinor()) + "." +
            std::to_string(libraryVersionPatch()));
}
