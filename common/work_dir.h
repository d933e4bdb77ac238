#pragma once
// The updater's work directory (GetWorkDir), held while the updater runs: once made or found it
// is checked to be a plain folder, not a link, and held open without delete sharing, so that no
// program of the user can swap it for a link while files are written into it.

#include "common/link_guard.h"

// The held work directory. When it is not held yet, it is held now if it exists as a plain
// folder; with `create` a missing one is made first (with its missing parents). Null when it is
// missing, is or has become a link, or cannot be known. The hold lasts until the process ends
// or ReleaseWorkDir. The updater calls this on its worker thread only.
const HeldFolder* HoldWorkDir(bool create);

// Lets go of the work directory (tests that remove it between cases); the next HoldWorkDir
// holds it again. The updater itself holds it to its end: the download phase empties it while
// held.
void ReleaseWorkDir();
