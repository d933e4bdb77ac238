#include "unzip/package_archive.h"

#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/fixed_buffer.h"
#include "common/link_guard.h"
#include "common/staged_names.h"
#include "common/text.h"
#include "unzip/archive_reader.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::u16string ToU16(const wchar_t* text) {
    std::u16string out;
    if (text != nullptr) {
        for (; *text != L'\0'; ++text) out.push_back(static_cast<char16_t>(*text));
    }
    return out;
}

std::wstring ToWide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

FILETIME ToFileTime(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Reads with an explicit offset, so that handles of the one open file can be read from several
// threads at once.
class FileSource final : public unzip::ArchiveSource {
  public:
    FileSource(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
    // A duplicate of the held handle, for another thread: the same open file, never reopened.
    FileSource(UniqueFile duplicate, std::uint64_t size)
        : file_(duplicate.get()), size_(size), owned_(std::move(duplicate)) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!::ReadFile(file_, buffer, static_cast<DWORD>(size), &got, &at)) return 0;
        return got;
    }

  private:
    HANDLE file_;
    std::uint64_t size_;
    UniqueFile owned_;
};

bool IsLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folders the extraction holds, by KeyOf their path, shared by the platforms of all the
// threads that unpack one archive; kept until the last of them is gone.
struct HeldFolders {
    std::mutex mutex;
    std::unordered_map<std::wstring, UniqueFile> folders;
};

class Win32Platform final : public unzip::ExtractPlatform {
  public:
    Win32Platform() : held_(std::make_shared<HeldFolders>()) {}
    explicit Win32Platform(std::shared_ptr<HeldFolders> held) : held_(std::move(held)) {}
    const std::shared_ptr<HeldFolders>& heldFolders() const { return held_; }

    FolderResult MakeFolder(const std::u16string& path, bool guarded) override {
        const std::wstring folder = ToWide(path);
        if (!guarded) {
            if (::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
                ::CreateDirectoryW(folder.c_str(), nullptr);
            }
            return FolderResult::kReady;
        }
        std::wstring key = KeyOf(folder);
        // One thread at a time checks, makes and holds a folder.
        std::lock_guard lock(held_->mutex);
        if (held_->folders.contains(key)) return FolderResult::kReady;
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (IsLink(attributes)) return FolderResult::kLink;
        if (attributes == INVALID_FILE_ATTRIBUTES) ::CreateDirectoryW(folder.c_str(), nullptr);
        // Held, a checked folder cannot be renamed or replaced by a link while the extraction
        // still writes below it.
        UniqueFile handle = OpenFolderToHold(folder);
        if (!handle) {
            // One that could not be made shows when the file cannot be created; one that is
            // there but cannot be held (someone holds it for deletion) is not written into.
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                       ? FolderResult::kReady
                       : FolderResult::kNotHeld;
        }
        if (const std::optional<DWORD> attributes = ReadHandleAttributes(handle.get())) {
            if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderResult::kLink;
            if (!(*attributes & FILE_ATTRIBUTE_DIRECTORY)) return FolderResult::kReady;
        }
        held_->folders.emplace(std::move(key), std::move(handle));
        return FolderResult::kReady;
    }

