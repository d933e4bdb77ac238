#include "publisher/publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/params.h"
#include "common/staged_names.h"
#include "common/text.h"
#include "package/package.h"
#include "publisher/keys.h"
#include "unzip/archive_core.h"
#include "unzip/zip_builder.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Writes a new file in one go; refuses to replace one.
void WriteNewFile(const fs::path& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) Fail("cannot create " + path.string() + ": " + std::strerror(errno));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        Fail("cannot write " + path.string());
    }
}

// A file written beside its final name and put there whole at the end, so a failure leaves
// nothing half-written under that name.
class StagedFile {
  public:
    explicit StagedFile(const fs::path& target) : target_(target) {
        std::string name = target.string() + ".partial-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0)
            Fail("cannot create a file beside " + target.string() + ": " + std::strerror(errno));
        staged_ = name;
        file_.reset(::fdopen(fd, "w+b"));
        if (!file_) {
            ::close(fd);
            Fail("cannot write " + staged_.string());
        }
    }
    ~StagedFile() {
        file_.reset();
        if (!committed_) ::unlink(staged_.c_str());
    }
    std::FILE* get() const { return file_.get(); }
    void Commit() {
        if (std::fflush(file_.get()) != 0 || ::fchmod(::fileno(file_.get()), 0644) != 0) {
            Fail("cannot write " + target_.string());
        }
        file_.reset();
        if (::rename(staged_.c_str(), target_.c_str()) != 0) {
            Fail("cannot write " + target_.string() + ": " + std::strerror(errno));
        }
        committed_ = true;
    }

  private:
    fs::path target_;
    fs::path staged_;
    File file_;
    bool committed_ = false;
};

struct Entry {
    std::string name;  // as stored: the top folder first, "/" between names, "/" after folders
    fs::path source;
    bool folder = false;
    struct stat info {};
};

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
    if (std::count(name.begin(), name.end(), u'\uFFFD') !=
        static_cast<std::ptrdiff_t>(Count(entry.name, "\xEF\xBF\xBD"))) {
        Fail(where + "the name is not valid UTF-8");
    }
    if (entry.name.find('\\') != std::string::npos) {
        Fail(where + "the name holds a backslash, which Windows reads as a folder separator");
    }
    if (name.size() > unzip::kNameChars) {
        Fail(where + "the path in the package is longer than 260 characters");
    }
    std::wstring lowered = ToLowerAscii(Utf8ToWide(entry.name));
    if (!lowered.empty() && lowered.back() == L'/') lowered.pop_back();
    for (const std::wstring_view suffix : {kStagedSuffix, kUnpackingSuffix}) {
        if (lowered.ends_with(suffix)) {
            Fail(where + "the name ends in " + WideToUtf8(suffix) +
                 ", which the updater uses for its own files in the making: it would not be "
                 "installed");
        }
    }
    if (unzip::SanitizeEntryName(name) != name || !unzip::IsPlainRelativeName(name)) {
        Fail(where +
             "Windows cannot hold this name (a device name such as CON or NUL, a ':' or "
             "one of <>\"|?*, a control character, or a trailing dot or blank)");
    }
}

std::string FoldCase(std::string_view name) {
    std::string folded = ToUpperAscii(name);
    if (!folded.empty() && folded.back() == '/') folded.pop_back();
    return folded;
}

// Every entry below `folder`, sorted by name, folders before their contents. Links and
// special files are refused: a package holds files and folders only.
void Collect(const fs::path& folder, const std::string& prefix, std::vector<Entry>& out) {
    std::vector<fs::path> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        children.push_back(it->path());
    }
    if (error) Fail("cannot list " + folder.string() + ": " + error.message());
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
        Entry entry;
        entry.source = child;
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
            Collect(child, entry.name, out);
        } else if (S_ISREG(entry.info.st_mode)) {
            entry.name = name;
            out.push_back(entry);
        } else {
            Fail(child.string() + ": not a plain file or folder");
        }
    }
}

