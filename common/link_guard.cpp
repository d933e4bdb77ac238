#include "common/link_guard.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/bind_function.h"
#include "common/fixed_buffer.h"
#include "common/path_text.h"

std::optional<std::wstring> ReadReachedPath(HANDLE handle) {
    // Room for the "\\?\UNC\" prefix the system puts before a path of full length.
    std::optional<std::wstring> path =
        ReadFixedBuffer<kPathChars + 8>([&](wchar_t* buffer, DWORD size) {
            return ::GetFinalPathNameByHandleW(handle, buffer, size, FILE_NAME_NORMALIZED);
        });
    if (!path || path->empty()) return std::nullopt;
    if (path->rfind(L"\\\\?\\UNC\\", 0) == 0) {
        path->replace(0, 8, L"\\\\");
    } else if (path->rfind(L"\\\\?\\", 0) == 0) {
        path->erase(0, 4);
    }
    return path;
}

bool IsSamePath(std::wstring_view a, std::wstring_view b) {
    return !a.empty() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::optional<DWORD> ReadHandleAttributes(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) {
        return std::nullopt;
    }
    return basic.FileAttributes;
}

UniqueFile OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
    return UniqueFile(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsReachedAs(HANDLE handle, std::wstring_view folderReached, std::wstring_view name,
                 std::wstring* reached) {
    std::optional<std::wstring> path = ReadReachedPath(handle);
    if (!path || folderReached.empty() || !IsSamePath(*path, JoinPath(folderReached, name))) {
        return false;
    }
    if (reached) *reached = std::move(*path);
    return true;
}

std::optional<CheckedEntry> OpenAsItself(const std::wstring& path, std::wstring_view folderReached,
                                         std::wstring_view name, DWORD access, DWORD share) {
    CheckedEntry entry;
    entry.handle = OpenNoFollow(path, access, share);
    if (!entry.handle) return std::nullopt;
    const std::optional<DWORD> attributes = ReadHandleAttributes(entry.handle.get());
    if (!attributes || !IsReachedAs(entry.handle.get(), folderReached, name, &entry.reached)) {
        ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return std::nullopt;
    }
    entry.attributes = *attributes;
    return entry;
}

bool IsPlainFileAt(HANDLE handle, std::wstring_view folderReached, std::wstring_view name,
                   FILE_BASIC_INFO* basic, FILE_STANDARD_INFO* standard) {
    FILE_BASIC_INFO basicRead{};
    FILE_STANDARD_INFO standardRead{};
    if (!basic) basic = &basicRead;
    if (!standard) standard = &standardRead;
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, basic, sizeof(*basic)) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, standard, sizeof(*standard)) ||
        (basic->FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        standard->Directory) {
        return false;
    }
    // A second name could be someone else's file, which we would then write or delete.
    if (standard->NumberOfLinks != 1) return false;
    return IsReachedAs(handle, folderReached, name);
}

std::optional<std::vector<FolderEntry>> ListFolder(HANDLE folder) {
    // Room for one piece of the listing.
    std::vector<std::byte> buffer(16384);
    std::vector<FolderEntry> entries;
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(folder, request, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
        request = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* found =
                reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            FolderEntry entry{
                std::wstring(found->FileName, found->FileNameLength / sizeof(wchar_t)),
                found->FileAttributes};
            if (entry.name != L"." && entry.name != L"..") entries.push_back(std::move(entry));
            if (found->NextEntryOffset == 0) break;
            offset += found->NextEntryOffset;
        }
    }
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return entries;
}

bool RenameThrough(HANDLE handle, const std::wstring& newPath, bool replace) {
    const std::size_t nameBytes = newPath.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::copy(newPath.begin(), newPath.end(), rename->FileName);
    return ::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                        static_cast<DWORD>(buffer.size())) != 0;
}

bool DeleteThrough(HANDLE handle, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic));
    }
    FILE_DISPOSITION_INFO remove{TRUE};
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof(remove)) != 0;
}

bool IsPlainFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// Listing access, not attributes alone: a handle that may read no data takes no part in the
// system's sharing checks and would not keep the folder from being renamed.
constexpr DWORD kHoldAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr DWORD kHoldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

UniqueFile OpenFolderToHold(const std::wstring& path) {
    return OpenNoFollow(path, kHoldAccess, kHoldSharing);
}

