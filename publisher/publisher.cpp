/*
 * Builds a signed package of a release folder, a delta from each earlier release and the feed that
 * names them, and also makes keys and checks trust files. MakePackage drives it: it checks the
 * request, the file names and the versions, reads the earlier releases, then writes and signs each
 * archive. The release manifest ties the steps together, since its digests come from writing the
 * full package and then decide what a delta carries. Outputs are written as StagedFile objects,
 * renamed together at the end with the signals held. Refusals are thrown as runtime_error.
 */
#include "publisher/publisher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "common/params.h"
#include "common/staged_names.h"
#include "common/text.h"
#include "package/delta_package.h"
#include "package/package.h"
#include "package/version_resource.h"
#include "publisher/keys.h"
#include "unzip/archive_core.h"
#include "unzip/archive_reader.h"
#include "unzip/zip_builder.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The descriptor lives in a small heap block so that unique_ptr can own it; the deleter closes the
// descriptor and frees the block.
struct FdClose {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};
using Fd = std::unique_ptr<int, FdClose>;

Fd OpenForReading(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot read " + path.string() + ": " + std::strerror(errno));
    return Fd(new int(fd));
}

// Text from outside (a version.txt, a command line) shown in the one line of a refusal.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative there
        // and count as below 0x20. With it they are kept, and only control characters become "?".
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

// At most `cap` + 1 bytes of `file`: one byte past the cap tells a file that is too large from
// one that just fits.
std::string ReadCapped(const fs::path& file, std::size_t cap) {
    File in(std::fopen(file.c_str(), "rb"));
    if (!in) Fail("cannot read " + file.string() + ": " + std::strerror(errno));
    // A buffer of the file's size, not of the cap: patches' bases are read this way.
    struct stat info {};
    const std::size_t size = ::fstat(::fileno(in.get()), &info) == 0 && info.st_size >= 0
                                 ? static_cast<std::size_t>(info.st_size)
                                 : cap;
    // With a cap of 65536, a file of 10 bytes gets a buffer of 11, and one of 70000 bytes gets
    // 65537. Callers that must refuse a file too large compare the size they get with the cap.
    std::string text(std::min(cap, size) + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), in.get()));
    if (std::ferror(in.get())) Fail("cannot read " + file.string() + ": " + std::strerror(errno));
    return text;
}

// Writes a new file in one go; refuses to replace one.
void WriteNewFile(const fs::path& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) Fail("cannot create " + path.string() + ": " + std::strerror(errno));
    // A short write counts as a failure, and the file just made is then removed rather than left
    // cut off.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close stands first in the condition so that it is done even when the write failed.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        Fail("cannot write " + path.string());
    }
}

// ---- Files being written, and the signals that end the tool ---------------------------------

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The paths of the files being written, for the signal handler: nothing but unlink touches
// them there. The package, its feed and a delta for each earlier release.
std::atomic<char*> g_staged[2 + kMaxPreviousReleases];

// Runs as a signal handler, so it keeps to atomic loads, unlink and raise and frees nothing. The
// signal raised here is blocked until the handler returns; it then meets the default action and
// ends the process.
void RemoveStagedAndEnd(int signal) {
    for (std::atomic<char*>& slot : g_staged) {
        if (char* path = slot.load()) ::unlink(path);
    }
    // The handler was reset on entry: the signal ends the tool as it would have.
    ::raise(signal);
}

