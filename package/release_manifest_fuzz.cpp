// Arbitrary bytes as a release manifest: the reader must refuse or accept them without a fault,
// and what it accepts must follow the format's rules and be written back to a text that reads
// the same and is written again unchanged.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "package/release_manifest.h"
#include "testing/fuzz_input.h"

using luau_fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    package_auth::ManifestProblem problem{};
    std::size_t line = 0;
    const auto manifest = package_auth::ReadReleaseManifest(text, &problem, &line);
    if (!manifest) {
        Require(problem != package_auth::ManifestProblem::kNone);
        Require(line <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        return 0;
    }
    Require(problem == package_auth::ManifestProblem::kNone && line == 0);
    Require(!manifest->files.empty());
    for (const auto& file : manifest->files) {
        Require(package_auth::IsManifestPath(file.path) && manifest->FindFile(file.path));
    }
    for (const auto& removal : manifest->removals) {
        Require(package_auth::IsManifestPath(removal.path) && !manifest->FindFile(removal.path));
    }
    for (const auto& patch : manifest->patches) {
        Require(manifest->base && manifest->FindFile(patch.path));
    }

    const auto written = package_auth::WriteReleaseManifest(*manifest);
    Require(written.has_value());
    const auto again = package_auth::ReadReleaseManifest(*written);
    Require(again && again->product == manifest->product && again->version == manifest->version &&
            again->folder == manifest->folder && again->base == manifest->base &&
            again->files.size() == manifest->files.size() &&
            again->removals.size() == manifest->removals.size() &&
            again->patches.size() == manifest->patches.size());
    for (const auto& file : manifest->files) {
        const auto* found = again->FindFile(file.path);
        Require(found && found->size == file.size && found->sha256 == file.sha256);
    }
    Require(package_auth::WriteReleaseManifest(*again) == written);
    return 0;
}
