#pragma once
// The suffixes of the updater's own files. A package must not hold names that end in them: the
// move takes such a file for one of the updater's and never installs it.

#include <optional>
#include <string_view>

#include "common/text.h"

// A file is copied to its target's name + this suffix first, then put in the target's place.
inline constexpr wchar_t kStagedSuffix[] = L".luau-new";
// A file being unpacked into the package folder carries this suffix until it is whole, so that
// an unpack that was ended halfway leaves no half-written file under a name the move installs;
// the move leaves such a file where it is.
inline constexpr wchar_t kUnpackingSuffix[] = L".luau-part";
// The release manifest, an entry at the package's root (package/release_manifest.h).
inline constexpr wchar_t kManifestSuffix[] = L".luau-manifest";
// A delta package's patch of one file, beside the file's place in the package.
inline constexpr wchar_t kPatchSuffix[] = L".luau-patch";

// The suffix of the updater's that `name` ends in, in any letter case (Windows file names are
// blind to it), or nothing.
inline std::optional<std::wstring_view> UpdaterSuffixOf(std::wstring_view name) {
    for (const std::wstring_view suffix :
         {kStagedSuffix, kUnpackingSuffix, kManifestSuffix, kPatchSuffix}) {
        if (name.size() >= suffix.size() &&
            EqualsIgnoringAsciiCase(name.substr(name.size() - suffix.size()), suffix)) {
            return suffix;
        }
    }
    return std::nullopt;
}

// What the move leaves in the package folder: a file still being unpacked, the manifest, a
// patch. (A staged name there is an ordinary file to it.)
inline bool IsNeverInstalled(std::wstring_view name) {
    const auto suffix = UpdaterSuffixOf(name);
    return suffix && *suffix != kStagedSuffix;
}