// The ending signals wait while a file is made and registered, or taken off the list.
class SignalsHeld {
  public:
    // A signal that arrives while this object lives stays pending and is delivered when the
    // destructor restores the mask it found.
    SignalsHeld() {
        sigset_t set;
        ::sigemptyset(&set);
        for (const int signal : kEndingSignals) ::sigaddset(&set, signal);
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

// A file written beside its final name and put there whole at the end, so a failure or a
// signal leaves nothing half-written under that name, and nothing beside it.
class StagedFile {
  public:
    explicit StagedFile(const fs::path& target) : target_(target) {
        // The temporary file lies in the target's own folder, so the rename in Commit stays within
        // one file system and swaps the name in one step. mkstemp writes the chosen letters over
        // the X's in `name`.
        std::string name = target.string() + ".partial-XXXXXX";
        // Held until the constructor ends: a signal between mkstemp and the registration below
        // would leave a file the handler does not know of.
        const SignalsHeld held;
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            Fail("cannot create a file beside " + target.string() + ": " + std::strerror(errno));
        }
        staged_ = name;
        // The handler needs a plain C string that stays in place, so it gets a copy of its own.
        // The slot owns the copy until Forget takes it out.
        char* path = ::strdup(name.c_str());
        for (std::atomic<char*>& slot : g_staged) {
            char* expected = nullptr;
            // Puts the path into the first empty slot. compare_exchange_strong changes `expected`
            // when the slot is taken, which is why it is set to null anew on each pass.
            if (path != nullptr && slot.compare_exchange_strong(expected, path)) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ == nullptr) std::free(path);
        // Opened for reading too, because SignArchive reads the archive back through the same
        // stream.
        file_.reset(::fdopen(fd, "w+b"));
        if (!file_ || slot_ == nullptr) {
            if (!file_) ::close(fd);
            // A constructor that throws gets no destructor call, so the file and the slot have to
            // be given up here.
            Forget();
            Fail("cannot write " + staged_.string());
        }
    }
    // Removes the temporary file unless Commit has renamed it. That makes any exception thrown
    // while the files are being written clean up after itself.
    ~StagedFile() {
        const SignalsHeld held;
        file_.reset();
        Forget();
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    std::FILE* get() const { return file_.get(); }
    // Everything written reaches the file; it then takes its name by Commit.
    void Finish() {
        // Flushing here brings out a late write error before anything is renamed. mkstemp creates
        // files as 0600, so the mode is widened for a file meant to be published.
        if (std::fflush(file_.get()) != 0 || ::fchmod(::fileno(file_.get()), 0644) != 0) {
            Fail("cannot write " + target_.string());
        }
        file_.reset();
    }
    // Call with the signals held.
    void Commit() {
        // rename replaces a file already at the target. Whether one may be there is settled by
        // MakePackage beforehand, through the --force checks.
        if (::rename(staged_.c_str(), target_.c_str()) != 0) {
            Fail("cannot write " + target_.string() + ": " + std::strerror(errno));
        }
        // Set before Forget, which would otherwise try to unlink the old temporary name.
        committed_ = true;
        Forget();
    }

  private:
    // Called with the signals held, so the handler cannot run between the unlink and the release
    // of the path it would read. It may run twice: after Commit, the destructor's call finds no
    // slot and has nothing to remove.
    void Forget() {
        if (!committed_ && !staged_.empty()) ::unlink(staged_.c_str());
        if (slot_ != nullptr) std::free(slot_->exchange(nullptr));
        slot_ = nullptr;
    }

    fs::path target_;
    fs::path staged_;
    File file_;
    std::atomic<char*>* slot_ = nullptr;
    bool committed_ = false;
};

// ---- The release's files ---------------------------------------------------------------------

struct Entry {
    std::string name;  // as stored: the top folder first, "/" between names, "/" after folders
    fs::path source;
    bool folder = false;
    // Taken when the folder was listed. RecordOf uses its time and mode, and MakePackage its size
    // for the early check of the manifest.
    struct stat info {};
};

// Counts occurrences that do not overlap. `piece` must not be empty, since the search would then
// never move on.
std::size_t Count(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// The reader's own refusal rules (unzip/archive_core), run before anything is signed: a
// package the updater would refuse to unpack is never made.
void CheckEntryName(const Entry& entry) {
    const std::string where = entry.source.string() + ": ";
    std::u16string name = Utf8ToUtf16(entry.name);
    // EF BF BD is U+FFFD in UTF-8. More of these characters after the conversion than the name
    // held itself means that some of its bytes could not be converted, while a name that really
    // contains U+FFFD passes.
    if (std::count(name.begin(), name.end(), u'\uFFFD') !=
        static_cast<std::ptrdiff_t>(Count(entry.name, "\xEF\xBF\xBD"))) {
        Fail(where + "the name is not valid UTF-8");
    }
    // On Linux a backslash is an ordinary character in a name, so such a file can exist in the
    // release folder.
    if (entry.name.find('\\') != std::string::npos) {
        Fail(where + "the name holds a backslash, which Windows reads as a folder separator");
    }
    // Counts UTF-16 units of the whole stored name, the top folder included, not bytes: an
    // accented letter of two UTF-8 bytes counts once.
    if (name.size() > unzip::kNameChars) {
        Fail(where + "the path in the package is longer than 260 characters");
    }
    std::wstring wide = Utf8ToWide(entry.name);
    // A folder's stored name ends in "/", which would hide a reserved suffix at the end of the
    // name proper.
    if (!wide.empty() && wide.back() == L'/') wide.pop_back();
    if (const auto suffix = UpdaterSuffixOf(wide)) {
        Fail(where + "the name ends in " + WideToUtf8(*suffix) +
             ", which the updater uses for its own files: it would not be installed");
    }
    // The name has to come through the sanitizing unchanged; otherwise it would be unpacked under
    // another name than the manifest states.
    if (unzip::SanitizeEntryName(name) != name || !unzip::IsPlainRelativeName(name)) {
        Fail(where +
             "Windows cannot hold this name (a device name such as CON or NUL, a ':' or "
             "one of <>\"|?*, a control character, or a trailing dot or blank)");
    }
}

// Paths as Windows tells them apart, blind to letter case (ASCII, as the checks of the
// archive reader).
std::string FoldCase(std::string_view name) {
    std::string folded = ToUpperAscii(name);
    // Dropping the slash lets a folder and a file collide: "App/Data/" and "App/data" both become
    // "APP/DATA".
    if (!folded.empty() && folded.back() == '/') folded.pop_back();
    return folded;
}

// Every entry below `folder`, sorted by name, folders before their contents. Links and
// special files are refused: a package holds files and folders only.
void Collect(const fs::path& folder, const std::string& prefix, std::vector<Entry>& out) {
    std::vector<fs::path> children;
    std::error_code error;
    // The error_code forms do not throw. A failure to open the folder or to step on ends the loop,
    // and the check below it tells that from a normal end.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        children.push_back(it->path());
    }
    if (error) Fail("cannot list " + folder.string() + ": " + error.message());
    // The order in which a file system lists a folder is not fixed; sorting makes it the same from
    // run to run.
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
        Entry entry;
        entry.source = child;
        // lstat looks at a link itself. With stat, a link would pass for the file or folder it
        // points to, and a link to a parent folder could make the recursion endless.
        if (::lstat(child.c_str(), &entry.info) != 0) {
            Fail("cannot read " + child.string() + ": " + std::strerror(errno));
        }
        const std::string name = prefix + child.filename().string();
        if (S_ISLNK(entry.info.st_mode)) {
            Fail(child.string() +
                 ": a symbolic link; a package holds plain files and folders only");
        }
        if (S_ISDIR(entry.info.st_mode)) {
            entry.folder = true;
            entry.name = name + "/";
            out.push_back(entry);
            // The folder's name already ends in "/", so it serves as the prefix of its contents.
            // It was pushed before this call, which puts each folder ahead of what it holds.
            Collect(child, entry.name, out);
        } else if (S_ISREG(entry.info.st_mode)) {
            entry.name = name;
            out.push_back(entry);
        } else {
            Fail(child.string() + ": not a plain file or folder");
        }
    }
}

zipwrite::Record RecordOf(const std::string& name, const struct stat& info, bool folder) {
    zipwrite::Record record;
    record.name = name;
    record.flags = zipwrite::kUtf8NamesFlag;
    const std::time_t modified = info.st_mtime;
    std::tm local{};
    ::localtime_r(&modified, &local);
    // tm_year counts from 1900, so 80 is 1980. An earlier time becomes 1 January 1980, 00:00, as
    // the 7 bits for the year cannot hold a negative number.
    if (local.tm_year < 80) {  // DOS times start in 1980
        local = std::tm{};
        local.tm_mday = 1;
        local.tm_year = 80;
    }
    // Year since 1980, month and day are packed as 7, 4 and 5 bits: 5 March 2024 gives 44 << 9 | 3
    // << 5 | 5 = 22629.
    record.dosDate = static_cast<std::uint16_t>((local.tm_year - 80) << 9 |
                                                (local.tm_mon + 1) << 5 | local.tm_mday);
    // Hours, minutes and seconds take 5, 6 and 5 bits, the seconds in steps of two: 13:45:30 gives
    // 13 << 11 | 45 << 5 | 15 = 28079.
    record.dosTime =
        static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    // The exact time in UTC as well, which the reader prefers to the DOS fields' local time.
    const auto seconds = static_cast<std::int32_t>(
        std::clamp<std::time_t>(modified, 0, std::numeric_limits<std::int32_t>::max()));
    record.localExtra = zipwrite::UtBlock(1, {seconds});
    record.centralExtra = record.localExtra;
    record.externalAttributes = folder ? unzip::kAttrFolder : unzip::kAttrArchive;
    // A file its owner cannot write is marked read-only for Windows. Folders are left out of this.
    if (!folder && !(info.st_mode & S_IWUSR)) {
        record.externalAttributes |= unzip::kAttrReadOnly;
    }
    return record;
}

struct FileDigest {
    std::uint64_t size = 0;
    package_auth::Digest sha256{};
};

// Reads in pieces of 1 MiB, so memory use does not grow with the file. An empty file gives size 0
// and the digest of no bytes.
FileDigest DigestOfFile(const fs::path& path) {
    const Fd fd = OpenForReading(path);
    Sha256 hash;
    FileDigest digest;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(*fd, buffer.data(), buffer.size());
        if (got < 0) Fail("cannot read " + path.string() + ": " + std::strerror(errno));
        if (got == 0) break;
        hash.Add(buffer.data(), static_cast<std::size_t>(got));
        digest.size += static_cast<std::uint64_t>(got);
    }
    digest.sha256 = hash.DigestSoFar();
    return digest;
}

// ---- Versions ------------------------------------------------------------------------------

bool IsNewer(const std::vector<std::uint32_t>& offered, const std::vector<std::uint32_t>& than) {
    std::vector<std::uint32_t> a = offered, b = than;
    a.resize(4);
    b.resize(4);
    return a > b;
}

// The client's own version in a release folder: its program's version resource when it has
// one, else the sample client's version.txt (what it compares with the feed).
struct ClientVersion {
    // Holds at least one text whenever FindClientVersion returns, which its callers rely on when
    // they take front(). That text can be empty, when version.txt starts with a line break or has
    // nothing in it.
    std::vector<std::string> versions;  // the resource's ProductVersion and FileVersion texts
    std::string source;                 // where they were read, for the user
};

