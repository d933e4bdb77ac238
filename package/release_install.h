#pragma once
// Installing a release as its manifest (package/release_manifest.h) lays it out, for the
// updater and the assistant alike: the manifest read from the verified archive, the move that
// makes the release's folders and puts in place only files whose bytes are the release's, the
// removal of files the previous release had, and the check of the installation afterwards.

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/move_tree.h"
#include "package/package_auth.h"
#include "package/release_manifest.h"
#include "package/sha256.h"
#include "unzip/package_archive.h"

// A verified package's manifest, with its paths as the installation names them.
struct PackageRelease {
    package_auth::ReleaseManifest manifest;
    std::wstring installFolder;  // the install root + "\" + the manifest's folder
    // A file line's index by the ASCII upper case of its path below installFolder, with "\".
    std::unordered_map<std::wstring, std::size_t> files;
    // The folders the release's files lie in, below installFolder, in the same form.
    std::unordered_set<std::wstring> folders;

    // The full path of a manifest path below installFolder.
    std::wstring TargetOf(std::string_view path) const;
};

// Which manifests a reader takes: a full package's, a delta's (a base line), or either (the
// assistant, which moves only files whose bytes are the release's, from a package folder the
// updater made from either).
enum class ReleaseKind { kFull, kDelta, kEither };

enum class ReleaseRead {
    kNoManifest,  // a package of the older kind: installed as it lies
    kRead,
    kRefused,  // malformed, a delta, or for another product, version or installation folder
};

// Reads the manifest of the open, verified archive into `release`. Refused, with `why` set,
// when it breaks its format, names another product or version, names a folder other than the
// installation folder (`installRoot` + "\" + `installFolderName`, in any letter case), or has a
// path whose target (or its staged copy) would not fit in a path buffer, or is not of `kind`.
ReleaseRead ReadPackageRelease(PackageArchive* archive, std::wstring_view product,
                               std::wstring_view version, const std::wstring& installRoot,
                               std::wstring_view installFolderName, PackageRelease& release,
                               std::wstring& why, ReleaseKind kind = ReleaseKind::kFull);

// The package's whole check, as the updater and the assistant make it: the open archive's
// signature through the trust file in `moduleDir` (for `product` and `version`), then its
// manifest (ReadPackageRelease, for the installation below `installRoot` named
// `installFolderName`). kRefused, logged, when either fails. `taken`: as for
// VerifyArchivePackage, the digest taken while the package was written.
ReleaseRead VerifyPackageRelease(PackageArchive* archive, const std::wstring& moduleDir,
                                 std::wstring_view product, std::wstring_view version,
                                 const std::wstring& installRoot,
                                 std::wstring_view installFolderName, PackageRelease& release,
                                 const SignedPartDigest* taken = nullptr,
                                 ReleaseKind kind = ReleaseKind::kFull);

// The move's events for a release (null: a package without a manifest, moved as it lies): a
// folder of the release that the installation lacks is made; a file takes its place only when
// its path, size and SHA-256 are those of a file line, hashed on its way into the copy. What it
// put in place is remembered, so the check afterwards reads nothing the move already hashed.
class ReleaseMoveEvents : public MoveCounts {
  public:
    explicit ReleaseMoveEvents(const PackageRelease* release) : release_(release) {}

    bool MayCreateFolder(const std::wstring& target) override;
    std::unique_ptr<FileBytesCheck> CheckFile() const override;
    void OnFileMoved(const std::wstring& source, const std::wstring& target) override;

    // Upper-cased full paths of the files this move put in place, checked.
    const std::unordered_set<std::wstring>& placed() const { return placed_; }

  private:
    const PackageRelease* release_;
    std::unordered_set<std::wstring> placed_;
};

// Whether `path`, opened as itself (never through a link) and a plain file, has the size and
// SHA-256 of `file`; when it has not, `why` says how it differs.
bool IsFileAsReleased(const std::wstring& path, const package_auth::ManifestFile& file,
                      std::wstring& why);

// Deletes each file of the manifest's remove lines whose bytes are still the old release's; a
// file changed since is kept, and logged. Then each folder that those deletions emptied goes,
// never the installation folder itself. Returns the number of files removed.
int ApplyRemovals(const PackageRelease& release);

// Compares every file of the release with the installation by size and SHA-256 (a file in
// `placed` was hashed by the move and is not read again); each one that differs or is missing
// is logged by its path and returned.
std::vector<std::string> CheckInstalledRelease(const PackageRelease& release,
                                               const std::unordered_set<std::wstring>& placed);