std::optional<HeldFolder> HoldPlainFolder(std::wstring_view path) {
    HeldFolder folder;
    folder.path.assign(path);
    // A drive root keeps its backslash ("C:" alone names the current folder of that drive).
    while (folder.path.size() > 1 && folder.path.back() == L'\\' &&
           folder.path[folder.path.size() - 2] != L':') {
        folder.path.pop_back();
    }
    if (folder.path.empty() || !IsPlainFolder(folder.path)) return std::nullopt;
    // A link swapped in between the check above and this open still shows in the handle's own
    // attributes.
    folder.handle = OpenFolderToHold(folder.path);
    if (!folder.handle) return std::nullopt;
    const std::optional<DWORD> attributes = ReadHandleAttributes(folder.handle.get());
    if (!attributes || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(*attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    std::optional<std::wstring> reached = ReadReachedPath(folder.handle.get());
    if (!reached) return std::nullopt;
    folder.reached = std::move(*reached);
    return folder;
}

namespace {

// The native name of a full path: "\??\" before a drive path, "\??\UNC\" before a share.
std::optional<std::wstring> NativePathOf(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
    if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return L"\\??\\" + path;
    return std::nullopt;
}

}  // namespace

std::optional<HeldFolder> CreateHeldFolder(std::wstring_view path,
                                           PSECURITY_DESCRIPTOR descriptor) {
    using NtCreateFileFn =
        NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                         ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto createFile = BindFunction<NtCreateFileFn>(ntdll, "NtCreateFile");
    const auto toError = BindFunction<StatusToErrorFn>(ntdll, "RtlNtStatusToDosError");
    HeldFolder folder;
    folder.path.assign(path);
    while (folder.path.size() > 3 && folder.path.back() == L'\\') folder.path.pop_back();
    const std::optional<std::wstring> native = NativePathOf(folder.path);
    if (!createFile || !toError || !native || folder.path.size() >= kPathChars) {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return std::nullopt;
    }
    UNICODE_STRING name{};
    name.Buffer = const_cast<PWSTR>(native->c_str());
    name.Length = static_cast<USHORT>(native->size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, descriptor);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    // CreateDirectoryW would give no handle, and opening the folder afterwards would leave a
    // moment in which it could be swapped: the native call makes it and opens it at once.
    // Access and sharing are those of every hold, so the two holds get along.
    const NTSTATUS result = createFile(&handle, kHoldAccess | SYNCHRONIZE, &attributes, &status,
                                       nullptr, FILE_ATTRIBUTE_NORMAL, kHoldSharing, FILE_CREATE,
                                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                           FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT,
                                       nullptr, 0);
    if (result < 0) {
        ::SetLastError(toError(result));
        return std::nullopt;
    }
    folder.handle.reset(handle);
    std::optional<std::wstring> reached = ReadReachedPath(folder.handle.get());
    if (!reached) return std::nullopt;
    folder.reached = std::move(*reached);
    return folder;
}

bool RenameInto(HANDLE handle, const HeldFolder& folder, std::wstring_view name, bool replace) {
    using SetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
    using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);
    constexpr int kFileRenameInformation = 10;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto setInformation = BindFunction<SetInformationFileFn>(ntdll, "NtSetInformationFile");
    const auto toError = BindFunction<StatusToErrorFn>(ntdll, "RtlNtStatusToDosError");
    if (!setInformation || !toError || name.empty() ||
        name.find_first_of(L"\\/:") != std::wstring_view::npos) {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    // The native call: Wine's SetFileInformationByHandle refuses a name relative to a folder.
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = folder.handle.get();
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::copy(name.begin(), name.end(), rename->FileName);
    IO_STATUS_BLOCK status{};
    const NTSTATUS result = setInformation(
        handle, &status, rename, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
    if (result < 0) {
        ::SetLastError(toError(result));
        return false;
    }
    return true;
}

UniqueFile OpenPlainFileIn(const HeldFolder& folder, std::wstring_view name, DWORD access,
                           DWORD share, bool create) {
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring_view::npos) return {};
    const std::wstring path = JoinPath(folder.path, name);
    UniqueFile file = OpenNoFollow(path, access, share, FILE_ATTRIBUTE_NORMAL);
    // CREATE_NEW fails on any name that exists, a dangling link included, so nothing is made
    // where a link points.
    if (!file && create && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        file.reset(::CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    if (!file || !IsPlainFileAt(file.get(), folder.reached, name)) return {};
    return file;
}