// `folder` is the resolved path that gets read; `shown` is the path as the user gave it, used in
// the messages.
ClientVersion FindClientVersion(const fs::path& folder, const fs::path& shown,
                                const std::string& product) {
    ClientVersion found;
    const fs::path program = folder / (product + ".exe");
    struct stat info {};
    if (::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        const Fd fd = OpenForReading(program);
        package_auth::VersionProblem problem = package_auth::VersionProblem::kNone;
        const auto tables = package_auth::ReadVersionTables(
            [&](std::uint64_t offset, std::span<std::uint8_t> out) {
                // A short read counts as a failure, so a cut-off program file is not read as if
                // its missing bytes were there.
                return ::pread(*fd, out.data(), out.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(out.size());
            },
            &problem);
        found.source = (shown / program.filename()).string();
        // A malformed resource is refused outright instead of falling back to version.txt, since
        // the two might name different versions. Only a program without any version text goes on
        // to the file.
        if (problem == package_auth::VersionProblem::kMalformed) {
            Fail(found.source +
                 ": its version resource is malformed, so the client's version "
                 "cannot be told");
        }
        if (tables) {
            for (const auto& table : *tables) {
                // A resource can hold several tables, for instance one for each language. All
                // their texts that are not empty are kept, and MakePackage is content when one of
                // them matches.
                for (const std::u16string* text : {&table.productVersion, &table.fileVersion}) {
                    std::wstring wide(text->begin(), text->end());
                    if (!wide.empty()) found.versions.push_back(WideToUtf8(wide));
                }
            }
            if (!found.versions.empty()) return found;
        }
    }
    const fs::path file = folder / "version.txt";
    found.source = (shown / "version.txt").string();
    if (!fs::is_regular_file(file)) {
        Fail(shown.string() + ": the client's version cannot be told: " + product +
             ".exe has no version resource and there is no version.txt");
    }
    constexpr std::size_t kMaxVersionFileBytes = 64 * 1024;
    const std::string text = ReadCapped(file, kMaxVersionFileBytes);
    if (text.size() > kMaxVersionFileBytes) Fail(found.source + " is larger than 64 KiB");
    // The first line, as the client reads it.
    found.versions = {text.substr(0, text.find_first_of("\r\n"))};
    return found;
}

// ---- Earlier releases ------------------------------------------------------------------------

struct PreviousFile {
    std::string path;  // below the installation folder
    package_auth::Digest sha256{};
};

struct PreviousRelease {
    std::string version;
    std::vector<PreviousFile> files;
    // The bytes of one of `files` (of at most kMaxPatchedFileBytes), checked against its digest.
    std::function<std::string(const PreviousFile&)> read;
};

// The bytes `read` gave for `file`, refused unless they are what the release shipped.
std::string CheckedBytes(const std::string& bytes, const PreviousFile& file,
                         const std::string& where) {
    Sha256 hash;
    hash.Add(bytes.data(), bytes.size());
    // The digest was taken when the release was first read, and the bytes are read again later for
    // the patch. A patch made against other bytes would not fit the files that were installed.
    if (hash.DigestSoFar() != file.sha256) {
        Fail(where + ": " + Printable(file.path) + " changed since it was read");
    }
    return bytes;
}

// The folder a user names as an installation folder, which must carry the product's name: its
// name is the package's top folder, which the updater moves over the installation's.
fs::path InstallationFolder(const fs::path& given, const std::string& product,
                            const std::string& option) {
    std::error_code error;
    // Resolves links and forms such as "App/" or "App/.", so that filename() gives the real
    // folder's name. The comparison with the product is exact, letter case included.
    const fs::path folder = fs::canonical(given, error);
    if (error || !fs::is_directory(folder)) Fail(option + given.string() + " is no folder");
    if (folder.filename() == product) return folder;
    std::string shown = given.string();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    // Catches the common slip of naming the parent: for "dist" with the folder "App" inside, the
    // message proposes "dist/App".
    if (fs::is_directory(folder / product)) {
        Fail(option + shown + " is not the installation folder " + product + " (pass " +
             (fs::path(shown) / product).string() + ")");
    }
    Fail(option + shown + " is not the installation folder " + product +
         ": its name becomes the package's top folder, which the updater moves over the "
         "installation's (lay the release out in a folder named " +
         product + ")");
}

// Gives the version back unchanged so that callers can check and assign in one step. MakePackage
// later dereferences the parsed numbers on the strength of this check.
std::string ReleaseVersionOrFail(const std::string& version, const std::string& what) {
    if (!ReleaseVersionNumbers(version)) {
        Fail(what + " is version " + Printable(version) +
             ", which is no release version (1 to 4 numbers from 0 to 65535): which release "
             "is newer cannot be told");
    }
    return version;
}

PreviousRelease ReadPreviousFolder(const fs::path& given, const std::string& product) {
    const fs::path folder = InstallationFolder(given, product, "--previous ");
    std::vector<Entry> entries;
    // The empty prefix gives paths below the installation folder, without the top folder, as
    // PreviousFile wants them.
    Collect(folder, "", entries);
    PreviousRelease release;
    for (const Entry& entry : entries) {
        if (!entry.folder) release.files.push_back({entry.name, DigestOfFile(entry.source).sha256});
    }
    const ClientVersion client = FindClientVersion(folder, given, product);
    release.version =
        ReleaseVersionOrFail(client.versions.front(), "the previous release " + given.string());
    // Captures copies, because the function is called from WriteDelta long after this one has
    // returned and its arguments are gone.
    release.read = [folder, given](const PreviousFile& file) {
        const std::string bytes =
            ReadCapped(folder / file.path, package_auth::kMaxPatchedFileBytes);
        return CheckedBytes(bytes, file, "--previous " + given.string());
    };
    return release;
}

// A package's bytes for the archive reader, by offset.
class PackageSource final : public unzip::ArchiveSource {
  public:
    // Borrows the descriptor, so the caller's Fd has to outlive the source and any reader opened
    // on it.
    PackageSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        const ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        // A read error is reported as 0 bytes, the same as the end of the file; callers that need
        // more bytes take it as a failure.
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

// Extraction into digests: each entry's bytes are hashed, and kept when asked (the manifest).
class DigestPlatform final : public unzip::ExtractPlatform {
  public:
    // Nothing is created on disk: the reader is told that each folder is ready, and the bytes of
    // files go no further than the hash and `data`.
    FolderResult MakeFolder(const std::u16string&, bool) override { return FolderResult::kReady; }
    std::uint32_t CreateTarget(const std::u16string&, std::uint32_t, bool) override {
        // Starts a new hash for each entry. Digest() therefore belongs to the entry extracted last
        // and must not be called before the first.
        hash_.emplace();
        data.clear();
        return ARCHIVE_OK;
    }
    bool WriteTarget(const std::uint8_t* bytes, std::size_t size) override {
        hash_->Add(bytes, size);
        if (keep == 0) return true;
        // Returning false stops the extraction, so an entry above the limit fails instead of being
        // cut. With `keep` at 10 and 8 bytes held, a piece of 3 is refused.
        if (data.size() + size > keep) return false;
        data.append(reinterpret_cast<const char*>(bytes), size);
        return true;
    }
    void SetTargetTimes(const unzip::EntryTimes&) override {}
    void CloseTarget() override {}
    std::uint64_t DosTimeToUtc(std::uint16_t, std::uint16_t) override { return 0; }

    package_auth::Digest Digest() const { return hash_->DigestSoFar(); }

    std::size_t keep = 0;  // bytes of an entry kept in `data`, at most; 0 keeps none
    std::string data;

  private:
    std::optional<Sha256> hash_;
};

// The bytes of the entry `name` of the package at `path` (at most `cap`), for a patch's base.
std::string ReadPackageEntry(const fs::path& path, const std::u16string& name, std::size_t cap) {
    const Fd fd = OpenForReading(path);
    struct stat info {};
    if (::fstat(*fd, &info) != 0) Fail("cannot read " + path.string());
    PackageSource source(*fd, static_cast<std::uint64_t>(info.st_size));
    DigestPlatform platform;
    platform.keep = cap;
    const auto reader = unzip::ArchiveReader::Open(source, platform);
    if (!reader) Fail("--previous " + path.string() + " is no zip archive that can be read");
    for (std::int32_t index = 0; index < reader->EntryCount(); ++index) {
        unzip::EntryInfo entry;
        // The name has to match exactly, in letter case as well. Entries that cannot be read are
        // passed over, and if none fits, the message after the loop is thrown.
        if (reader->GetEntry(index, entry) != ARCHIVE_OK || entry.name != name) continue;
        // A failed extraction, which includes an entry larger than `cap`, leaves the loop and ends
        // in the same refusal.
        if (reader->ExtractEntry(index, entry.name) != ARCHIVE_OK) break;
        return platform.data;
    }
    Fail("--previous " + path.string() + ": " + WideToUtf8(std::wstring(name.begin(), name.end())) +
         " cannot be read from it");
}

// An earlier package, believed only once its signature holds for the key that signs this
// release or for a key of this release's trust file (the key before a rotation).
PreviousRelease ReadPreviousPackage(const fs::path& path, const std::string& product,
                                    const std::vector<package_auth::PublicKey>& keys) {
    const std::string name = "--previous " + path.string();
    const Fd fd = OpenForReading(path);
    struct stat info {};
    if (::fstat(*fd, &info) != 0) Fail("cannot read " + path.string());
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The signature block is looked for in the last bytes of the file. A file shorter than
    // kTailBytes is read whole, so the offset below cannot fall before its start.
    std::vector<std::uint8_t> tail(std::min<std::uint64_t>(size, package_auth::kTailBytes));
    if (::pread(*fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) !=
        static_cast<ssize_t>(tail.size())) {
        Fail("cannot read " + path.string());
    }
    const auto found = package_auth::ReadSignatureBlock(tail);
    if (!found) Fail(name + " is no signed package: there is no signature block at its end");
    const package_auth::SignatureBlock& block = found->block;
    const package_auth::PublicKey* key = nullptr;
    for (const package_auth::PublicKey& candidate : keys) {
        // The ID written in the block only picks a candidate. What proves the package is the check
        // of the signature with that key further down. The pointer refers into `keys`, which the
        // caller keeps alive during the call.
        if (KeyIdOf(candidate) == block.keyId) key = &candidate;
    }
    if (key == nullptr) {
        Fail(name + " is signed by the key " + block.keyId +
             ", which is neither --key's nor one of the release's LuAutoUpdate.trust");
    }
    PackageSource source(*fd, size);
    Sha256 signedPart;
    std::vector<std::uint8_t> buffer(1 << 20);
    // The signature covers everything before the block: with 1000 bytes and a block of 300, bytes
    // 0 to 699 are hashed. The contents are parsed only after this check has passed.
    for (std::uint64_t at = 0, end = size - found->size; at < end;) {
        const std::size_t got = source.ReadAt(
            at, buffer.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at)));
        if (got == 0) Fail("cannot read " + path.string());
        signedPart.Add(buffer.data(), got);
        at += got;
    }
    // SignedMessage also takes the block, so the message is rebuilt from the same inputs that
    // SignArchive used when it signed.
    if (!Verifies(*key, block.signature,
                  *package_auth::SignedMessage(block, signedPart.DigestSoFar()))) {
        Fail(name + ": its signature does not hold, so it is not the package that was signed");
    }
    if (block.product != product) {
        Fail(name + " is a package of " + block.product + ", not of " + product);
    }
    PreviousRelease release;
    release.version = ReleaseVersionOrFail(block.version, "the previous package " + path.string());
    // Keeps the path, not the descriptor, which closes when this function returns. The package is
    // opened again for each file, and CheckedBytes notices if it has been replaced meanwhile.
    release.read = [path, product](const PreviousFile& file) {
        const std::string bytes = ReadPackageEntry(path, Utf8ToUtf16(product + "/" + file.path),
                                                   package_auth::kMaxPatchedFileBytes);
        return CheckedBytes(bytes, file, "--previous " + path.string());
    };

    DigestPlatform platform;
    const auto reader = unzip::ArchiveReader::Open(source, platform);
    if (!reader) Fail(name + " is no zip archive that can be read");
    const std::u16string manifestName = Utf8ToUtf16(package_auth::kManifestEntryName);
    const std::u16string top = Utf8ToUtf16(product + "/");
    // Files are only noted down in the first pass. If a manifest turns up, its list is used and
    // this one is dropped, so such a package is not unpacked just to compute digests.
    std::vector<std::pair<std::int32_t, std::string>> files;
    for (std::int32_t index = 0; index < reader->EntryCount(); ++index) {
        unzip::EntryInfo entry;
        if (reader->GetEntry(index, entry) != ARCHIVE_OK) {
            Fail(name + ": entry " + std::to_string(index + 1) + " cannot be read");
        }
        if (entry.name == manifestName) {
            // What the package installs, as its publisher stated it.
            platform.keep = package_auth::kMaxManifestBytes;
            if (reader->ExtractEntry(index, entry.name) != ARCHIVE_OK) {
                Fail(name + ": its manifest cannot be read (larger than 16 MiB, or damaged)");
            }
            // Stays 0 when the problem belongs to no single line, and the message then leaves the
            // number out.
            std::size_t line = 0;
            const auto manifest = package_auth::ReadReleaseManifest(platform.data, nullptr, &line);
            if (!manifest) {
                Fail(name + ": its manifest is malformed" +
                     (line != 0 ? " (line " + std::to_string(line) + ")" : std::string()));
            }
            if (manifest->product != block.product || manifest->version != block.version) {
                Fail(name + ": its manifest names another product or version than its signature");
            }
            if (manifest->base) {
                Fail(name + " is a delta package, which holds only what changed: give the " +
                     "release's full package or its folder");
            }
            release.files.clear();
            for (const auto& file : manifest->files)
                release.files.push_back({file.path, file.sha256});
            return release;
        }
        const bool folder = (entry.attributes & unzip::kAttrFolder) ||
                            (!entry.name.empty() && unzip::IsSeparator(entry.name.back()));
        // The top folder itself has nothing below it to record. Anything else must start with the
        // product's name and "/".
        if (folder && entry.name == top) continue;
        if (!entry.name.starts_with(top)) {
            Fail(name + " holds " + WideToUtf8(std::wstring(entry.name.begin(), entry.name.end())) +
                 ", which is not below " + product +
                 "/: it is no package of the installation folder");
        }
        if (!folder) {
            std::string below = WideToUtf8(std::wstring(
                entry.name.begin() + static_cast<std::ptrdiff_t>(top.size()), entry.name.end()));
            // Brings the separators into the form that Collect produces, so that paths of earlier
            // and new releases can be compared.
            std::replace(below.begin(), below.end(), '\\', '/');
            files.emplace_back(index, below);
        }
    }
    // No manifest (a package of an earlier tool): its entries are its files.
    for (const auto& [index, below] : files) {
        unzip::EntryInfo entry;
        reader->GetEntry(index, entry);
        // `keep` is still 0 here, because it is set only where a manifest is found, and that
        // branch leaves the function. The bytes are hashed without being held in memory.
        if (reader->ExtractEntry(index, entry.name) != ARCHIVE_OK) {
            Fail(name + ": " + below + " cannot be read from it");
        }
        release.files.push_back({below, platform.Digest()});
    }
    return release;
}

