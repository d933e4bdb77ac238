// The package folder: its permissions as the updater passes them, and its hold from the moment
// it is made. Wine does not keep a descriptor given at creation (it reports one made from the
// Unix owner and mode) and enforces no ACL: that the user cannot write below the folder only
// Windows shows; here the descriptor passed and the hold are what can be checked.

#include "updater/package_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/unique_handle.h"
#include "testing/test_support.h"

namespace {

std::wstring SidText(PSID sid) {
    UniqueLocalText text;
    return ::ConvertSidToStringSidW(sid, text.put()) ? std::wstring(text.get()) : L"?";
}

std::wstring DaclText(PSECURITY_DESCRIPTOR descriptor) {
    UniqueLocalText text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
        return L"?";
    }
    return text.get();
}

std::wstring OwnSid() {
    UniqueHandle token;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size));
    return SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

TEST(PackageFolderTest, OnlyAdministratorsAndSystemMayWriteAndFilesInheritIt) {
    const std::wstring sddl = PackageFolderSddl();
    std::printf("package folder descriptor: %s\n", luau_test::Narrow(sddl).c_str());
    UniqueLocalDescriptor descriptor;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr));

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the temporary folder";

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    std::map<std::wstring, ACCESS_MASK> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
            << "passed to every file and folder below";
        granted[SidText(const_cast<DWORD*>(&allowed->SidStart))] |= allowed->Mask;
    }
    const ACCESS_MASK readOnly = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    const std::map<std::wstring, ACCESS_MASK> expected = {
        {L"S-1-5-18", FILE_ALL_ACCESS},      // SYSTEM
        {L"S-1-5-32-544", FILE_ALL_ACCESS},  // Administrators
        {L"S-1-3-4", readOnly},              // the owner: no implicit right to change the DACL
        {OwnSid(), readOnly},                // the user who runs the update
    };
    EXPECT_EQ(granted, expected);
}

TEST(PackageFolderTest, IsHeldFromItsMakingAndNeverMadeWhereSomethingStands) {
    const std::wstring path = luau_test::ScratchDir() + L"LuAutoUpdate_2.0.0.0";
    std::optional<HeldFolder> held = CreatePackageFolder(path);
    ASSERT_TRUE(held) << ::GetLastError();
    EXPECT_EQ(held->path, path);
    EXPECT_TRUE(luau_test::PathExists(path));
    EXPECT_FALSE(::MoveFileExW(path.c_str(), (path + L"-moved").c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // What the system reports back: on Windows the descriptor passed; Wine makes one up.
    PSECURITY_DESCRIPTOR readBack = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &readBack),
              static_cast<DWORD>(ERROR_SUCCESS));
    UniqueLocalDescriptor owned(readBack);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(readBack, &control, &revision);
    std::printf("read back: %s\n", luau_test::Narrow(DaclText(readBack)).c_str());
    if (control & SE_DACL_PROTECTED) {
        EXPECT_EQ(DaclText(readBack), PackageFolderSddl());
    }

    // Anything under the name, a folder or a link planted there, is refused, not taken over.
    EXPECT_FALSE(CreatePackageFolder(path));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    const std::wstring target = luau_test::ScratchDir() + L"elsewhere";
    luau_test::MakeFolders(target);
    const std::wstring link = luau_test::ScratchDir() + L"LuAutoUpdate_3.0.0.0";
    luau_test::PlantUnixLink(target, link);
    EXPECT_FALSE(CreatePackageFolder(link));

    held.reset();
    EXPECT_TRUE(::MoveFileExW(path.c_str(), (path + L"-moved").c_str(), 0)) << "let go";
}

}  // namespace
