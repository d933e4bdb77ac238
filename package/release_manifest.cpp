/*
 * Turns manifest text into a checked ReleaseManifest and back. The reader makes one pass over the
 * lines, building the result together with lookup tables of case-blind keys, which let a line be
 * compared with those before it whatever their order. Conditions that need the complete text, such
 * as a patch having its file and base lines, wait until the pass is over. The writer puts the
 * lines in a fixed order, then hands its text to the reader and returns it only if the reader
 * accepts it, so both sides share one set of rules.
 */
#include "package/release_manifest.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/staged_names.h"
#include "common/text.h"
#include "package/trust_file.h"
#include "unzip/archive_core.h"

namespace package_auth {

namespace {

// The words of a line split at single blanks: `count` words, the last one the rest of the line.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view line, std::size_t count) {
    // The fields are views into the caller's text and last no longer than it does. With a count of
    // 3, "912 9a1b a b.txt" gives "912", "9a1b" and "a b.txt".
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        const std::size_t blank = line.find(' ');
        // A blank in front means two blanks in a row or a leading one; taking it would yield an
        // empty word.
        if (blank == std::string_view::npos || blank == 0) return std::nullopt;
        fields.push_back(line.substr(0, blank));
        line.remove_prefix(blank + 1);
    }
    if (line.empty()) return std::nullopt;
    fields.push_back(line);
    return fields;
}

std::optional<std::uint64_t> ParseSize(std::string_view digits) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer cannot
    // fit. "0" passes as the size of an empty file, while "007" does not, which leaves each size
    // one spelling.
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    return ParseDecimal(std::wstring(digits.begin(), digits.end()));
}

// Paths as Windows tells them apart: blind to ASCII letter case.
std::string PathKey(std::string_view path) { return ToUpperAscii(path); }

}  // namespace

bool IsManifestPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' ||
        path.find("//") != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        return false;
    }
    // The strict conversion comes first, so the UTF-16 text measured below is made from valid
    // UTF-8.
    const std::optional<std::wstring> wide = Utf8ToWideStrict(path);
    if (!wide || UpdaterSuffixOf(*wide)) return false;
    const std::u16string units = Utf8ToUtf16(path);
    // The limit counts UTF-16 units, not bytes or characters: a character outside the basic plane
    // takes two. A name that SanitizeEntryName would alter is refused rather than altered, so the
    // path in the manifest is the one that ends up on disk.
    return units.size() <= kMaxManifestPathUnits && unzip::IsPlainRelativeName(units) &&
           unzip::SanitizeEntryName(units) == units;
}

// Compares exact bytes, unlike the reader's keys: a path in other letter case gives null. The
// search is linear, and the pointer is into `files`, so it holds only until that vector changes.
const ManifestFile* ReleaseManifest::FindFile(std::string_view path) const {
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const ManifestFile& file) { return file.path == path; });
    return found == files.end() ? nullptr : &*found;
}