// ---- The request -----------------------------------------------------------------------------

void CheckRequest(const PackageRequest& request) {
    if (!package_auth::IsBlockText(request.product, package_auth::kMaxProductBytes)) {
        Fail("the product must be 1 to 64 bytes of text without control characters");
    }
    // The version names the package folder in the updater's work directory.
    const std::u16string packageFolder = Utf8ToUtf16("LuAutoUpdate_" + request.version);
    // The plain-name check also serves entry names with folders in them, so a "/" is looked for
    // separately: the version has to give one folder name, not a path.
    if (!package_auth::IsBlockText(request.version, package_auth::kMaxVersionBytes) ||
        !IsUsableVersion(Utf8ToWide(request.version)) ||
        !unzip::IsPlainRelativeName(packageFolder) ||
        packageFolder.find(u'/') != std::u16string::npos) {
        Fail(
            "the version: the updater refuses it (1 to 64 characters that can name a file: no \\ / "
            ": "
            "or .., no <>\"|?*, no trailing dot or blank)");
    }
    // Stricter than the test above, which would let a version such as "beta" through. MakePackage
    // relies on it when it dereferences the version's numbers.
    CheckReleaseVersion(request.version);
}

// The keys whose earlier packages are believed: the signing key's, and those of the release's
// own trust file.
std::vector<package_auth::PublicKey> BelievedKeys(const EVP_PKEY* key, const fs::path& folder) {
    // The signing key comes first and is present in any case. A trust file that is missing or
    // cannot be parsed just adds no further keys.
    std::vector<package_auth::PublicKey> keys = {PublicPoint(key)};
    const fs::path trust = folder / package_auth::kTrustFileName;
    if (fs::is_regular_file(trust)) {
        const std::string text = ReadCapped(trust, package_auth::kMaxTrustFileBytes);
        if (const auto list = package_auth::ReadTrustList(text)) {
            for (const auto& trusted : list->keys) keys.push_back(trusted.point);
        }
    }
    return keys;
}

