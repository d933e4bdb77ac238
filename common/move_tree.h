#pragma once
// Moving an unpacked package folder over the installation: copy each file, then delete it.

#include <windows.h>

#include <string>

// What the updater wants to know about a move; the assistant passes none.
class MoveTreeEvents {
  public:
    // After every entry handled, folders included.
    virtual void OnEntryMoved() {}
    // A file that could not be copied over its counterpart; it stays in the source tree.
    virtual void OnCopyFailed(const std::wstring& source) {}

  protected:
    ~MoveTreeEvents() = default;
};

// Moves the files below `src` onto the same relative places below `dst`. A folder with no
// counterpart below `dst` stays where it is. The source lies in the user's temporary folder,
// where anyone of that user can plant links, and the move runs elevated: a junction or symbolic
// link met there is skipped, never followed. Nothing happens unless both folders exist.
void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists,
              MoveTreeEvents* events = nullptr);

// True when `path` exists and is a folder that is not a reparse point.
bool IsPlainFolder(const std::wstring& path);

// The path the system reached through a handle, without the "\\?\" prefix; empty when it
// cannot be told (too long, or the call failed).
std::wstring ReachedPath(HANDLE handle);

// True when the open `entry` is a plain file reached as `name` directly in the folder whose
// reached path is `folderReached`. A link to a file shows as a reparse point on Windows; under
// Wine it does not, but the handle then leads somewhere other than the folder it was listed in.
bool IsReachedDirectly(HANDLE entry, const std::wstring& folderReached, const std::wstring& name);
