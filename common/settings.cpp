#include "common/settings.h"

#include <windows.h>

#include <optional>

#include "common/link_guard.h"
#include "common/path_text.h"
#include "common/paths.h"
#include "common/profile_text.h"
#include "common/small_file.h"
#include "common/staged_names.h"
#include "common/text.h"
#include "common/work_dir.h"

namespace {

constexpr wchar_t kFileName[] = L"Upgrade.ini";
constexpr wchar_t kSection[] = L"LUUPDATE";
constexpr std::size_t kVersionChars = 259;
// A settings file holds four short lines; anything much larger is not ours and reads as empty.
constexpr DWORD kMaxFileBytes = 64 * 1024;
// A file that anyone has open cannot be replaced, and readers hold it for the length of one small
// read (the client reads it every 200 ms while it waits for the download to be recorded): the
// replacement is tried again for this long before the write is given up.
constexpr DWORD kReplaceWaitMs = 1000;
constexpr DWORD kReplaceRetryMs = 10;

enum class Encoding { Ansi, Utf16, Utf8 };

struct ProfileFile {
    Encoding encoding = Encoding::Ansi;
    std::wstring text;
};

constexpr char kUtf16Mark[] = "\xFF\xFE";
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

std::wstring FromAnsi(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    const int length = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, text.data(), length);
    return text;
}

// Characters the code page lacks become "?", as the profile functions write them.
std::string ToAnsi(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    }
    return bytes;
}

ProfileFile Decode(std::string_view bytes) {
    ProfileFile file;
    if (bytes.starts_with(kUtf16Mark)) {
        file.encoding = Encoding::Utf16;
        bytes.remove_prefix(2);
        file.text.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < file.text.size(); ++i) {
            file.text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        }
    } else if (bytes.starts_with(kUtf8Mark)) {
        file.encoding = Encoding::Utf8;
        file.text = Utf8ToWide(bytes.substr(3));
    } else {
        file.text = FromAnsi(bytes);
    }
    return file;
}

std::string Encode(const ProfileFile& file) {
    switch (file.encoding) {
        case Encoding::Utf16: {
            std::string bytes(kUtf16Mark);
            for (const wchar_t c : file.text) {
                bytes.push_back(static_cast<char>(c & 0xFF));
                bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
            }
            return bytes;
        }
        case Encoding::Utf8:
            return kUtf8Mark + WideToUtf8(file.text);
        case Encoding::Ansi:
            break;
    }
    return ToAnsi(file.text);
}

std::optional<std::wstring> ReadValue(std::wstring_view key) {
    const HeldFolder* folder = HoldWorkDir(false);
    if (!folder) return std::nullopt;
    const UniqueFile file = OpenPlainFileIn(*folder, kFileName, GENERIC_READ, FILE_SHARE_READ,
                                            /*create=*/false);
    if (!file) return std::nullopt;
    const std::optional<std::string> bytes = ReadSmallFile(file.get(), kMaxFileBytes);
    if (!bytes) return std::nullopt;
    return FindProfileValue(Decode(*bytes).text, kSection, key);
}

// The file as it stands, to be rewritten: empty when it is missing, or cannot be read or is too
// large to be ours (it is written anew); nullopt when anything but a plain file of the folder
// stands under its name (a link, a folder) or it is in use.
std::optional<ProfileFile> ReadForRewrite(const HeldFolder& folder) {
    // Shared with readers only: no write is under way while it is read.
    const UniqueFile file =
        OpenPlainFileIn(folder, kFileName, GENERIC_READ, FILE_SHARE_READ, /*create=*/false);
    if (file) return Decode(ReadSmallFile(file.get(), kMaxFileBytes).value_or(std::string()));
    const std::wstring path = JoinPath(folder.path, kFileName);
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        return ProfileFile{};
    }
    return std::nullopt;
}

// The file in the making `staged` renamed over the settings file, once no reader has that open.
bool ReplaceWithStaged(HANDLE staged, const HeldFolder& folder) {
    const ULONGLONG deadline = ::GetTickCount64() + kReplaceWaitMs;
    for (;;) {
        if (RenameInto(staged, folder, kFileName, /*replace=*/true)) return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            ::GetTickCount64() >= deadline) {
            return false;
        }
        ::Sleep(kReplaceRetryMs);
    }
}

// Written whole under another name, then renamed over the file in one step: a write that fails
// half-way (a full disk) or a file that cannot be replaced (held open for longer than a read
// takes) leaves the file as it was.
// The name in the making is opened as a plain file of the folder, never through a link there;
// one an earlier run left is written over.
void WriteWhole(const HeldFolder& folder, const std::string& bytes) {
    const UniqueFile staged = OpenPlainFileIn(folder, std::wstring(kFileName) + kStagedSuffix,
                                              GENERIC_WRITE | DELETE, 0, /*create=*/true);
    if (!staged) return;
    DWORD written = 0;
    if (::WriteFile(staged.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr) &&
        written == bytes.size() && ::SetEndOfFile(staged.get()) &&
        ReplaceWithStaged(staged.get(), folder)) {
        return;
    }
    DeleteThrough(staged.get());
}

}  // namespace

std::wstring GetSettingsPath() {
    const std::wstring dir = GetWorkDir();
    return dir.empty() ? dir : dir + kFileName;
}

bool ReadSettingInt(std::wstring_view key, std::int32_t& value) {
    const std::optional<std::wstring> text = ReadValue(key);
    if (!text) return false;
    const std::optional<std::int32_t> number = ParseProfileInt(*text);
    if (!number || *number == -1) return false;
    value = *number;
    return true;
}

bool ReadSettingVersion(std::wstring& text) {
    std::optional<std::wstring> value = ReadValue(L"VERSION");
    if (!value || value->empty()) return false;
    if (value->size() > kVersionChars) value->resize(kVersionChars);
    text = std::move(*value);
    return true;
}

void WriteSettingInt(std::wstring_view key, std::int32_t value) {
    WriteSettingString(key, std::to_wstring(value));
}

void WriteSettingString(std::wstring_view key, std::wstring_view value) {
    // A line break would write a line of its own choosing.
    if (key.find_first_of(L"\r\n=[") != std::wstring_view::npos ||
        value.find_first_of(L"\r\n") != std::wstring_view::npos) {
        return;
    }
    const HeldFolder* folder = HoldWorkDir(true);
    if (!folder) return;
    std::optional<ProfileFile> profile = ReadForRewrite(*folder);
    if (!profile) return;
    profile->text = SetProfileValue(profile->text, kSection, key, value);
    WriteWhole(*folder, Encode(*profile));
}