// ---- Signing ---------------------------------------------------------------------------------

struct SignedFile {
    // Both values cover the complete file, signature block included, as the feed states them for
    // the download.
    std::uint64_t size = 0;
    std::string sha256;  // hex
};

// Signs the archive written into `file` (its end record announcing a comment of the block's
// size): the bytes as they lie on disk are what gets signed, and the block follows them.
SignedFile SignArchive(std::FILE* file, const fs::path& shown, EVP_PKEY* key,
                       package_auth::SignatureBlock block) {
    SignedFile signedFile;
    Sha256 hash;
    std::vector<unsigned char> buffer(1 << 20);
    // Besides going back to the start, this writes out what is still buffered and lets the stream
    // change from writing to reading.
    std::rewind(file);
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        hash.Add(buffer.data(), got);
        signedFile.size += got;
    }
    if (std::ferror(file)) Fail("cannot read back " + shown.string());
    // Takes the digest of the archive without the block. The same hash goes on below with the
    // block's bytes, so the file is read only once.
    const auto message = package_auth::SignedMessage(block, hash.DigestSoFar());
    std::vector<std::uint8_t> bytes;
    // ECDSA signatures are random: one whose bytes look like a zip end record is made again.
    for (int attempt = 0; attempt < 64 && (bytes.empty() || package_auth::HoldsZipEndMagic(bytes));
         ++attempt) {
        block.signature = Sign(key, *message);
        bytes = *package_auth::BlockBytes(block);
    }
    if (package_auth::HoldsZipEndMagic(bytes)) Fail("cannot make a signature block zip tools read");
    // The seek moves to the end and is also what C requires between reading and writing on one
    // stream. The block has to be as long as the comment announced in the zip end record.
    if (std::fseek(file, 0, SEEK_END) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        Fail("cannot write " + shown.string());
    }
    hash.Add(bytes.data(), bytes.size());
    signedFile.size += bytes.size();
    signedFile.sha256 = package_auth::ToHex(hash.DigestSoFar());
    return signedFile;
}

// The manifest as the archive's last entry, written now.
void AddManifest(zipwrite::FileWriter& writer, const std::string& text) {
    // The manifest exists only in memory, so it gets made-up file details: the present time, and a
    // mode with the owner's write bit so that RecordOf does not mark it read-only.
    struct stat now {};
    now.st_mtime = std::time(nullptr);
    now.st_mode = S_IFREG | 0644;
    // AddFile reads from a stream, so the text is wrapped in one. It is opened for reading only,
    // which is why the const can be cast away, and `text` must outlive it.
    const std::unique_ptr<std::FILE, FileClose> in(
        ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb"));
    if (!in || !writer.AddFile(RecordOf(package_auth::kManifestEntryName, now, false), in.get())) {
        Fail("cannot write the manifest: " + writer.error());
    }
}

// ---- Deltas ----------------------------------------------------------------------------------

// How hard zstd looks for matches beyond the long-distance ones, which find the base's runs.
constexpr int kPatchLevel = 9;

struct ZstdFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One zstd frame of `result` made with `base` as its prefix, with a window over both.
std::string MakePatch(const std::string& base, const std::string& result, const std::string& path) {
    const std::unique_ptr<ZSTD_CCtx, ZstdFree> context(ZSTD_createCCtx());
    // Dereferenced without a test: the caller has to make sure that PatchWindowLog accepts these
    // two sizes, as WriteDelta does.
    const int windowLog = *package_auth::PatchWindowLog(base.size(), result.size());
    // ZSTD_compressBound is the worst case, so the patch cannot run out of room. The string is cut
    // to its real length at the end.
    std::string patch(ZSTD_compressBound(result.size()), '\0');
    // Carries the result of the last zstd call. Each step runs only if the one before gave no
    // error, so the first error is the one that gets reported.
    std::size_t made = 0;
    // The content size goes into the frame and the checksum stays out; the delta's manifest
    // carries the SHA-256 of the resulting file.
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, kPatchLevel},
                                           {ZSTD_c_windowLog, windowLog},
                                           {ZSTD_c_enableLongDistanceMatching, 1},
                                           {ZSTD_c_contentSizeFlag, 1},
                                           {ZSTD_c_checksumFlag, 0}}) {
        made = context ? ZSTD_CCtx_setParameter(context.get(), parameter, value) : 1;
        if (!context || ZSTD_isError(made)) break;
    }
    if (context && !ZSTD_isError(made)) {
        // The prefix is referenced, not copied, and holds for the next compression only. It
        // therefore comes right before that call, and `base` has to stay unchanged until it is
        // done.
        made = ZSTD_CCtx_refPrefix(context.get(), base.data(), base.size());
    }
    if (context && !ZSTD_isError(made)) {
        made =
            ZSTD_compress2(context.get(), patch.data(), patch.size(), result.data(), result.size());
    }
    if (!context || ZSTD_isError(made)) {
        Fail("cannot make the patch of " + Printable(path) + ": " +
             (context ? ZSTD_getErrorName(made) : "out of memory"));
    }
    patch.resize(made);
    return patch;
}

