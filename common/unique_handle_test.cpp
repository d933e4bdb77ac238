#include "common/unique_handle.h"

#include <gtest/gtest.h>

namespace {

TEST(UniqueHandleTest, FileHandlesTakeNullAndInvalidAsNone) {
    // Some calls report failure with INVALID_HANDLE_VALUE, others with null.
    EXPECT_FALSE(UniqueFile(nullptr));
    EXPECT_FALSE(UniqueFile(INVALID_HANDLE_VALUE));
    UniqueFile file;
    *file.put() = nullptr;
    EXPECT_FALSE(file);
    EXPECT_EQ(file.release(), INVALID_HANDLE_VALUE) << "none is stored one way";
}

TEST(UniqueHandleTest, ClosingKeepsTheLastError) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    ::SetLastError(ERROR_FILE_NOT_FOUND);  // the failure a caller is about to report
    event.reset();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(event);
}

}  // namespace
