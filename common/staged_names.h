#pragma once
// The suffixes of the updater's own files in the making. A package must not hold names that end
// in them: the move would take such a file for one of its own and leave it uninstalled.

// A file is copied to its target's name + this suffix first, then put in the target's place.
inline constexpr wchar_t kStagedSuffix[] = L".luau-new";
// A file being unpacked into the package folder carries this suffix until it is whole, so that
// an unpack that was ended halfway leaves no half-written file under a name the move installs;
// the move leaves such a file where it is.
inline constexpr wchar_t kUnpackingSuffix[] = L".luau-part";
