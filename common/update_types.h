#pragma once
// The values of the updater's DOWNLOAD_TYPE, INSTALL_TYPE and DOWNLOAD_MODE, as the client puts
// them on the updater's command line and as the updater records them in Upgrade.ini. The client
// that starts the updater, the download phase and the install phase take them from here.

#include <cstdint>

namespace download_type {
enum Value : std::int32_t {
    // On the command line: no download, the install phase follows at once (so does any value
    // not named here). In Upgrade.ini: no complete package is recorded.
    kNone = 0,
    // Downloads with the tray icon; with INSTALL_TYPE kInteractive the window shows the download.
    kWithIcon = 1,
    // Download with neither icon nor window; the two values behave alike.
    kSilent = 2,
    kSilentToo = 3,
    // In Upgrade.ini: the package of VERSION lies complete in the work directory. On the command
    // line: no download.
    kPackageComplete = 4,
    // No download: only the news of a new version.
    kNewVersionOnly = 5,
};
}  // namespace download_type

namespace install_type {
enum Value : std::int32_t {
    // On the command line: the download is only recorded. In Upgrade.ini: no install is
    // recorded.
    kNone = 0,
    // Installs now, asking the user to close the client (install kind 1). In Upgrade.ini,
    // written when a restart was offered: an install that asks the user.
    kInteractive = 1,
    // Installs now, giving up while the client runs (install kind 2). In Upgrade.ini, written
    // for a later install: a silent one.
    kSilent = 2,
    // Records an interactive install and offers to restart the client now.
    kOfferRestart = 3,
    // Records the download for a later silent install.
    kForLater = 4,
};
}  // namespace install_type

namespace download_mode {
enum Value : std::int32_t {
    kZipPackage = 0,
    kSetupProgram = 1,
};
}  // namespace download_mode
