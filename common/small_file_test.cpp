// The capped read of a small file, on real files under Wine.

#include "common/small_file.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

// Each case reads with a bound of 16, so 16 bytes must come back whole and 17 must be refused.
TEST(SmallFileTest, WholeUpToTheBoundAndNothingPastIt) {
    const std::wstring folder = luau_test::ScratchDir() + L"small-files\\";
    luau_test::MakeFolders(folder);
    const struct {
        const char* name;
        std::string bytes;  // empty and no file: a missing one
        bool present;
        std::optional<std::string> read;
        SmallFileFailure failure;
    } cases[] = {
        {"empty", "", true, "", SmallFileFailure::kNone},
        {"short", "abc\r\n", true, "abc\r\n", SmallFileFailure::kNone},
        {"at the bound", std::string(16, 'x'), true, std::string(16, 'x'), SmallFileFailure::kNone},
        {"past the bound", std::string(17, 'x'), true, std::nullopt, SmallFileFailure::kTooLarge},
        {"missing", "", false, std::nullopt, SmallFileFailure::kCannotOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = folder + luau_test::Widen(c.name);
        if (c.present) luau_test::WriteFileBytes(path, c.bytes);
        // Starts at a reason that none of the cases expects, so a call that leaves it unset fails
        // the check below, a successful one included: success has to write kNone.
        SmallFileFailure failure = SmallFileFailure::kCannotRead;
        EXPECT_EQ(ReadSmallFile(path, 16, &failure), c.read);
        EXPECT_EQ(failure, c.failure);
        if (c.present) {
            // The same through a handle of one's own.
            const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(file);
            // Leaves out `failure`, which covers the default null pointer as well. The handle is
            // freshly opened, so its file pointer stands at the start.
            EXPECT_EQ(ReadSmallFile(file.get(), 16), c.read);
        }
    }
}

TEST(SmallFileTest, AFileSomeoneWritesIsNotOpenedAndSaysWhy) {
    const std::wstring path = luau_test::ScratchDir() + L"being-written";
    // Share mode 0 shuts out every other open while `writer` lives, so it has to stay open until
    // the read has been tried.
    const UniqueFile writer(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer);
    SmallFileFailure failure = SmallFileFailure::kNone;
    EXPECT_FALSE(ReadSmallFile(path, 16, &failure));
    EXPECT_EQ(failure, SmallFileFailure::kCannotOpen);
    // A failed open returns before the size is asked for, so this is the code CreateFileW left.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