zipwrite::Record RecordOf(const Entry& entry) {
    zipwrite::Record record;
    record.name = entry.name;
    record.flags = zipwrite::kUtf8NamesFlag;
    const std::time_t modified = entry.info.st_mtime;
    std::tm local{};
    ::localtime_r(&modified, &local);
    if (local.tm_year < 80) {  // DOS times start in 1980
        local = std::tm{};
        local.tm_mday = 1;
        local.tm_year = 80;
    }
    record.dosDate = static_cast<std::uint16_t>((local.tm_year - 80) << 9 |
                                                (local.tm_mon + 1) << 5 | local.tm_mday);
    record.dosTime =
        static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    // The exact time in UTC as well, which the reader prefers to the DOS fields' local time.
    const auto seconds = static_cast<std::int32_t>(
        std::clamp<std::time_t>(modified, 0, std::numeric_limits<std::int32_t>::max()));
    record.localExtra = zipwrite::UtBlock(1, {seconds});
    record.centralExtra = record.localExtra;
    record.externalAttributes = entry.folder ? unzip::kAttrFolder : unzip::kAttrArchive;
    if (!entry.folder && !(entry.info.st_mode & S_IWUSR)) {
        record.externalAttributes |= unzip::kAttrReadOnly;
    }
    return record;
}

void CheckRequest(const PackageRequest& request) {
    if (!package_auth::IsBlockText(request.product, package_auth::kMaxProductBytes)) {
        Fail("the product must be 1 to 64 bytes of text without control characters");
    }
    // The version names the package folder in the updater's work directory.
    const std::u16string packageFolder = Utf8ToUtf16("LuAutoUpdate_" + request.version);
    if (!package_auth::IsBlockText(request.version, package_auth::kMaxVersionBytes) ||
        !IsUsableVersion(Utf8ToWide(request.version)) ||
        !unzip::IsPlainRelativeName(packageFolder) ||
        packageFolder.find(u'/') != std::u16string::npos) {
        Fail(
            "the version: the updater refuses it (1 to 64 characters that can name a file: no \\ / "
            ": "
            "or .., no <>\"|?*, no trailing dot or blank)");
    }
}

}  // namespace

std::string MakeKeys(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) Fail("cannot create " + dir.string() + ": " + error.message());
    const fs::path keyFile = dir / "package.key";
    const fs::path trustFile = dir / package_auth::kTrustFileName;
    for (const fs::path& file : {keyFile, trustFile}) {
        if (fs::exists(fs::symlink_status(file))) {
            Fail(file.string() + " exists; keygen never replaces a key or a trust file");
        }
    }
    const Key key = GenerateKey();
    const package_auth::PublicKey point = PublicPoint(key.get());
    const std::string id = KeyIdOf(point);
    SavePrivateKey(key.get(), keyFile);
    const std::string trust =
        std::string(package_auth::kTrustHeader) +
        "\n"
        "# LuAutoUpdate trust file: ship it beside LuAutoUpdate.exe. It holds no secret.\n"
        "# key ID POINT        a publisher key: zip packages it signs may be installed\n"
        "# signer THUMBPRINT   a setup-program signer: the SHA-256 of its certificate (DER),\n"
        "#                     openssl x509 -in signer.pem -outform der | sha256sum\n" +
        package_auth::TrustKeyLine(id, point);
    try {
        WriteNewFile(trustFile, trust, 0644);
    } catch (...) {
        ::unlink(keyFile.c_str());
        throw;
    }
    return id;
}

std::string CheckTrustFile(const fs::path& file) {
    // One byte past the limit tells a file that is too large from one that just fits.
    std::string text(package_auth::kMaxTrustFileBytes + 1, '\0');
    File in(std::fopen(file.c_str(), "rb"));
    if (!in) Fail("cannot read " + file.string() + ": " + std::strerror(errno));
    text.resize(std::fread(text.data(), 1, text.size(), in.get()));
    if (std::ferror(in.get())) Fail("cannot read " + file.string() + ": " + std::strerror(errno));
    const std::string noTrustFile = file.string() + " is no trust file: ";
    if (text.size() > package_auth::kMaxTrustFileBytes) {
        Fail(noTrustFile + "it is larger than " +
             std::to_string(package_auth::kMaxTrustFileBytes / 1024) + " KiB");
    }
    package_auth::TrustProblem problem = package_auth::TrustProblem::kNone;
    std::size_t line = 0;
    const auto list = package_auth::ReadTrustList(text, &problem, &line);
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
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    return count(list->keys.size(), "key") + " and " + count(list->signers.size(), "signer");
}

