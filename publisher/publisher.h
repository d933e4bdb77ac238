#pragma once
// The publisher tool's work, in functions the command line and the tests call: a key pair
// with its trust file, and signed packages with their feeds. Native (Linux, OpenSSL).
// Every failure is a std::runtime_error whose text is the one line the user sees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace publisher {

// DIR/package.key (PKCS#8 PEM, mode 0600) and DIR/LuAutoUpdate.trust naming its public key.
// Never overwrites either. Returns the key id.
std::string MakeKeys(const std::filesystem::path& dir);

// Earlier releases one package may name, each giving its delta.
inline constexpr std::size_t kMaxPreviousReleases = 32;

struct PackageRequest {
    std::filesystem::path keyFile;
    std::string product;
    std::string version;
    std::filesystem::path folder;  // the installation folder, named like the product
    std::filesystem::path output;  // OUT.zip; the feed is OUT.zip.txt
    // Earlier releases (installation folders or their full packages): their files that this
    // release lacks are listed for removal, and each gets a delta from it to this release.
    std::vector<std::filesystem::path> previous;
    bool force = false;  // replace OUT.zip and its feed when they exist
};

// A delta package NAME-FROM-to-TO.zip beside the full package, for the installed release FROM.
struct DeltaSummary {
    std::string from;
    std::string file;  // its name
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;  // hex
    std::size_t patched = 0;
    std::size_t whole = 0;  // new files, and changed ones whose patch would be no smaller
    std::size_t unchanged = 0;
};

struct PackageSummary {
    std::string keyId;
    std::size_t files = 0;
    std::size_t removals = 0;  // remove lines of the manifest
    std::uint64_t size = 0;
    std::string sha256;  // of the whole package, hex
    std::vector<DeltaSummary> deltas;
};

// The release is checked before anything is written (see the README's publisher section); the
// package and its feed are written beside their names and take them only when both are whole.
PackageSummary MakePackage(const PackageRequest& request);

// A release's version: 1 to 4 numbers from 0 to 65535 without leading zeros, separated by
// dots, as a version resource holds them and the client compares them number by number.
// Nothing when `version` is not one.
std::optional<std::vector<std::uint32_t>> ReleaseVersionNumbers(std::string_view version);
// Refuses, saying why, a version that is no release's version.
void CheckReleaseVersion(const std::string& version);

// Reads `file` as the updater reads its trust file: a summary ("2 keys and 1 signer") of one
// that names whom to believe; refused, saying why, when the updater would install nothing
// with it (unreadable, malformed, or naming nobody).
std::string CheckTrustFile(const std::filesystem::path& file);

// From now on SIGINT, SIGTERM and SIGHUP remove the files being written before the tool ends,
// so an interrupted run leaves nothing half-written.
void RemoveStagedFilesOnSignals();

}  // namespace publisher