    std::uint32_t CreateTarget(const std::u16string& path, std::uint32_t attributes,
                               bool guarded) override {
        const std::wstring file = ToWide(path);
        if (const std::uint32_t removed = RemoveExisting(file, guarded); removed != ARCHIVE_OK) {
            return removed;
        }
        // Written under another name until it is whole (CommitTarget): an unpack ended halfway
        // (a crash, a power cut) leaves no half-written file under the name the move installs.
        const std::wstring partial = file + kUnpackingSuffix;
        const auto create = [&] {
            target_.reset(::CreateFileW(partial.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                        CREATE_NEW, attributes, nullptr));
            return target_.is_valid();
        };
        if (!create()) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return ARCHIVE_NO_FILE;
            if (const std::uint32_t removed = RemoveExisting(partial, guarded);
                removed != ARCHIVE_OK) {
                return removed;
            }
            if (!create()) return ARCHIVE_NO_FILE;
        }
        targetName_ = file;
        return ARCHIVE_OK;
    }

    bool WriteTarget(const std::uint8_t* data, std::size_t size) override {
        DWORD written = 0;
        return ::WriteFile(target_.get(), data, static_cast<DWORD>(size), &written, nullptr) &&
               written == size;
    }

    void SetTargetTimes(const unzip::EntryTimes& times) override {
        const FILETIME creation = ToFileTime(times.creation);
        const FILETIME access = ToFileTime(times.access);
        const FILETIME write = ToFileTime(times.write);
        ::SetFileTime(target_.get(), &creation, &access, &write);
    }

    // Renamed through its handle, never over anything that took the name meanwhile.
    bool CommitTarget() override { return RenameThrough(target_.get(), targetName_, false); }

    void CloseTarget() override { target_.reset(); }

    std::uint64_t DosTimeToUtc(std::uint16_t date, std::uint16_t time) override {
        const FILETIME local = DosTimeToFileTime(date, time);
        FILETIME utc{};
        if ((local.dwLowDateTime == 0 && local.dwHighDateTime == 0) ||
            !::LocalFileTimeToFileTime(&local, &utc)) {
            return 0;
        }
        return static_cast<std::uint64_t>(utc.dwHighDateTime) << 32 | utc.dwLowDateTime;
    }

  private:
    // Wine shows a symbolic link to a file as a plain file (and follows it when the file is
    // deleted), but the path the open file resolves to tells: it must be the file's own name in
    // its own (checked) folder.
    // An existing file is deleted (and the entry written anew) rather than overwritten: a name
    // that is a link (or a hard link) is removed itself, and nothing is written through it. A
    // read-only file or one in use cannot be deleted, so it is not replaced.
    std::uint32_t RemoveExisting(const std::wstring& file, bool guarded) {
        const DWORD attributes = ::GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return ARCHIVE_OK;
        if (guarded && (IsLink(attributes) || !ResolvesToItself(file))) return ARCHIVE_LINK;
        return ::DeleteFileW(file.c_str()) ? ARCHIVE_OK : ARCHIVE_NO_FILE;
    }

    // The file, opened as itself, is reached as its own name in its folder, which is held (a
    // guarded target's folders all are) and was checked to be no link.
    bool ResolvesToItself(const std::wstring& file) {
        const std::size_t split = file.find_last_of(L"\\/");
        if (split == std::wstring::npos) return false;
        HANDLE folder = nullptr;
        {
            std::lock_guard lock(held_->mutex);
            const auto found = held_->folders.find(KeyOf(file.substr(0, split)));
            if (found == held_->folders.end()) return false;
            folder = found->second.get();  // held, and so open, as long as held_ lives
        }
        const std::optional<std::wstring> folderReached = ReadReachedPath(folder);
        if (!folderReached) return false;
        const std::optional<CheckedEntry> target =
            OpenAsItself(file, *folderReached, file.substr(split + 1), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        return target && !(target->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }

    // One spelling for one folder: separators, a trailing one, and ASCII case.
    static std::wstring KeyOf(const std::wstring& folder) {
        std::wstring key;
        key.reserve(folder.size());
        for (wchar_t c : folder) {
            if (c == L'/') c = L'\\';
            c = ToUpperAscii(c);
            if (c == L'\\' && !key.empty() && key.back() == L'\\') continue;
            key.push_back(c);
        }
        while (!key.empty() && key.back() == L'\\') key.pop_back();
        return key;
    }

    UniqueFile target_;
    std::wstring targetName_;  // the name the target takes once it is whole
    std::shared_ptr<HeldFolders> held_;
};

}  // namespace

struct PackageArchive {
    UniqueFile file;
    std::unique_ptr<FileSource> source;
    Win32Platform platform;
    std::unique_ptr<unzip::ArchiveReader> reader;
};

PackageArchive* OpenArchive(const wchar_t* path) {
    if (path == nullptr) return nullptr;
    return OpenArchiveFile(
        UniqueFile(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)));
}

PackageArchive* OpenArchiveFile(UniqueFile file) {
    if (!file) return nullptr;
    auto archive = std::make_unique<PackageArchive>();
    archive->file = std::move(file);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(archive->file.get(), &size)) return nullptr;
    archive->source = std::make_unique<FileSource>(archive->file.get(),
                                                   static_cast<std::uint64_t>(size.QuadPart));
    archive->reader = unzip::ArchiveReader::Open(*archive->source, archive->platform);
    if (!archive->reader) return nullptr;
    // A current directory that does not fit leaves no usable base folder until one is set.
    const std::wstring current = ReadFixedBuffer<kPathChars>([](wchar_t* buffer, DWORD size) {
                                     return ::GetCurrentDirectoryW(size, buffer);
                                 }).value_or(L"");
    archive->reader->SetBaseFolder(ToU16(current.c_str()));
    return archive.release();
}

std::uint32_t SetBaseFolder(PackageArchive* archive, const wchar_t* folder) {
    if (archive == nullptr || folder == nullptr) return ARCHIVE_ARGS;
    return archive->reader->SetBaseFolder(ToU16(folder));
}

std::uint32_t GetEntry(PackageArchive* archive, std::int32_t index, ArchiveEntry* entry) {
    if (archive == nullptr || entry == nullptr) return ARCHIVE_ARGS;
    unzip::EntryInfo info;
    const std::uint32_t result = archive->reader->GetEntry(index, info);
    if (result != ARCHIVE_OK) return result;
    entry->index = info.index;
    const std::size_t length = std::min(info.name.size(), std::size(entry->name) - 1);
    for (std::size_t i = 0; i < length; ++i) entry->name[i] = static_cast<wchar_t>(info.name[i]);
    entry->name[length] = L'\0';
    entry->attributes = info.attributes;
    entry->accessTime = ToFileTime(info.times.access);
    entry->creationTime = ToFileTime(info.times.creation);
    entry->writeTime = ToFileTime(info.times.write);
    entry->compressedSize = info.compressedSize;
    entry->uncompressedSize = info.uncompressedSize;
    return ARCHIVE_OK;
}

