// Read-only files only stay read-only for an unprivileged user (Wine lets root overwrite them),
// so these tests run as one.
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "unzip/package_archive.h"
#include "unzip/zip_builder.h"

namespace {

using luau_test::ReadFileBytes;
using luau_test::ScratchDir;
using luau_test::WriteFileBytes;

std::uint32_t ExtractAll(const std::wstring& archivePath, const std::wstring& base) {
    UniqueArchive archive(OpenArchive(archivePath.c_str()));
    if (!archive) return ARCHIVE_NO_FILE;
    SetBaseFolder(archive.get(), base.c_str());
    return ExtractAllEntries(archive.get());
}

TEST(ReadOnlyEntry, IsCreatedReadOnlyAndNotReplacedByALaterExtraction) {
    // Without this the test would prove nothing.
    const std::wstring probe = ScratchDir() + L"probe.txt";
    WriteFileBytes(probe, "probe");
    ASSERT_TRUE(::SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY));
    UniqueFile writer(
        ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_FALSE(writer) << "a read-only file can be written here: run as an unprivileged user";

    unzip_test::ZipEntrySpec readOnly = unzip_test::File("bin/locked.dll", "first");
    readOnly.externalAttributes = 0x21;
    const std::wstring archive = ScratchDir() + L"package.zip";
    WriteFileBytes(archive, unzip_test::BuildZip({readOnly, unzip_test::File("other.txt", "o")}));
    const std::wstring base = ScratchDir() + L"pkg";
    const std::wstring target = base + L"\\bin\\locked.dll";

    ASSERT_EQ(ExtractAll(archive, base), ARCHIVE_OK);
    EXPECT_TRUE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(ReadFileBytes(target), "first");

    // Again over itself, and with other contents: the read-only file stays as it is.
    EXPECT_EQ(ExtractAll(archive, base), ARCHIVE_NO_FILE);
    readOnly.data = "second";
    WriteFileBytes(archive, unzip_test::BuildZip({readOnly}));
    EXPECT_EQ(ExtractAll(archive, base), ARCHIVE_NO_FILE);
    EXPECT_EQ(ReadFileBytes(target), "first");
    EXPECT_TRUE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
}

}  // namespace