std::optional<ReleaseManifest> ReadReleaseManifest(std::string_view text, ManifestProblem* why,
                                                   std::size_t* line) {
    const auto fail = [&](ManifestProblem problem,
                          std::size_t at) -> std::optional<ReleaseManifest> {
        if (why) *why = problem;
        if (line) *line = at;
        return std::nullopt;
    };
    // Both limits are tested before anything is allocated for the lines.
    if (text.size() > kMaxManifestBytes) return fail(ManifestProblem::kTooLarge, 0);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lines > kMaxManifestLines) return fail(ManifestProblem::kTooManyLines, 0);
    // Every line ends in LF: text after the last one is a line cut short.
    if (text.empty() || text.back() != '\n') return fail(ManifestProblem::kMalformed, lines + 1);

    // Lines end in LF alone: a CR anywhere is no part of the format.
    if (const std::size_t cr = text.find('\r'); cr != std::string_view::npos) {
        return fail(
            ManifestProblem::kMalformed,
            static_cast<std::size_t>(std::count(text.begin(), text.begin() + cr, '\n')) + 1);
    }

    ReleaseManifest manifest;
    // An index, not a pointer, because manifest.files may move its elements as it grows.
    std::unordered_map<std::string, std::size_t> files;  // key -> index in manifest.files
    std::unordered_set<std::string> folders;             // keys of the files' folders
    std::unordered_set<std::string> removedPaths;        // keys
    // The digest is part of the key so that one path may be listed with several digests, yet not
    // twice with the same one.
    std::unordered_set<std::string> removals;            // key + digest
    std::unordered_set<std::string> patched;             // exact paths
    // Runs parallel to manifest.patches: entry i is the line number of patch i, for the check
    // after the loop.
    std::vector<std::size_t> patchLines;
    std::size_t baseLine = 0;
    std::size_t number = 0;
    for (const LineSpan& span : SplitLines(text)) {
        const std::string_view current = span.TextIn(text);
        ++number;
        const auto malformed = [&] { return fail(ManifestProblem::kMalformed, number); };
        // Without a blank the whole line is the keyword and `rest` is empty, which the branches
        // below then refuse. An empty line matches no keyword.
        const std::size_t blank = current.find(' ');
        const std::string_view keyword = current.substr(0, blank);
        const std::string_view rest =
            blank == std::string_view::npos ? std::string_view() : current.substr(blank + 1);
        if (number == 1) {
            if (current != kManifestHeader) return malformed();
            continue;
        }
        if (number <= 4) {
            static constexpr std::string_view kOpening[] = {"product", "version", "folder"};
            if (keyword != kOpening[number - 2]) return malformed();
            if (number == 4) {
                if (!IsManifestPath(rest) || rest.find('/') != std::string_view::npos) {
                    return malformed();
                }
                manifest.folder = rest;
            } else {
                const std::size_t limit = number == 2 ? kMaxProductBytes : kMaxVersionBytes;
                if (!IsBlockText(rest, limit)) return malformed();
                (number == 2 ? manifest.product : manifest.version) = rest;
            }
            continue;
        }
        if (keyword == "file") {
            const auto fields = SplitFields(rest, 3);
            if (!fields) return malformed();
            const auto size = ParseSize((*fields)[0]);
            const auto digest = FromHex<kDigestBytes>((*fields)[1]);
            const std::string_view path = (*fields)[2];
            if (!size || !digest || !IsManifestPath(path)) return malformed();
            // Conflicts are caught in either order. If "plugins/a.dll" came first, a file
            // "Plugins" is found in `folders`; if "Plugins" came first, the loop below finds it in
            // `files`. The index stored is the one the push_back at the end will fill.
            const std::string key = PathKey(path);
            // A file where another one's folder is, or below another file, cannot be laid out.
            if (folders.contains(key) || removedPaths.contains(key) ||
                !files.emplace(key, manifest.files.size()).second) {
                return malformed();
            }
            // Registers each parent folder: "plugins/extra/readme.txt" adds "PLUGINS" and
            // "PLUGINS/EXTRA".
            for (std::size_t slash = key.find('/'); slash != std::string::npos;
                 slash = key.find('/', slash + 1)) {
                const std::string folder = key.substr(0, slash);
                if (files.contains(folder)) return malformed();
                folders.insert(folder);
            }
            manifest.files.push_back(ManifestFile{std::string(path), *size, *digest});
        } else if (keyword == "remove") {
            const auto fields = SplitFields(rest, 2);
            if (!fields) return malformed();
            const auto digest = FromHex<kDigestBytes>((*fields)[0]);
            const std::string_view path = (*fields)[1];
            if (!digest || !IsManifestPath(path)) return malformed();
            const std::string key = PathKey(path);
            // ToHex writes the parsed digest in one form, so the same digest in capital and in
            // small letters counts as a duplicate. The LF cannot occur within a path here, so it
            // separates the two parts unambiguously.
            if (files.contains(key) || !removals.insert(key + "\n" + ToHex(*digest)).second) {
                return malformed();
            }
            removedPaths.insert(key);
            manifest.removals.push_back(ManifestRemoval{std::string(path), *digest});
        } else if (keyword == "base") {
            // baseLine doubles as the flag for a base line already met; a real one is never 0.
            if (baseLine != 0 || !IsBlockText(rest, kMaxVersionBytes)) return malformed();
            baseLine = number;
            manifest.base = std::string(rest);
        } else if (keyword == "patch") {
            const auto fields = SplitFields(rest, 2);
            if (!fields) return malformed();
            const auto digest = FromHex<kDigestBytes>((*fields)[0]);
            const std::string_view path = (*fields)[1];
            // Two spellings of one path both pass here, but at most one can equal the file line's
            // exact path, so the check after the loop refuses the other.
            if (!digest || !IsManifestPath(path) || !patched.emplace(path).second) {
                return malformed();
            }
            patchLines.push_back(number);
            manifest.patches.push_back(ManifestPatch{std::string(path), *digest});
        } else {
            return malformed();
        }
    }
    if (number < 4) return fail(ManifestProblem::kMalformed, number + 1);
    if (manifest.files.empty()) return fail(ManifestProblem::kMalformed, 0);
    // Has to wait for the last line, since a patch may stand before its base line or its file
    // line. A base line without patches is accepted.
    for (std::size_t i = 0; i < manifest.patches.size(); ++i) {
        // A patch of a path the release has in another spelling would make a file the result
        // check never finds.
        const auto found = files.find(PathKey(manifest.patches[i].path));
        if (baseLine == 0 || found == files.end() ||
            manifest.files[found->second].path != manifest.patches[i].path) {
            return fail(ManifestProblem::kMalformed, patchLines[i]);
        }
    }
    if (why) *why = ManifestProblem::kNone;
    if (line) *line = 0;
    return manifest;
}