std::uint32_t ExtractEntry(PackageArchive* archive, std::int32_t index, const wchar_t* targetName) {
    if (archive == nullptr || targetName == nullptr) return ARCHIVE_ARGS;
    return archive->reader->ExtractEntry(index, ToU16(targetName));
}

std::uint32_t CloseArchive(PackageArchive* archive) {
    delete archive;
    return ARCHIVE_OK;
}

std::uint32_t ReadArchiveFile(PackageArchive* archive,
                              const std::function<void(std::span<const std::uint8_t>)>& sink) {
    if (archive == nullptr) return ARCHIVE_ARGS;
    return archive->reader->ReadWholeArchive(sink);
}

void MakeFolderChain(const wchar_t* base, const wchar_t* folder) {
    Win32Platform platform;
    const std::u16string baseText = ToU16(base);
    unzip::ArchiveReader::MakeFolderChain(platform, base != nullptr ? &baseText : nullptr,
                                          ToU16(folder));
}

FILETIME DosTimeToFileTime(WORD dosDate, WORD dosTime) {
    const unzip::DosFields fields = unzip::SplitDosTime(dosDate, dosTime);
    SYSTEMTIME system{};
    system.wYear = static_cast<WORD>(fields.year);
    system.wMonth = static_cast<WORD>(fields.month);
    system.wDay = static_cast<WORD>(fields.day);
    system.wHour = static_cast<WORD>(fields.hour);
    system.wMinute = static_cast<WORD>(fields.minute);
    system.wSecond = static_cast<WORD>(fields.second);
    FILETIME local{};
    if (!::SystemTimeToFileTime(&system, &local)) return FILETIME{};
    return local;
}

std::uint32_t ExtractAllEntries(PackageArchive* archive, std::int32_t* failedIndex) {
    if (archive == nullptr) return ARCHIVE_ARGS;
    // Another thread's reader: a duplicate of the held handle, the folders held in common.
    const auto openLane = [archive]() -> std::unique_ptr<unzip::ReaderLane> {
        HANDLE duplicate = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), archive->file.get(), ::GetCurrentProcess(),
                               &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            return nullptr;
        }
        auto lane = std::make_unique<unzip::ReaderLane>();
        lane->source = std::make_unique<FileSource>(UniqueFile(duplicate), archive->source->Size());
        lane->platform = std::make_unique<Win32Platform>(archive->platform.heldFolders());
        lane->reader = unzip::ArchiveReader::Open(*lane->source, *lane->platform);
        return lane;
    };
    return unzip::ExtractAllEntries(*archive->reader, openLane, failedIndex);
}

namespace {

// One entry's data into memory: no folder or file is made anywhere.
class MemoryTarget final : public unzip::ExtractPlatform {
  public:
    explicit MemoryTarget(std::size_t limit) : limit_(limit) {}
    FolderResult MakeFolder(const std::u16string&, bool) override { return FolderResult::kReady; }
    std::uint32_t CreateTarget(const std::u16string&, std::uint32_t, bool) override {
        bytes.clear();
        return ARCHIVE_OK;
    }
    bool WriteTarget(const std::uint8_t* data, std::size_t size) override {
        if (size > limit_ - bytes.size()) return false;
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    void SetTargetTimes(const unzip::EntryTimes&) override {}
    void CloseTarget() override {}
    std::uint64_t DosTimeToUtc(std::uint16_t, std::uint16_t) override { return 0; }

    std::string bytes;

  private:
    std::size_t limit_;
};

}  // namespace

std::uint32_t ReadEntryIntoMemory(PackageArchive* archive, std::wstring_view name,
                                  std::size_t limit, std::optional<std::string>& bytes) {
    bytes.reset();
    if (archive == nullptr) return ARCHIVE_ARGS;
    const std::int32_t count = archive->reader->EntryCount();
    for (std::int32_t i = 0; i < count; ++i) {
        // An entry that cannot be described is no manifest; unpacking refuses it later.
        unzip::EntryInfo info;
        if (archive->reader->GetEntry(i, info) != ARCHIVE_OK || ToWide(info.name) != name) {
            continue;
        }
        // A reader of its own over the same handle, so the unpacking reader keeps its place.
        MemoryTarget target(limit);
        const std::unique_ptr<unzip::ArchiveReader> reader =
            unzip::ArchiveReader::Open(*archive->source, target);
        if (!reader) return ARCHIVE_READ;
        if (const std::uint32_t result = reader->SetBaseFolder(u"M:\\")) return result;
        if (const std::uint32_t result = reader->ExtractEntry(i, info.name)) return result;
        bytes = std::move(target.bytes);
        return ARCHIVE_OK;
    }
    return ARCHIVE_OK;
}
