#include "updater/package_folder.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "common/unique_handle.h"

namespace {

// The SID of the user this process runs as, in its string form.
std::wstring CurrentUserSid() {
    UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    UniqueLocalText text;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                  text.put())) {
        return {};
    }
    return text.get();
}

}  // namespace

std::wstring PackageFolderSddl() {
    const std::wstring user = CurrentUserSid();
    if (user.empty()) return {};
    // P: protected; OICI: inherited by files and folders; FA full access; FRFX read and
    // execute. OW (owner rights) takes from the owner its implicit right to change the DACL.
    return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;OW)(A;OICI;FRFX;;;" + user + L")";
}

std::optional<HeldFolder> CreatePackageFolder(const std::wstring& path) {
    const std::wstring sddl = PackageFolderSddl();
    UniqueLocalDescriptor descriptor;
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr)) {
        return std::nullopt;
    }
    return CreateHeldFolder(path, descriptor.get());
}