// Sorts pointers, so the caller's manifest keeps its order and no strings are copied. The same
// contents give the same text however they were collected.
std::optional<std::string> WriteReleaseManifest(const ReleaseManifest& manifest,
                                                ManifestProblem* why) {
    std::vector<const ManifestFile*> files;
    for (const ManifestFile& file : manifest.files) files.push_back(&file);
    std::sort(files.begin(), files.end(),
              [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
    std::vector<const ManifestRemoval*> removals;
    for (const ManifestRemoval& removal : manifest.removals) removals.push_back(&removal);
    std::sort(removals.begin(), removals.end(),
              [](const ManifestRemoval* a, const ManifestRemoval* b) {
                  // The digest decides between equal paths; otherwise the order of several
                  // removals of one file would be left to the sort.
                  return std::tie(a->path, a->sha256) < std::tie(b->path, b->sha256);
              });
    std::vector<const ManifestPatch*> patches;
    for (const ManifestPatch& patch : manifest.patches) patches.push_back(&patch);
    std::sort(patches.begin(), patches.end(),
              [](const ManifestPatch* a, const ManifestPatch* b) { return a->path < b->path; });

    // These four lines must stay in this order, because the reader identifies them by line number.
    std::string text = std::string(kManifestHeader) + "\nproduct " + manifest.product +
                       "\nversion " + manifest.version + "\nfolder " + manifest.folder + "\n";
    if (manifest.base) text += "base " + *manifest.base + "\n";
    for (const ManifestFile* file : files) {
        text += "file " + std::to_string(file->size) + " " + ToHex(file->sha256) + " " +
                file->path + "\n";
    }
    for (const ManifestPatch* patch : patches) {
        text += "patch " + ToHex(patch->baseSha256) + " " + patch->path + "\n";
    }
    // The same file of two previous releases is one line, in the first spelling met.
    std::unordered_set<std::string> written;
    // Byte order puts capitals first, so of "Plugins/old.dll" and "plugins/old.dll" with equal
    // digests the capital spelling is kept.
    for (const ManifestRemoval* removal : removals) {
        const std::string digest = ToHex(removal->sha256);
        if (!written.insert(PathKey(removal->path) + "\n" + digest).second) continue;
        text += "remove " + digest + " " + removal->path + "\n";
    }
    ManifestProblem problem = ManifestProblem::kNone;
    // Nothing was checked while the text was put together. This is where an unfit path, an empty
    // file list or a patch without a base turns into a failure, with the reader's problem passed
    // on through `why`.
    if (!ReadReleaseManifest(text, &problem)) {
        if (why) *why = problem;
        return std::nullopt;
    }
    if (why) *why = ManifestProblem::kNone;
    return text;
}

}  // namespace package_auth
