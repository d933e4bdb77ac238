#pragma once
// The publisher tool's work, in functions the command line and the tests call: a key pair
// with its trust file, and signed packages with their feeds. Native (Linux, OpenSSL).
// Every failure is a std::runtime_error whose text is the one line the user sees.

#include <filesystem>
#include <string>

namespace publisher {

// DIR/package.key (PKCS#8 PEM, mode 0600) and DIR/LuAutoUpdate.trust naming its public key.
// Never overwrites either. Returns the key id.
std::string MakeKeys(const std::filesystem::path& dir);

struct PackageRequest {
    std::filesystem::path keyFile;
    std::string product;
    std::string version;
    std::filesystem::path folder;  // the installation folder; its name becomes the top folder
    std::filesystem::path output;  // OUT.zip; the feed is OUT.zip.txt
};

struct PackageSummary {
    std::string keyId;
    std::size_t files = 0;
    std::uint64_t size = 0;
    std::string sha256;  // of the whole package, hex
};

PackageSummary MakePackage(const PackageRequest& request);

// Reads `file` as the updater reads its trust file: a summary ("2 keys and 1 signer") of one
// that names whom to believe; refused, saying why, when the updater would install nothing
// with it (unreadable, malformed, or naming nobody).
std::string CheckTrustFile(const std::filesystem::path& file);

}  // namespace publisher
