#pragma once
// Moving an unpacked package folder over the installation: copy each file, then delete it.

#include <string>

// What the updater wants to know about a move; the assistant passes none.
class MoveTreeEvents {
  public:
    // After every entry handled, folders included.
    virtual void OnEntryMoved() {}
    // A file now in its place below the destination (for counts in the run log).
    virtual void OnFileMoved(const std::wstring& /*source*/) {}
    // A file that could not be copied over its counterpart; it stays in the source tree.
    virtual void OnCopyFailed(const std::wstring& /*source*/) {}

  protected:
    ~MoveTreeEvents() = default;
};

// Moves the files below `src` onto the same relative places below `dst`. A folder with no
// counterpart below `dst` stays where it is. The source lies in the user's temporary folder,
// where anyone of that user can plant links, and the move runs elevated: a junction or symbolic
// link met there is skipped, never followed. Nothing happens unless both folders exist.
void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists,
              MoveTreeEvents* events = nullptr);
