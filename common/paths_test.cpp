#include "common/paths.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/path_limits.h"
#include "testing/test_support.h"

namespace {

TEST(PathsTest, DerivedFromModuleAndTemp) {
    const std::wstring moduleDir = GetModuleDir();
    EXPECT_EQ(moduleDir, luau_test::BinDir());
    EXPECT_EQ(GetWorkDir(), luau_test::TempDir() + L"LuAutoUpdate\\");
    EXPECT_EQ(GetPackagePath(L"2.1.0.7"),
              luau_test::TempDir() + L"LuAutoUpdate\\LuAutoUpdate_2.1.0.7");
    EXPECT_EQ(GetClientPath(), moduleDir + L"Velquist-Dureza.exe");
    EXPECT_EQ(GetInstallRoot(), CutAtLastBackslash(CutAtLastBackslash(moduleDir)));
}

TEST(PathsTest, CutAtLastBackslash) {
    EXPECT_EQ(CutAtLastBackslash(L"C:\\a\\b.exe"), L"C:\\a");
    EXPECT_EQ(CutAtLastBackslash(L"C:\\b.exe"), L"C:");
    EXPECT_EQ(CutAtLastBackslash(L"C:"), L"");
    EXPECT_EQ(CutAtLastBackslash(L""), L"");
}

TEST(PathsTest, WorkDirFollowsTheTemporaryFolder) {
    // A program run with another temporary folder works elsewhere.
    const std::wstring other = luau_test::ScratchDir() + L"other-temp";
    luau_test::MakeFolders(other);
    const std::wstring before = GetWorkDir();
    ::SetEnvironmentVariableW(L"TMP", other.c_str());
    EXPECT_EQ(GetWorkDir(), other + L"\\LuAutoUpdate\\");
    ::SetEnvironmentVariableW(L"TMP", (luau_test::ScratchDir() + L"tmp").c_str());
    EXPECT_EQ(GetWorkDir(), before);
}

}  // namespace

namespace {

TEST(PathsTest, ProgramAtADriveRoot) {
    const std::wstring probe =
        L"C:\\luau-probe-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
    ASSERT_TRUE(
        ::CopyFileW((luau_test::BinDir() + L"luau_path_probe.exe").c_str(), probe.c_str(), FALSE));
    const std::wstring out = luau_test::ScratchDir() + L"probe.txt";
    auto child = luau_test::ChildProcess::Start(probe, L"/OUT=" + out);
    EXPECT_TRUE(child.Wait(30000).has_value());
    ::DeleteFileW(probe.c_str());
    const auto bytes = luau_test::ReadFileBytes(out);
    ASSERT_TRUE(bytes.has_value());
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / 2);
    EXPECT_EQ(text, L"C:\\\n\n");  // the drive root with its backslash; no install root above it
}

TEST(PathsTest, ModuleDeeperThanAPathBufferHasNoPath) {
    // Cut at the buffer, a module's path would name another folder (where an update would go).
    // Windows starts no program from so deep a folder, but it loads a library from there.
    const std::wstring deep = L"\\\\?\\" + luau_test::ScratchDir() + L"deep";
    std::wstring folder = deep;
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    // 250 characters of folder: the library's path just passes a path buffer, and each
    // folder's own path still fits, so the test can remove what it made.
    const std::size_t target = 4 + 250;
    while (folder.size() < target) {
        folder += L"\\" + std::wstring(std::min<std::size_t>(40, target - folder.size() - 1), L'd');
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << ::GetLastError();
    }
    const std::wstring library = folder + L"\\Skorrin.dll";
    ASSERT_GE(library.size() - 4, kPathChars);
    ASSERT_TRUE(
        ::CopyFileW((luau_test::BinDir() + L"Skorrin.dll").c_str(), library.c_str(), FALSE));
    UniqueModule loaded(::LoadLibraryExW(library.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
    ASSERT_TRUE(loaded) << ::GetLastError();
    EXPECT_EQ(ReadModulePath(loaded.get()), std::nullopt);
    EXPECT_EQ(ReadModulePath(), luau_test::BinDir() + L"common_win_test.exe");
    loaded.reset();
    // Removed here: a path this long is beyond the scratch folder's clean-up.
    ::DeleteFileW(library.c_str());
    for (std::wstring at = folder; at.size() >= deep.size(); at.resize(at.rfind(L'\\'))) {
        ::RemoveDirectoryW(at.c_str());
    }
    EXPECT_FALSE(luau_test::PathExists(deep));
}

}  // namespace
