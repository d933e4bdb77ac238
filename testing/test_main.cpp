#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace luau_test {
void InitScratch();
void RemoveScratch();
}  // namespace luau_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    luau_test::InitScratch();
    const int result = RUN_ALL_TESTS();
    // A failed test leaves its folder behind for a look.
    if (result == 0) luau_test::RemoveScratch();
    return result;
}
