/*
 * Runs JoinPath over folder and name pairs, with and without a closing backslash, and compares the
 * exact text; a failed row prints its folder.
 */
#include "common/path_text.h"

#include <gtest/gtest.h>

namespace {

TEST(PathText, JoinPathPutsOneBackslashBetween) {
    const struct {
        const wchar_t* folder;
        const wchar_t* name;
        const wchar_t* path;
    } cases[] = {
        {L"C:\\a", L"b", L"C:\\a\\b"},
        {L"C:\\a\\", L"b", L"C:\\a\\b"},
        {L"C:\\", L"b", L"C:\\b"},  // a drive's root keeps its one backslash
        {L"\\\\server\\share", L"b.txt", L"\\\\server\\share\\b.txt"},
        {L"", L"b", L"b"},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.folder, c.name), c.path) << c.folder;
}

}  // namespace