PackageSummary MakePackage(const PackageRequest& request) {
    CheckRequest(request);
    const Key key = LoadPrivateKey(request.keyFile);

    std::error_code error;
    const fs::path folder = fs::canonical(request.folder, error);
    if (error || !fs::is_directory(folder)) {
        Fail(request.folder.string() + " is no folder");
    }
    const std::string top = folder.filename().string();
    if (top.empty()) {
        Fail(request.folder.string() + " has no name to give the package's top folder");
    }
    const fs::path output = fs::weakly_canonical(fs::absolute(request.output));
    if (output.string().starts_with(folder.string() + "/")) {
        Fail(request.output.string() + " lies inside the folder it would package");
    }

    std::vector<Entry> entries;
    Entry root;
    root.name = top + "/";
    root.source = folder;
    root.folder = true;
    if (::stat(folder.c_str(), &root.info) != 0) Fail("cannot read " + folder.string());
    entries.push_back(root);
    Collect(folder, root.name, entries);
    PackageSummary summary;
    summary.files = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.folder; }));
    if (summary.files == 0) Fail(request.folder.string() + " holds no files");
    std::map<std::string, const Entry*> seen;
    for (const Entry& entry : entries) {
        CheckEntryName(entry);
        const auto [at, fresh] = seen.emplace(FoldCase(entry.name), &entry);
        if (!fresh) {
            Fail(entry.source.string() + " and " + at->second->source.string() +
                 ": names that differ only in letter case, which Windows cannot hold side by side");
        }
    }

    package_auth::SignatureBlock block;
    block.product = request.product;
    block.version = request.version;
    block.keyId = KeyIdOf(PublicPoint(key.get()));
    const std::size_t blockSize = package_auth::BlockBytes(block)->size();

    StagedFile package(output);
    zipwrite::FileWriter writer(package.get());
    for (const Entry& entry : entries) {
        bool added = false;
        if (entry.folder) {
            added = writer.AddFolder(RecordOf(entry));
        } else {
            File in(std::fopen(entry.source.c_str(), "rb"));
            if (!in) Fail("cannot read " + entry.source.string() + ": " + std::strerror(errno));
            added = writer.AddFile(RecordOf(entry), in.get());
        }
        if (!added) Fail(writer.error());
    }
    if (!writer.Finish(static_cast<std::uint16_t>(blockSize))) Fail(writer.error());

    // The bytes as they lie on disk are what gets signed.
    Sha256 hash;
    std::vector<unsigned char> buffer(1 << 20);
    std::rewind(package.get());
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), package.get())) > 0;) {
        hash.Add(buffer.data(), got);
        summary.size += got;
    }
    if (std::ferror(package.get())) Fail("cannot read back " + output.string());
    const auto message = package_auth::SignedMessage(block, hash.DigestSoFar());
    std::vector<std::uint8_t> bytes;
    // ECDSA signatures are random: one whose bytes look like a zip end record is made again.
    for (int attempt = 0; attempt < 64 && (bytes.empty() || package_auth::HoldsZipEndMagic(bytes));
         ++attempt) {
        block.signature = Sign(key.get(), *message);
        bytes = *package_auth::BlockBytes(block);
    }
    if (package_auth::HoldsZipEndMagic(bytes)) Fail("cannot make a signature block zip tools read");
    if (std::fseek(package.get(), 0, SEEK_END) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), package.get()) != bytes.size()) {
        Fail("cannot write " + output.string());
    }
    hash.Add(bytes.data(), bytes.size());
    summary.size += bytes.size();
    summary.sha256 = package_auth::ToHex(hash.DigestSoFar());
    summary.keyId = block.keyId;

    StagedFile feed(output.string() + ".txt");
    const std::string text = "version=" + request.version + "\nfile=" + output.filename().string() +
                             "\nsize=" + std::to_string(summary.size) +
                             "\nsha256=" + summary.sha256 + "\n";
    if (std::fwrite(text.data(), 1, text.size(), feed.get()) != text.size()) {
        Fail("cannot write " + output.string() + ".txt");
    }
    package.Commit();
    feed.Commit();
    return summary;
}

}  // namespace publisher
