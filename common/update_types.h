#pragma once
// The values of the updater's DOWNLOAD_TYPE, INSTALL_TYPE and DOWNLOAD_MODE, as the client puts
// them on the updater's command line and as the updater records them in Upgrade.ini. The client
// that starts the updater, the download phase and the install phase take them from here.

#include <cstdint>

namespace download_type {
// On the command line: no download, the install phase follows at once (so does any value not
// named here). In Upgrade.ini: no complete package is recorded.
inline constexpr std::int32_t kNone = 0;
// Downloads with the tray icon; with INSTALL_TYPE kInteractive the window shows the download.
inline constexpr std::int32_t kWithIcon = 1;
// Download with neither icon nor window; the two values behave alike.
inline constexpr std::int32_t kSilent = 2;
inline constexpr std::int32_t kSilentToo = 3;
// In Upgrade.ini: the package of VERSION lies complete in the work directory. On the command
// line: no download.
inline constexpr std::int32_t kPackageComplete = 4;
// No download: only the news of a new version.
inline constexpr std::int32_t kNewVersionOnly = 5;
}  // namespace download_type

namespace install_type {
// On the command line: the download is only recorded. In Upgrade.ini: no install is recorded.
inline constexpr std::int32_t kNone = 0;
// Installs now, asking the user to close the client (install kind 1). In Upgrade.ini, written
// when a restart was offered: an install that asks the user.
inline constexpr std::int32_t kInteractive = 1;
// Installs now, giving up while the client runs (install kind 2). In Upgrade.ini, written for
// a later install: a silent one.
inline constexpr std::int32_t kSilent = 2;
// Records an interactive install and offers to restart the client now.
inline constexpr std::int32_t kOfferRestart = 3;
// Records the download for a later silent install.
inline constexpr std::int32_t kForLater = 4;
}  // namespace install_type

namespace download_mode {
inline constexpr std::int32_t kZipPackage = 0;
inline constexpr std::int32_t kSetupProgram = 1;
}  // namespace download_mode