// What a delta needs of this release: its entries (folders and files) and its manifest.
struct ReleaseToDelta {
    // The three pointers borrow objects of MakePackage, which must not change while deltas are
    // written.
    const std::vector<Entry>* entries;
    const std::string* top;
    const package_auth::ReleaseManifest* manifest;  // with every file's digest
};

// Writes the delta from `previous` to this release into `file`: a changed file as its patch
// when that is smaller than the file, else whole; new files whole; unchanged ones left out; the
// folders as in the full package; the full manifest with the base and the patches.
DeltaSummary WriteDelta(std::FILE* file, const ReleaseToDelta& release,
                        const PreviousRelease& previous, std::uint16_t blockSize) {
    DeltaSummary summary;
    summary.from = previous.version;
    // Looks up earlier files with letter case folded, so a file renamed from "Read.txt" to
    // "READ.TXT" still finds its base. The pointers refer into `previous.files`.
    std::map<std::string, const PreviousFile*> old;
    for (const PreviousFile& oldFile : previous.files)
        old.emplace(FoldCase(oldFile.path), &oldFile);

    // Starts from the full manifest, with all files and removals, and adds only the base and the
    // patches. The delta thus describes the same end state as the full package.
    package_auth::ReleaseManifest manifest = *release.manifest;
    manifest.base = previous.version;
    zipwrite::FileWriter writer(file);
    for (const Entry& entry : *release.entries) {
        if (entry.folder) {
            if (!writer.AddFolder(RecordOf(entry.name, entry.info, true))) Fail(writer.error());
            continue;
        }
        // Cuts off the top folder and its slash: with "App" as the top, "App/bin/x.dll" becomes
        // "bin/x.dll".
        const std::string path = entry.name.substr(release.top->size() + 1);
        const package_auth::ManifestFile& now = *release.manifest->FindFile(path);
        const auto was = old.find(FoldCase(path));
        // Decided by content alone, so a new time stamp or mode does not put a file into the
        // delta.
        if (was != old.end() && was->second->sha256 == now.sha256) {
            ++summary.unchanged;
            continue;
        }
        // Tests the new file's size before either file is loaded into memory. The base's size is
        // known only after reading it, so both are tested together below.
        if (was != old.end() && package_auth::PatchWindowLog(0, now.size)) {
            const std::string base = previous.read(*was->second);
            const std::string result = ReadCapped(entry.source, package_auth::kMaxPatchedFileBytes);
            Sha256 hash;
            hash.Add(result.data(), result.size());
            // The file is read a second time here, after the full package was written. If it
            // changed in between, the delta would lead to other bytes than the manifest promises.
            if (hash.DigestSoFar() != now.sha256) {
                Fail(entry.source.string() + " changed while the release was packaged");
            }
            if (package_auth::PatchWindowLog(base.size(), result.size())) {
                std::string patch = MakePatch(base, result, path);
                // A patch that saves nothing is thrown away, and control goes on to the code that
                // stores the file whole.
                if (patch.size() < result.size()) {
                    // Stored, so the updater reads the frame where it lies in the package.
                    zipwrite::Record record =
                        RecordOf(entry.name + std::string(package_auth::kPatchEntrySuffix),
                                 entry.info, false);
                    record.method = 0;
                    const std::unique_ptr<std::FILE, FileClose> in(
                        ::fmemopen(patch.data(), patch.size(), "rb"));
                    if (!in || !writer.AddFile(record, in.get())) {
                        Fail("cannot write the patch of " + Printable(path) + ": " +
                             writer.error());
                    }
                    // Records the digest of the base that the patch was made from, next to the
                    // path of the file it produces.
                    manifest.patches.push_back({path, was->second->sha256});
                    ++summary.patched;
                    continue;
                }
            }
        }
        // A new file, a file above the cap, or one whose patch would be no smaller.
        File in(std::fopen(entry.source.c_str(), "rb"));
        if (!in) Fail("cannot read " + entry.source.string() + ": " + std::strerror(errno));
        Sha256 hash;
        // The callback hashes the bytes as they go into the archive, so the file is not read
        // twice. A mismatch shows up only afterwards, but the staged archive is dropped when the
        // exception leaves.
        if (!writer.AddFile(
                RecordOf(entry.name, entry.info, false), in.get(),
                [&](const unsigned char* data, std::size_t bytes) { hash.Add(data, bytes); })) {
            Fail(writer.error());
        }
        if (hash.DigestSoFar() != now.sha256) {
            Fail(entry.source.string() + " changed while the release was packaged");
        }
        ++summary.whole;
    }
    // Written last because the list of patches is complete only once all entries have been
    // handled.
    const auto text = package_auth::WriteReleaseManifest(manifest);
    if (!text) Fail("the delta's manifest breaks its limits");
    AddManifest(writer, *text);
    // Puts the length of the signature block into the zip's end record as its comment size;
    // SignArchive then has to append that many bytes.
    if (!writer.Finish(blockSize)) Fail(writer.error());
    return summary;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> ReleaseVersionNumbers(std::string_view version) {
    std::vector<std::uint32_t> numbers;
    for (std::size_t start = 0;;) {
        const std::size_t dot = version.find('.', start);
        // At the last part `dot` is npos and the length becomes huge; substr cuts it to what is
        // left. "2.0.10" gives "2", "0" and "10".
        const std::string_view part = version.substr(start, dot - start);
        // 65535 has five digits, so longer parts are refused before they are parsed. A single "0"
        // is accepted, while "01" and "00" are not.
        if (part.size() > 5 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        const auto number = ParseDecimal(std::wstring(part.begin(), part.end()));
        // The count is tested before a number is added, so a fifth one is refused even when it is
        // valid itself.
        if (!number || *number > 0xFFFF || numbers.size() == 4) return std::nullopt;
        numbers.push_back(static_cast<std::uint32_t>(*number));
        if (dot == std::string_view::npos) return numbers;
        start = dot + 1;
    }
}

void CheckReleaseVersion(const std::string& version) {
    if (!ReleaseVersionNumbers(version)) {
        Fail("the version " + Printable(version) +
             ": a release's version is 1 to 4 numbers from 0 to 65535 without leading zeros, "
             "separated by dots (such as 2.0.0.0), which the client compares number by number");
    }
}

std::string MakeKeys(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) Fail("cannot create " + dir.string() + ": " + error.message());
    const fs::path keyFile = dir / "package.key";
    const fs::path trustFile = dir / package_auth::kTrustFileName;
    // Both names are tested before a key is made, so an existing trust file does not leave a new
    // key behind. symlink_status does not follow links, so a link to a missing file counts as
    // existing too.
    for (const fs::path& file : {keyFile, trustFile}) {
        if (fs::exists(fs::symlink_status(file))) {
            Fail(file.string() + " exists; keygen never replaces a key or a trust file");
        }
    }
    const Key key = GenerateKey();
    const package_auth::PublicKey point = PublicPoint(key.get());
    const std::string id = KeyIdOf(point);
    SavePrivateKey(key.get(), keyFile);
    // The header has to be the first line, because ReadTrustList refuses a text without it. The
    // lines starting with "#" are notes for whoever opens the file, and the key line closes it.
    const std::string trust =
        std::string(package_auth::kTrustHeader) +
        "\n"
        "# LuAutoUpdate trust file: ship it beside LuAutoUpdate.exe. It holds no secret.\n"
        "# key ID POINT        a publisher key: zip packages it signs may be installed\n"
        "# signer THUMBPRINT   a setup-program signer: the SHA-256 of its certificate (DER),\n"
        "#                     openssl x509 -in signer.pem -outform der | sha256sum\n" +
        package_auth::TrustKeyLine(id, point);
    // Without the key's removal below, a failure here would leave package.key on its own, and the
    // next keygen would refuse to run because of it.
    try {
        WriteNewFile(trustFile, trust, 0644);
    } catch (...) {
        ::unlink(keyFile.c_str());
        throw;
    }
    return id;
}

std::string CheckTrustFile(const fs::path& file) {
    const std::string text = ReadCapped(file, package_auth::kMaxTrustFileBytes);
    const std::string noTrustFile = file.string() + " is no trust file: ";
    // ReadCapped returns up to one byte more than the cap, which is what makes this test possible.
    // It comes first, so a text that was cut off is not parsed.
    if (text.size() > package_auth::kMaxTrustFileBytes) {
        Fail(noTrustFile + "it is larger than " +
             std::to_string(package_auth::kMaxTrustFileBytes / 1024) + " KiB");
    }
    package_auth::TrustProblem problem = package_auth::TrustProblem::kNone;
    std::size_t line = 0;
    const auto list = package_auth::ReadTrustList(text, &problem, &line);
    // The more exact causes are tested first: a list that names nobody, then a line that breaks
    // the format. What remains, a failure without a line number, is reported as the missing
    // header.
    if (problem == package_auth::TrustProblem::kEmpty) {
        Fail(file.string() + " trusts nobody: it names no key and no signer");
    }
    if (!list && line != 0) {
        Fail(noTrustFile + "line " + std::to_string(line) + " breaks its format");
    }
    if (!list) {
        Fail(noTrustFile + "it lacks the header line \"" + std::string(package_auth::kTrustHeader) +
             "\"");
    }
    const auto count = [](std::size_t n, const char* what) {
        // Adds the plural "s" except for one: "1 key and 0 signers".
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    return count(list->keys.size(), "key") + " and " + count(list->signers.size(), "signer");
}

void RemoveStagedFilesOnSignals() {
    for (const int signal : kEndingSignals) {
        struct sigaction current {};
        // A signal ignored by whoever started the tool (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = RemoveStagedAndEnd;
        // Puts the default action back as the handler starts, so the raise at its end finishes the
        // process instead of calling the handler again.
        action.sa_flags = SA_RESETHAND;
        ::sigemptyset(&action.sa_mask);
        // The other ending signals wait while the handler runs, so a second one cannot cut the
        // removal short.
        for (const int other : kEndingSignals) ::sigaddset(&action.sa_mask, other);
        ::sigaction(signal, &action, nullptr);
    }
}

// Works in three stages: checks that write nothing, then the temporary files for the package, the
// deltas and the feed, then the renames. A new check belongs in the first stage, where a refusal
// costs nothing. The deltas have to follow the package, whose writing yields the digests they are
// compared with.
PackageSummary MakePackage(const PackageRequest& request) {
    CheckRequest(request);
    const Key key = LoadPrivateKey(request.keyFile);
    const fs::path folder = InstallationFolder(request.folder, request.product, "");
    const std::string& top = request.product;

    // The output need not exist yet, hence the weak form. Links are resolved as they are for
    // `folder`, which the comparison of the two paths below depends on.
    const fs::path output = fs::weakly_canonical(fs::absolute(request.output));
    // The slash keeps neighbours apart: for the folder /r/App, the output /r/App.zip is accepted
    // and /r/App/out.zip is refused.
    if (output.string().starts_with(folder.string() + "/")) {
        Fail(request.output.string() + " lies inside the folder it would package");
    }
    const fs::path feedPath = output.string() + ".txt";
    if (!request.force) {
        for (const fs::path& existing : {output, feedPath}) {
            // Looks at the name itself without following a link, because the rename would replace
            // the link and not the file it points to.
            if (fs::exists(fs::symlink_status(existing))) {
                Fail(existing.string() + " exists (--force replaces it)");
            }
        }
    }

    std::vector<Entry> entries;
    Entry root;
    root.name = top + "/";
    root.source = folder;
    root.folder = true;
    if (::stat(folder.c_str(), &root.info) != 0) Fail("cannot read " + folder.string());
    // The top folder is an entry of its own and comes first. Its name, with the slash, is the
    // prefix of all the others.
    entries.push_back(root);
    Collect(folder, root.name, entries);
    PackageSummary summary;
    summary.files = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.folder; }));
    if (summary.files == 0) Fail(request.folder.string() + " holds no files");
    // Maps folded names to the first entry that has them, so that the message can show both paths.
    // `entries` must not grow from here on, as these pointers refer into it.
    std::map<std::string, const Entry*> seen;
    for (const Entry& entry : entries) {
        CheckEntryName(entry);
        const auto [at, fresh] = seen.emplace(FoldCase(entry.name), &entry);
        if (!fresh) {
            Fail(entry.source.string() + " and " + at->second->source.string() +
                 ": names that differ only in letter case, which Windows cannot hold side by side");
        }
    }

    // A client that is not the version it is released as would find this update newer than
    // itself at every start, and install it again.
    const ClientVersion client = FindClientVersion(folder, request.folder, request.product);
    // Compares texts, not numbers: a client that says 2.0 does not match --version 2.0.0.0.
    if (std::find(client.versions.begin(), client.versions.end(), request.version) ==
        client.versions.end()) {
        Fail(client.source + " says " + Printable(client.versions.front()) + ", not " +
             request.version +
             ": the client would take this update for a newer version at every start (./run "
             "dist DIR --version " +
             request.version + " lays the release out as " + request.version + ")");
    }

    // The files of earlier releases that this one lacks go, as long as they are as shipped.
    package_auth::ReleaseManifest manifest;
    manifest.product = request.product;
    manifest.version = request.version;
    manifest.folder = top;
    // The paths of this release's files, folded and without the top folder. Folders are left out,
    // as removals concern files only.
    std::unordered_set<std::string> releaseFiles;
    for (const Entry& entry : entries) {
        if (!entry.folder) releaseFiles.insert(FoldCase(entry.name.substr(top.size() + 1)));
    }
    const auto numbers = ReleaseVersionNumbers(request.version);
    // Each delta needs one of the slots in g_staged, which has room for this many besides the
    // package and the feed.
    if (request.previous.size() > kMaxPreviousReleases) {
        Fail("at most " + std::to_string(kMaxPreviousReleases) + " --previous releases");
    }
    std::vector<PreviousRelease> previousReleases;
    std::vector<fs::path> deltaPaths;  // beside the package, one for each earlier release
    for (const fs::path& old : request.previous) {
        if (!fs::is_directory(old) && !fs::is_regular_file(old)) {
            Fail("--previous " + old.string() +
                 " is neither a release's installation folder nor its package");
        }
        const PreviousRelease previous =
            fs::is_directory(old)
                ? ReadPreviousFolder(old, request.product)
                : ReadPreviousPackage(old, request.product, BelievedKeys(key.get(), folder));
        // Both texts were checked before, by CheckRequest and by ReleaseVersionOrFail, so the
        // numbers are there to dereference.
        if (!IsNewer(*numbers, *ReleaseVersionNumbers(previous.version))) {
            Fail(request.version + " is not newer than " + previous.version +
                 ", the version of the previous release " + old.string());
        }
        for (const PreviousFile& file : previous.files) {
            if (releaseFiles.contains(FoldCase(file.path))) continue;
            if (!package_auth::IsManifestPath(file.path)) {
                Fail("--previous " + old.string() + ": " + Printable(file.path) +
                     " is no name a release can remove");
            }
            // The digest goes along with the path, so that it is on record which content the
            // earlier release shipped. A file dropped since several earlier releases is pushed
            // once for each of them.
            manifest.removals.push_back({file.path, file.sha256});
        }
        deltaPaths.push_back(output.parent_path() / package_auth::DeltaFileName(request.product,
                                                                                previous.version,
                                                                                request.version));
        // The user can choose an output name that happens to be a delta's. Both would then be
        // renamed to the same path, and one would replace the other.
        if (deltaPaths.back() == output) {
            Fail(request.output.string() + " is the name of the delta from " + previous.version +
                 ": name the package otherwise");
        }
        if (!request.force && fs::exists(fs::symlink_status(deltaPaths.back()))) {
            Fail(deltaPaths.back().string() + " exists (--force replaces it)");
        }
        // Grows in step with `deltaPaths`, so the same index finds a release and the path of its
        // delta.
        previousReleases.push_back(previous);
    }
    // The manifest's limits, known before the files are read: sizes as they are now.
    for (const Entry& entry : entries) {
        if (entry.folder) continue;
        // The digests are left empty for now. This trial manifest shows whether the limits hold
        // before a large release is read in full.
        manifest.files.push_back({entry.name.substr(top.size() + 1),
                                  static_cast<std::uint64_t>(entry.info.st_size),
                                  {}});
    }
    package_auth::ManifestProblem problem = package_auth::ManifestProblem::kNone;
    if (!package_auth::WriteReleaseManifest(manifest, &problem)) {
        Fail(std::string("the release's manifest would have ") +
             (problem == package_auth::ManifestProblem::kTooLarge ? "more than 16 MiB"
              : problem == package_auth::ManifestProblem::kTooManyLines
                  ? "more than 200,000 lines"
                  : "a line that breaks its format") +
             ", which the updater refuses");
    }
    // The trial entries go, and the loop that writes the package fills in the list again with real
    // sizes and digests. Removals stay.
    manifest.files.clear();

    package_auth::SignatureBlock block;
    block.product = request.product;
    block.version = request.version;
    block.keyId = KeyIdOf(PublicPoint(key.get()));
    // Measured before there is a signature: r and s fill a fixed array, so the block keeps this
    // size once signed. The zip's end record has to state it before the signing.
    const std::size_t blockSize = package_auth::BlockBytes(block)->size();

    // From here on a temporary file exists. Any exception below runs the destructor, which removes
    // it.
    StagedFile package(output);
    zipwrite::FileWriter writer(package.get());
    for (const Entry& entry : entries) {
        bool added = false;
        if (entry.folder) {
            added = writer.AddFolder(RecordOf(entry.name, entry.info, true));
        } else {
            // The digest of exactly the bytes the package holds.
            File in(std::fopen(entry.source.c_str(), "rb"));
            if (!in) Fail("cannot read " + entry.source.string() + ": " + std::strerror(errno));
            Sha256 hash;
            std::uint64_t size = 0;
            added = writer.AddFile(RecordOf(entry.name, entry.info, false), in.get(),
                                   [&](const unsigned char* data, std::size_t bytes) {
                                       hash.Add(data, bytes);
                                       size += bytes;
                                   });
            // Size and digest describe the bytes that went into the archive, even if the file has
            // changed since the folder was listed.
            manifest.files.push_back({entry.name.substr(top.size() + 1), size, hash.DigestSoFar()});
        }
        if (!added) Fail(writer.error());
    }
    const auto text = package_auth::WriteReleaseManifest(manifest);
    if (!text) Fail("the release's manifest breaks its limits");
    // Counted in the text as written and not in `manifest.removals`, which can hold the same file
    // once for each earlier release that had it.
    summary.removals = package_auth::ReadReleaseManifest(*text)->removals.size();
    AddManifest(writer, *text);
    if (!writer.Finish(static_cast<std::uint16_t>(blockSize))) Fail(writer.error());
    // Has to follow Finish, because the signature covers the archive with its end record.
    const SignedFile signedPackage = SignArchive(package.get(), output, key.get(), block);
    summary.size = signedPackage.size;
    summary.sha256 = signedPackage.sha256;
    summary.keyId = block.keyId;

    // A delta from each earlier release, signed as the package: the version it installs is this
    // one; its manifest names the base.
    std::vector<std::unique_ptr<StagedFile>> deltas;
    // The manifest has all its digests by now, so WriteDelta can find each file of the release in
    // it.
    const ReleaseToDelta release{&entries, &top, &manifest};
    for (std::size_t i = 0; i < previousReleases.size(); ++i) {
        const PreviousRelease& previous = previousReleases[i];
        const bool made =
            std::any_of(summary.deltas.begin(), summary.deltas.end(),
                        [&](const DeltaSummary& delta) { return delta.from == previous.version; });
        // Skipped before anything is added, so `deltas` and `summary.deltas` stay in step with
        // each other. After a skip their indexes no longer match those of `deltaPaths`.
        if (made) continue;  // the same release given twice
        // Held through a pointer because StagedFile cannot be copied or moved, which a growing
        // vector would need.
        deltas.push_back(std::make_unique<StagedFile>(deltaPaths[i]));
        DeltaSummary delta = WriteDelta(deltas.back()->get(), release, previous,
                                        static_cast<std::uint16_t>(blockSize));
        // Uses the block of the full package with the same product, version and key ID;
        // SignArchive takes it by value, so each archive gets its own signature.
        const SignedFile signedDelta =
            SignArchive(deltas.back()->get(), deltaPaths[i], key.get(), block);
        delta.file = deltaPaths[i].filename().string();
        delta.path = deltaPaths[i];
        delta.size = signedDelta.size;
        delta.sha256 = signedDelta.sha256;
        summary.deltas.push_back(delta);
    }

    StagedFile feed(feedPath);
    // One "name=value" line for each fact, with the package's bare file name, as the feed is
    // published beside it. One delta line follows for each delta made, holding base version, file
    // name, size and digest.
    std::string feedText = "version=" + request.version + "\nfile=" + output.filename().string() +
                           "\nsize=" + std::to_string(summary.size) + "\nsha256=" + summary.sha256 +
                           "\n";
    for (const DeltaSummary& delta : summary.deltas) {
        feedText += "delta=" + delta.from + " " + delta.file + " " + std::to_string(delta.size) +
                    " " + delta.sha256 + "\n";
    }
    if (std::fwrite(feedText.data(), 1, feedText.size(), feed.get()) != feedText.size()) {
        Fail("cannot write " + feedPath.string());
    }
    package.Finish();
    // All files are flushed and closed before the first rename, so a full disk shows up while none
    // of the final names has been touched.
    for (const auto& delta : deltas) delta->Finish();
    feed.Finish();
    // Every name, or none: no signal comes between them. The feed last, once what it names is
    // there.
    const SignalsHeld held;
    // The names already taken. If a later rename fails, they are removed again, so a package does
    // not stay behind without its feed.
    std::vector<fs::path> committed;
    try {
        package.Commit();
        committed.push_back(output);
        for (std::size_t i = 0; i < deltas.size(); ++i) {
            deltas[i]->Commit();
            // Indexes summary.deltas and not deltaPaths, since an earlier release given twice
            // leaves a gap between the two.
            committed.push_back(summary.deltas[i].path);
        }
        feed.Commit();
    } catch (...) {
        for (const fs::path& path : committed) ::unlink(path.c_str());
        throw;
    }
    return summary;
}

}  // namespace publisher
