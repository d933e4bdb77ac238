/*
 * Reads the release manifest of a verified package and holds the installation to it. The signature
 * is checked first; the manifest then becomes a PackageRelease whose files and folders are looked
 * up by upper-case path below the installation folder. While files are moved, those keys decide
 * which folders may be made and which copied bytes are accepted, and each placed file is noted.
 * Removals delete a file only while it still has the recorded digest. The last check hashes the
 * files that were not placed, so it needs the set gathered during the move.
 */
#include "package/release_install.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "common/link_guard.h"
#include "common/path_limits.h"
#include "common/path_text.h"
#include "common/run_log.h"
#include "common/staged_names.h"
#include "common/text.h"
#include "package/package_auth.h"

namespace {

using package_auth::ManifestProblem;

std::wstring Number(std::uint64_t value) { return std::to_wstring(value); }

// Manifest paths are UTF-8 with "/" between names: "bin/a.dll" becomes "bin\a.dll".
std::wstring WindowsPath(std::string_view path) {
    std::wstring wide = Utf8ToWide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

// The key of `target` below the installation folder (upper case, "\" between names); nullopt
// when it does not lie below it.
std::optional<std::wstring> KeyBelow(const PackageRelease& release, std::wstring_view target) {
    const std::wstring_view folder = release.installFolder;
    // The length test comes first, so that reading the character after the folder stays in range.
    // Below "C:\App", the target "C:\App\bin\a.dll" passes, "C:\App\" is too short (7 characters,
    // at least 8 needed), and "C:\Application\x" fails because an "l" stands where the backslash
    // must be.
    if (target.size() <= folder.size() + 1 || target[folder.size()] != L'\\' ||
        !EqualsIgnoringAsciiCase(target.substr(0, folder.size()), folder)) {
        return std::nullopt;
    }
    // ReadPackageRelease folds its keys the same way; a change to one side alone would make each
    // lookup with a differing case fail.
    return ToUpperAscii(target.substr(folder.size() + 1));
}

// The text completes the phrase "the manifest is ...", so it has to read as its ending.
const wchar_t* ProblemText(ManifestProblem problem) {
    switch (problem) {
        case ManifestProblem::kTooLarge:
            return L"larger than 16 MiB";
        case ManifestProblem::kTooManyLines:
            return L"more than 200,000 lines";
        case ManifestProblem::kMalformed:
        case ManifestProblem::kNone:
            break;
    }
    return L"malformed";
}

// Judges the opened handle rather than the path, so the answer holds for the very file that is
// read or deleted next. `attributes` is written on success alone.
bool IsPlainFileHandle(HANDLE handle, DWORD* attributes) {
    const std::optional<DWORD> read = ReadHandleAttributes(handle);
    if (!read || (*read & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return false;
    *attributes = *read;
    return true;
}

// A missing parent folder gives the second code, and the file is then just as absent.
bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes the folder `path` when it is empty (as itself, never through a link).
bool RemoveIfEmpty(const std::wstring& path) {
    // One handle serves the type check, the listing and the deletion, so the three concern the
    // same folder even if its path is given to another one meanwhile.
    const UniqueFile folder = OpenNoFollow(path, DELETE | FILE_LIST_DIRECTORY,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!folder) return false;
    const std::optional<DWORD> attributes = ReadHandleAttributes(folder.get());
    if (!attributes || !(*attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    const std::optional<std::vector<FolderEntry>> entries = ListFolder(folder.get());
    // A listing that fails counts as not empty, and the folder stays.
    return entries && entries->empty() && DeleteThrough(folder.get());
}

}  // namespace

std::wstring PackageRelease::TargetOf(std::string_view path) const {
    return JoinPath(installFolder, WindowsPath(path));
}

ReleaseRead ReadPackageRelease(PackageArchive* archive, std::wstring_view product,
                               std::wstring_view version, const std::wstring& installRoot,
                               std::wstring_view installFolderName, PackageRelease& release,
                               std::wstring& why, ReleaseKind kind) {
    std::optional<std::string> text;
    // Three outcomes are told apart below: ARCHIVE_WRITE is taken as an entry beyond the size
    // limit, another code as a failed read, and ARCHIVE_OK without text as a package that has no
    // manifest.
    const std::uint32_t read =
        ReadEntryIntoMemory(archive, Utf8ToWide(package_auth::kManifestEntryName),
                            package_auth::kMaxManifestBytes, text);
    if (read == ARCHIVE_WRITE) {
        why = L"the manifest is larger than 16 MiB";
        return ReleaseRead::kRefused;
    }
    if (read != ARCHIVE_OK) {
        why = L"the manifest cannot be read: code " + Number(read);
        return ReleaseRead::kRefused;
    }
    if (!text && kind == ReleaseKind::kDelta) {
        why = L"the delta has no manifest";
        return ReleaseRead::kRefused;
    }
    // For a full package a missing manifest is no refusal: the caller gets its own result for it,
    // and `release` stays as it was.
    if (!text) return ReleaseRead::kNoManifest;

    ManifestProblem problem = ManifestProblem::kNone;
    // Stays 0 when the problem belongs to no particular line; the message then leaves the line
    // out.
    std::size_t line = 0;
    std::optional<package_auth::ReleaseManifest> manifest =
        package_auth::ReadReleaseManifest(*text, &problem, &line);
    if (!manifest) {
        why = std::wstring(L"the manifest is ") + ProblemText(problem) +
              (line ? L" at line " + Number(line) : L"");
        return ReleaseRead::kRefused;
    }
    if (Utf8ToWide(manifest->product) != product || Utf8ToWide(manifest->version) != version) {
        why = L"the manifest is of " + Utf8ToWide(manifest->product) + L" " +
              Utf8ToWide(manifest->version);
        return ReleaseRead::kRefused;
    }
    // A delta holds only what changed since its base: moved as a full package, it would leave
    // the files it patches as they were.
    if (manifest->base && kind == ReleaseKind::kFull) {
        why =
            L"the package is a delta from " + Utf8ToWide(*manifest->base) + L", not a full package";
        return ReleaseRead::kRefused;
    }
    // The counterpart of the check above: without a base, nothing says which installed release the
    // delta's changes apply to.
    if (!manifest->base && kind == ReleaseKind::kDelta) {
        why = L"the delta's manifest names no base";
        return ReleaseRead::kRefused;
    }
    // Its files would land in a folder beside the installation, which is never made.
    if (!EqualsIgnoringAsciiCase(Utf8ToWide(manifest->folder), installFolderName)) {
        why = L"the manifest's folder " + Utf8ToWide(manifest->folder) +
              L" is not the installation folder " + std::wstring(installFolderName);
        return ReleaseRead::kRefused;
    }
    // The caller's object is first touched here, so the refusals above leave it unchanged. The two
    // loops below can still refuse after it is partly filled: its content counts only with kRead.
    release = PackageRelease{};
    release.installFolder = JoinPath(installRoot, installFolderName);
    release.manifest = std::move(*manifest);
    // std::size of a character array counts the terminating null, hence the minus one.
    const std::size_t staged = std::size(kStagedSuffix) - 1;
    for (std::size_t i = 0; i < release.manifest.files.size(); ++i) {
        const std::wstring path = WindowsPath(release.manifest.files[i].path);
        // The 1 is the backslash between folder and path, and the staged suffix is counted because
        // the file's staged name is longer than its final one. With a folder of 20, a path of 30
        // and a suffix of 4, the sum is 55; it must stay below kPathChars, which leaves room for
        // the terminating null.
        if (release.installFolder.size() + 1 + path.size() + staged >= kPathChars) {
            why = L"a file of the release would not fit in a path buffer: " + path;
            return ReleaseRead::kRefused;
        }
        const std::wstring key = ToUpperAscii(path);
        // The value is an index into `manifest.files`, which must therefore keep its order as long
        // as the release is used.
        release.files.emplace(key, i);
        // Each backslash ends one parent folder: "BIN\X64\A.DLL" adds "BIN" and "BIN\X64", while a
        // file directly in the installation folder adds none. MayCreateFolder answers from this
        // set.
        for (std::size_t at = key.find(L'\\'); at != std::wstring::npos;
             at = key.find(L'\\', at + 1)) {
            release.folders.insert(key.substr(0, at));
        }
    }
    for (const package_auth::ManifestRemoval& removal : release.manifest.removals) {
        // No staged suffix here, since these files are deleted and not written. Checking them now
        // refuses the release before anything has been moved.
        if (release.TargetOf(removal.path).size() >= kPathChars) {
            why = L"a file to remove would not fit in a path buffer: " + WindowsPath(removal.path);
            return ReleaseRead::kRefused;
        }
    }
    return ReleaseRead::kRead;
}

ReleaseRead VerifyPackageRelease(PackageArchive* archive, const std::wstring& moduleDir,
                                 std::wstring_view product, std::wstring_view version,
                                 const std::wstring& installRoot,
                                 std::wstring_view installFolderName, PackageRelease& release,
                                 const SignedPartDigest* taken, ReleaseKind kind) {
    // The signature comes before the manifest: nothing inside the package is interpreted until the
    // trust file has vouched for it. The result is logged in either case, so a refusal leaves its
    // reason in the run log.
    const AuthResult auth = VerifyArchivePackage(archive, moduleDir, product, version, taken);
    LogEvent(L"package signature " + Utf8ToWide(DescribeAuthResult(auth)));
    if (!auth.verified()) return ReleaseRead::kRefused;
    std::wstring why;
    const ReleaseRead read = ReadPackageRelease(archive, product, version, installRoot,
                                                installFolderName, release, why, kind);
    // `why` is filled for a refusal alone, so the other results log their own text.
    switch (read) {
        case ReleaseRead::kRefused:
            LogEvent(L"package refused: " + why);
            break;
        case ReleaseRead::kNoManifest:
            LogEvent(L"the package has no manifest: installed as it lies");
            break;
        case ReleaseRead::kRead:
            LogEvent(L"release manifest read: " + Number(release.manifest.files.size()) +
                     L" files, " + Number(release.manifest.removals.size()) + L" to remove");
            break;
    }
    return read;
}

// A folder may be made only as a parent of some file of the release. The installation folder
// itself is refused too, since KeyBelow gives no key for it, and so is any folder when no release
// is set.
bool ReleaseMoveEvents::MayCreateFolder(const std::wstring& target) {
    if (!release_) return false;
    const std::optional<std::wstring> key = KeyBelow(*release_, target);
    return key && release_->folders.contains(*key);
}

namespace {

// One file's SHA-256 as it is copied, against its file line; it reads the release only.
class ReleaseFileCheck final : public FileBytesCheck {
  public:
    // Keeps a reference, so the release must outlive the check and stay unchanged while a file is
    // copied.
    explicit ReleaseFileCheck(const PackageRelease& release) : release_(release) {}

    // The hash runs along with the copy, so the pieces must arrive in file order and without gaps.
    void Add(std::span<const char> bytes) override {
        hash_.Add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
    }

    bool Accept(const std::wstring& target, std::uint64_t size) override {
        // Finishing closes the running hash, so one object serves one file; CheckFile makes a new
        // one for each call.
        const std::optional<package_auth::Digest> digest = hash_.Finish();
        const std::optional<std::wstring> key = KeyBelow(release_, target);
        // A target outside the installation folder and one the manifest does not list both end
        // here as not found, and are refused alike.
        const auto found = key ? release_.files.find(*key) : release_.files.end();
        if (found == release_.files.end()) {
            LogEvent(L"not a file of the release, not installed: " + target);
            return false;
        }
        const package_auth::ManifestFile& file = release_.manifest.files[found->second];
        // A hash that could not be finished is refused like a wrong one. The size is that of the
        // copied file as the caller reports it.
        if (size != file.size || !digest || *digest != file.sha256) {
            LogEvent(L"not the release's bytes, not installed: " + target);
            return false;
        }
        return true;
    }

  private:
    const PackageRelease& release_;
    Sha256 hash_;
};

}  // namespace

std::unique_ptr<FileBytesCheck> ReleaseMoveEvents::CheckFile() const {
    // Without a release there is nothing to compare with, and the null pointer says that no check
    // applies.
    if (!release_) return nullptr;
    return std::make_unique<ReleaseFileCheck>(*release_);
}

// With a release, a file is moved only once its check accepted it.
void ReleaseMoveEvents::OnFileMoved(const std::wstring& source, const std::wstring& target) {
    // The base class counts the move in any case; noting the path as placed needs a release.
    MoveCounts::OnFileMoved(source, target);
    if (!release_) return;
    std::optional<std::wstring> key = KeyBelow(*release_, target);
    // The same upper-case key that CheckInstalledRelease looks up, which then skips hashing this
    // file again.
    if (key) placed_.insert(std::move(*key));
}

bool IsFileAsReleased(const std::wstring& path, const package_auth::ManifestFile& file,
                      std::wstring& why) {
    // Write and delete sharing are denied, so size and digest describe the same content. A file
    // that another process already has open for writing therefore fails here as one that cannot be
    // opened.
    const UniqueFile opened =
        OpenNoFollow(path, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!opened) {
        why = IsMissing(::GetLastError()) ? L"missing" : L"cannot be opened";
        return false;
    }
    DWORD attributes = 0;
    if (!IsPlainFileHandle(opened.get(), &attributes)) {
        why = L"no plain file";
        return false;
    }
    LARGE_INTEGER size{};
    // Comparing the size first settles most differences without reading the file.
    if (!::GetFileSizeEx(opened.get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) != file.size) {
        why = L"of another size";
        return false;
    }
    std::uint32_t code = 0;
    const std::optional<package_auth::Digest> digest = Sha256OfOpenFile(opened.get(), &code);
    if (!digest || *digest != file.sha256) {
        // An absent digest means that reading or hashing failed, which is told apart from content
        // that differs.
        why = digest ? L"of another SHA-256" : L"cannot be read";
        return false;
    }
    return true;
}

// Returns the number of files deleted. A file that cannot be handled is logged and passed over, so
// one failure does not stop the remaining removals.
int ApplyRemovals(const PackageRelease& release) {
    int removed = 0;
    // Deepest first, so a folder is looked at after the folders in it.
    std::set<std::wstring, std::greater<>> emptied;
    for (const package_auth::ManifestRemoval& removal : release.manifest.removals) {
        const std::wstring target = release.TargetOf(removal.path);
        // The file is hashed and deleted through one handle that denies writing, so what is
        // deleted is what was compared.
        UniqueFile file =
            OpenNoFollow(target, GENERIC_READ | DELETE, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
        if (!file) {
            const DWORD error = ::GetLastError();
            // A file that is already gone needs no removal: it is passed over without a log line
            // and is not counted.
            if (!IsMissing(error))
                LogFailure(L"a file to remove cannot be opened: " + target, error);
            continue;
        }
        DWORD attributes = 0;
        if (!IsPlainFileHandle(file.get(), &attributes)) {
            LogEvent(L"a file to remove is no plain file, kept: " + target);
            continue;
        }
        std::uint32_t code = 0;
        const std::optional<package_auth::Digest> digest = Sha256OfOpenFile(file.get(), &code);
        // A file whose digest differs, or cannot be taken, may hold someone's changes and is kept.
        if (!digest || *digest != removal.sha256) {
            LogEvent(L"kept, changed since the old release: " + target);
            continue;
        }
        if (!DeleteThrough(file.get(), attributes)) {
            LogFailure(L"cannot remove " + target, ::GetLastError());
            continue;
        }
        // The deletion takes effect when the handle closes, so it is closed before the file is
        // counted and logged as removed.
        file.reset();
        ++removed;
        LogEvent(L"removed, as the old release had it: " + target);
        const std::wstring path = WindowsPath(removal.path);
        // Walks up the parents: "lib\x\a.dll" adds "lib\x", then "lib". The test for `at > 0`
        // keeps `at - 1` from wrapping round to a search of the whole string.
        for (std::size_t at = path.rfind(L'\\'); at != std::wstring::npos && at > 0;
             at = path.rfind(L'\\', at - 1)) {
            emptied.insert(path.substr(0, at));
        }
    }
    // std::greater puts "a\b" before "a": a folder's own folders come first.
    for (const std::wstring& folder : emptied) {
        const std::wstring path = JoinPath(release.installFolder, folder);
        if (RemoveIfEmpty(path)) LogEvent(L"folder removed, the removals emptied it: " + path);
    }
    return removed;
}

// Returns the differing paths as the manifest spells them, with "/". `placed` must hold upper-case
// keys with "\", as OnFileMoved makes them; others would not be found and their files would be
// hashed again.
std::vector<std::string> CheckInstalledRelease(const PackageRelease& release,
                                               const std::unordered_set<std::wstring>& placed) {
    std::vector<std::string> differing;
    for (const package_auth::ManifestFile& file : release.manifest.files) {
        const std::wstring path = WindowsPath(file.path);
        // A placed file had its size and digest accepted while it was copied, so it is not read a
        // second time.
        if (placed.contains(ToUpperAscii(path))) continue;
        const std::wstring target = JoinPath(release.installFolder, path);
        // All sharing is granted here, so a file that another process is using can still be read,
        // as long as that process shares reading.
        const UniqueFile installed(::CreateFileW(
            target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!installed) {
            const DWORD error = ::GetLastError();
            if (IsMissing(error)) {
                LogEvent(L"file of the release missing: " + target);
            } else {
                LogFailure(L"file of the release cannot be read: " + target, error);
            }
            differing.push_back(file.path);
            continue;
        }
        LARGE_INTEGER size{};
        std::uint32_t code = 0;
        std::optional<package_auth::Digest> digest;
        // The digest stays empty when the size cannot be read, the size differs or hashing fails,
        // and all three are reported as a difference. With 1,000 bytes expected and 1,001 found,
        // the file is not read at all.
        if (::GetFileSizeEx(installed.get(), &size) &&
            static_cast<std::uint64_t>(size.QuadPart) == file.size) {
            digest = Sha256OfOpenFile(installed.get(), &code);
        }
        if (!digest || *digest != file.sha256) {
            LogEvent(L"installed file differs from the release: " + target);
            differing.push_back(file.path);
        }
    }
    if (differing.empty()) {
        LogEvent(L"the installation matches the release: " + Number(release.manifest.files.size()) +
                 L" files");
    } else {
        // The total counts every file of the manifest, the placed ones included: 3 differing in a
        // release of 120 are logged as "3 of the release's 120 files".
        LogEvent(Number(differing.size()) + L" of the release's " +
                 Number(release.manifest.files.size()) + L" files are not installed as released");
    }
    return differing;
}
