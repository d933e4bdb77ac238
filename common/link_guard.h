#pragma once
// Working safely in folders that the user's own programs can change while we work there with
// more rights (the temporary folder, the application data): a junction or symbolic link found
// there is never followed. Windows shows such a link as a reparse point; Wine shows a link to a
// file as a plain file (and follows it on open and on delete), so every check also compares the
// path the system reached through the open handle with the name that was asked for.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_handle.h"

// The path the system reached through `handle`, without a "\\?\" prefix; nullopt when it
// cannot be told (the call failed, or the path does not fit in a path buffer).
std::optional<std::wstring> ReadReachedPath(HANDLE handle);

// The attributes of what `handle` has open (of a link itself when it was opened as one);
// nullopt when they cannot be read. Cheaper than GetFileInformationByHandle, which also asks for
// the volume: under Wine that costs a third of a millisecond, on every file a move handles.
std::optional<DWORD> ReadHandleAttributes(HANDLE handle);

// Letter case ignored, as the file system compares names; two empty paths are not the same.
bool IsSamePath(std::wstring_view a, std::wstring_view b);

// Opens `path` as itself, never through a link: with FILE_FLAG_OPEN_REPARSE_POINT (a junction
// or symbolic link opens as the link, where the system shows one as such) and `flags` (by
// default FILE_FLAG_BACKUP_SEMANTICS, so that a folder opens too). Invalid on failure,
// GetLastError telling why.
UniqueFile OpenNoFollow(const std::wstring& path, DWORD access, DWORD share,
                        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS);

// True when the system reached what `handle` has open as exactly `name` in the folder reached as
// `folderReached`, and then that path in `reached` (when given). Under Wine a link does not
// always look like one, but its handle leads elsewhere.
bool IsReachedAs(HANDLE handle, std::wstring_view folderReached, std::wstring_view name,
                 std::wstring* reached = nullptr);

// An entry opened as itself and reached where it was looked for.
struct CheckedEntry {
    UniqueFile handle;
    DWORD attributes = 0;  // of the entry itself: of a link where the system shows one
    std::wstring reached;
};

// Opens `path`, the entry `name` of the folder reached as `folderReached`, as OpenNoFollow does,
// and checks it before anything is done with it: when a folder on the way was swapped for a link
// meanwhile, the path leads elsewhere, where nothing is ours. Nullopt when it cannot be opened
// (GetLastError telling why), its attributes cannot be read, or it was reached elsewhere
// (ERROR_CANT_RESOLVE_FILENAME).
std::optional<CheckedEntry> OpenAsItself(const std::wstring& path, std::wstring_view folderReached,
                                         std::wstring_view name, DWORD access, DWORD share);

// True when `handle`, opened with FILE_FLAG_OPEN_REPARSE_POINT on `name` inside the folder
// whose reached path is `folderReached`, is a plain file there: not a folder, not a reparse
// point, no other name (hard link) anywhere, and reached as exactly that name in that folder.
// What it read of the file goes to `basic` and `standard` when given: under Wine every query
// costs a round trip to the server, which a move of many files pays for each.
bool IsPlainFileAt(HANDLE handle, std::wstring_view folderReached, std::wstring_view name,
                   FILE_BASIC_INFO* basic = nullptr, FILE_STANDARD_INFO* standard = nullptr);

// One entry of a folder's listing.
struct FolderEntry {
    std::wstring name;
    DWORD attributes = 0;  // as the listing shows them: a link's own, where the system has them
};

// The entries of the folder open as `folder` (with listing access), listed through that handle,
// so that what is listed is that folder whatever its name leads to meanwhile; "." and ".." are
// left out. Nullopt when the listing fails.
std::optional<std::vector<FolderEntry>> ListFolder(HANDLE folder);

// Renames the file or folder open as `handle` (opened with DELETE access) to `newPath`, a full
// path; with `replace`, over a file of that name. The name moved is the object itself, never
// what a link at its old name pointed to.
bool RenameThrough(HANDLE handle, const std::wstring& newPath, bool replace);

// Deletes the file or folder open as `handle` (opened with DELETE access; a folder must be
// empty) when the last handle to it closes, through the handle, so nothing is looked up by name.
// `attributes` are those the handle showed: a read-only one is made writable first.
bool DeleteThrough(HANDLE handle, DWORD attributes = 0);

// True when `path` exists and is a folder that is not a reparse point.
bool IsPlainFolder(const std::wstring& path);

// Opens the folder `path` as OpenNoFollow does, to hold it: without delete sharing, so that
// while the handle is open the folder cannot be renamed, removed or replaced by a link. The
// handle's own attributes are those of the folder itself, never of a link's target. Invalid on
// failure, GetLastError telling why.
UniqueFile OpenFolderToHold(const std::wstring& path);

// A plain folder opened without following a link and held without delete sharing: while the
// holder lives the folder cannot be renamed, removed or replaced by a link.
struct HeldFolder {
    UniqueFile handle;
    std::wstring path;     // as the caller named it, without a trailing backslash but a root's
    std::wstring reached;  // as the system reached it
};
std::optional<HeldFolder> HoldPlainFolder(std::wstring_view path);

// Makes the folder `path` (a full path; its parent must exist) with `descriptor` (null: the
// permissions it inherits) and holds it as HoldPlainFolder does, in the same step: nobody can
// rename it, or put another folder under its name, between its making and the hold. Nullopt
// when anything already stands under the name, or the folder cannot be made; GetLastError
// tells why.
std::optional<HeldFolder> CreateHeldFolder(std::wstring_view path, PSECURITY_DESCRIPTOR descriptor);

// Renames the file open as `handle` (opened with DELETE access) to `name` (no separators) in
// the held `folder`, looked up in that folder through its handle, never along its path: no link
// or rename above the folder can send the file elsewhere. With `replace`, over a file of that
// name, which fails while anyone has that file open. GetLastError tells why it failed.
bool RenameInto(HANDLE handle, const HeldFolder& folder, std::wstring_view name, bool replace);

// Opens `name` (no separators) in a held folder as a plain file: an existing one is opened, and
// with `create` a missing one is made new (never through a link that stands under the name).
// Nothing else is truncated or replaced. Invalid when the name is, or leads to, anything but a
// plain file of that folder; the handle is then closed untouched.
UniqueFile OpenPlainFileIn(const HeldFolder& folder, std::wstring_view name, DWORD access,
                           DWORD share, bool create);
