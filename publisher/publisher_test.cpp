// The publisher tool as a publisher runs it: real processes, real files, and the packages
// checked by Debian's unzip, sha256sum and an OpenSSL verification of the signature block.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "package/delta_package.h"
#include "package/package.h"
#include "package/version_resource_testing.h"
#include "publisher/keys.h"
#include "unzip/zip_builder.h"

namespace fs = std::filesystem;

namespace {

// Status is the exit code; -1 stands for a pipe that would not open or a shell that did not exit
// normally, so it never equals the 0, 1 or 2 the tests expect. Output holds what the command wrote
// to both streams, in the order it arrived.
struct Outcome {
    int status = -1;
    std::string output;
};

// Makes one shell word whatever the text holds: a single quote closes the quoting, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. The refusal cases need this, as they pass
// blanks, stars and a line break as arguments.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The redirection is put behind the whole text, so in "cd DIR && tool" it belongs to the tool and
// not to cd. Callers that chain commands must keep the one whose errors they want to read last.
Outcome RunShell(const std::string& command) {
    Outcome outcome;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    // Appends by length, not as a C string, because unzip -p sends whole binary entries through
    // here. Reading goes on to the end before pclose, so a command with much output neither blocks
    // on a full pipe nor is cut short.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        outcome.output.append(buffer, got);
    }
    // pclose returns a wait status, not an exit code; WEXITSTATUS means something only after
    // WIFEXITED has said yes.
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The environment must name the tool's program in LUAU_PUBLISHER. Each argument is quoted by
// itself, so the tool receives exactly the strings of the vector, an empty one included.
Outcome Publisher(const std::vector<std::string>& args) {
    std::string command = Quote(std::getenv("LUAU_PUBLISHER"));
    for (const std::string& arg : args) command += " " + Quote(arg);
    return RunShell(command);
}

// A file that cannot be opened gives an empty string and no error, so a comparison with expected
// contents fails at the test's own line.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces what the file held. The stream is a temporary that
// closes at the end of its statement, so the bytes are on disk before the tool is started on them.
void WriteAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Serves as the product name and as the installation folder's name at once; the two must agree,
// since the tool refuses a folder named otherwise than its product.
constexpr char kProduct[] = "Velquist-Dureza";

// sha256sum prints 64 hex digits before the file name. That holds for names without a backslash or
// line break, for which it puts a backslash in front. It gives the tests a digest that does not
// come from the publisher's own hashing.
std::string Sha256Sum(const fs::path& file) {
    return RunShell("sha256sum " + Quote(file.string())).output.substr(0, 64);
}

// The manifest entry of a package, read by Debian's unzip.
std::optional<package_auth::ReleaseManifest> ManifestOf(const fs::path& zip) {
    // RunShell merges the error stream, so for a package without this entry it is unzip's
    // complaint that gets parsed as a manifest.
    return package_auth::ReadReleaseManifest(
        RunShell("unzip -p " + Quote(zip.string()) + " LuAutoUpdate.luau-manifest").output);
}

// The removals of a manifest as "path digest" lines, sorted.
std::vector<std::string> Removals(const package_auth::ReleaseManifest& manifest) {
    // Path and digest go into one line so that two earlier contents of the same path stay two
    // separate removals; sorting then makes the comparison independent of the manifest's order.
    std::vector<std::string> lines;
    for (const auto& removal : manifest.removals) {
        lines.push_back(removal.path + " " + package_auth::ToHex(removal.sha256));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Gives each test its own temporary folder holding a key pair under keys, made by the tool itself.
// Releases, packages and feeds of a test all live in that folder, so names used twice in one test
// meet each other there.
class PublisherTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so it needs a string it may change, and dir_
        // is set only once the folder exists.
        std::string pattern = (fs::temp_directory_path() / "luau-publisher-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(Publisher({"keygen", (dir_ / "keys").string()}).status, 0);
    }
    // Runs after a failed assertion too. remove_all deletes a symbolic link itself and does not
    // follow it, so the link to /etc/passwd that one test makes costs only the link.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Key() const { return dir_ / "keys" / "package.key"; }

    // A small installation folder named like the real one, its client at `version`.
    fs::path MakeInstallation(const std::string& version = "2.0.0.0") const {
        // The contents are picked to differ: a program that deflates well and has no version
        // resource, so that version.txt tells the version; a version line ending in CR LF; noise
        // from a fixed seed, the same in each run; a name outside ASCII; and a folder without
        // files. That makes five files, a number the package test counts on.
        const fs::path folder = dir_ / kProduct;
        WriteAll(folder / "Velquist-Dureza.exe", std::string(5000, 'x') + "MZ program");
        WriteAll(folder / "version.txt", version + "\r\n");
        WriteAll(folder / "LuAutoUpdate" / "skin.xml", "<skin/>");
        std::mt19937 random(7);
        std::string noise(100000, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        WriteAll(folder / "data" / "noise.bin", noise);
        WriteAll(folder /
                     "\xC3\xBC"
                     "ber.txt",
                 "\xC3\xBC");
        fs::create_directories(folder / "empty");
        return folder;
    }

    // DIR/NAME/Velquist-Dureza: a release of `version` (its version.txt) holding `files`.
    fs::path Release(const std::string& name, const std::string& version,
                     const std::vector<std::pair<std::string, std::string>>& files) const {
        // Writes version.txt before the given files, so a list that names version.txt itself would
        // win. It counts as a file of the release: four listed files make a release of five.
        const fs::path folder = dir_ / name / kProduct;
        WriteAll(folder / "version.txt", version + "\n");
        for (const auto& [path, bytes] : files) WriteAll(folder / path, bytes);
        return folder;
    }

    // An empty key stands for the fixture's own. Extra options go before the two positional
    // arguments. The output is always out.zip in the test's folder, so a second successful call in
    // one test needs --force among the extras.
    Outcome Package(const fs::path& folder, const std::string& version = "2.0.0.0",
                    const fs::path& key = {}, const std::string& product = kProduct,
                    const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"package",   "--key", (key.empty() ? Key() : key).string(),
                                         "--product", product, "--version",
                                         version};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(folder.string());
        args.push_back((dir_ / "out.zip").string());
        return Publisher(args);
    }

    // The test's temporary folder; empty until SetUp has made it.
    fs::path dir_;
};

TEST_F(PublisherTest, KeygenMakesASecretKeyAndATrustFileNamingIt) {
    struct stat info {};
    ASSERT_EQ(::stat(Key().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto trust = package_auth::ReadTrustList(ReadAll(dir_ / "keys" / "LuAutoUpdate.trust"));
    ASSERT_TRUE(trust);
    ASSERT_EQ(trust->keys.size(), 1u);
    const auto key = publisher::LoadPrivateKey(Key());
    // Ties the two files together: the point computed from the private key has to be the one the
    // trust file names, and the id there has to follow from that point. A trust file for any other
    // key would fail here.
    EXPECT_EQ(trust->keys[0].point, publisher::PublicPoint(key.get()));
    EXPECT_EQ(trust->keys[0].id, publisher::KeyIdOf(trust->keys[0].point));
    // A second keygen into the same folder keeps the key it would lose.
    const std::string before = ReadAll(Key());
    // The same folder again, with both files in place. Comparing the key's bytes before and after
    // matters beside the status, since a tool could report an error after it had already written.
    const Outcome again = Publisher({"keygen", (dir_ / "keys").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("never replaces a key"), std::string::npos) << again.output;
    EXPECT_EQ(ReadAll(Key()), before);
}

// The OpenSSL view of what the updater checks with CNG.
bool VerifiesWith(const package_auth::PublicKey& point, const package_auth::SignatureBlock& block,
                  const package_auth::Digest& digest) {
    // Builds an OpenSSL key from the curve's name and the raw public point; prime256v1 is
    // OpenSSL's name for P-256.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    ECDSA_SIG* signature = ECDSA_SIG_new();
    // The block stores the two numbers of an ECDSA signature as 32 big-endian bytes each, one
    // after the other, while OpenSSL verifies the DER form, so they are rebuilt as an ECDSA_SIG.
    // set0 takes over both numbers; ECDSA_SIG_free releases them, and they must not be freed
    // separately.
    ECDSA_SIG_set0(signature, BN_bin2bn(block.signature.data(), 32, nullptr),
                   BN_bin2bn(block.signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With a null pointer given, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    const int derSize = i2d_ECDSA_SIG(signature, &der);
    // The signature covers a message made from the block's fields and the package's digest, not
    // the digest alone. That is what lets the caller change a field such as the version and see
    // the check fail.
    const auto message = *package_auth::SignedMessage(block, digest);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    // A key that could not be imported stays null and counts as not verified. EVP_DigestVerify
    // returns 1 for a good signature, and 0 or a negative number otherwise, so the result is
    // compared with 1 and not taken as true or false.
    const bool good = key != nullptr &&
                      EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(verify, der, derSize, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(verify);
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return good;
}

TEST_F(PublisherTest, PackageIsASignedZipThatZipToolsRead) {
    const fs::path folder = MakeInstallation();
    const Outcome made = Package(folder);
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path zip = dir_ / "out.zip";

    // unzip -t unpacks each entry in memory and checks its CRC, so this covers the compressed data
    // as well as the directory.
    const Outcome tested = RunShell("unzip -t " + Quote(zip.string()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    const Outcome listed = RunShell("unzip -Z1 " + Quote(zip.string()));
    // One name per line in the order of the zip's directory: a folder before what it holds, and
    // names by their bytes, so LuAutoUpdate and Velquist-Dureza.exe come before data, and the name
    // starting with a UTF-8 byte above ASCII comes after version.txt. The manifest is last and
    // outside the top folder.
    EXPECT_EQ(listed.output,
              "Velquist-Dureza/\nVelquist-Dureza/LuAutoUpdate/\nVelquist-Dureza/LuAutoUpdate/"
              "skin.xml\nVelquist-Dureza/Velquist-Dureza.exe\nVelquist-Dureza/data/\n"
              "Velquist-Dureza/data/noise.bin\nVelquist-Dureza/empty/\n"
              "Velquist-Dureza/version.txt\n"
              "Velquist-Dureza/\xC3\xBC"
              "ber.txt\nLuAutoUpdate.luau-manifest\n");
    EXPECT_EQ(
        RunShell("unzip -p " + Quote(zip.string()) + " Velquist-Dureza/data/noise.bin").output,
        ReadAll(folder / "data" / "noise.bin"));
    // Noise does not deflate: it is stored.
    const std::string details = RunShell("unzip -Zv " + Quote(zip.string())).output;
    // The detailed listing describes entries one after another, so the search for the method
    // starts at the noise file's name and skips the entries before it.
    const std::size_t noise = details.find("Velquist-Dureza/data/noise.bin");
    ASSERT_NE(noise, std::string::npos);
    EXPECT_NE(details.find("none (stored)", noise), std::string::npos);

    // The manifest names every file of the folder with its size and SHA-256, and nothing else.
    const auto manifest = ManifestOf(zip);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->product, kProduct);
    EXPECT_EQ(manifest->version, "2.0.0.0");
    EXPECT_EQ(manifest->folder, kProduct);
    // Two checks together prove the manifest exact: each file on disk is found in it, and both
    // counts are equal, so it has no extra entry. Paths in it are relative to the installation
    // folder, without the top folder the zip adds.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = fs::relative(entry.path(), folder).string();
        const auto* file = manifest->FindFile(path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(file->size, fs::file_size(entry.path())) << path;
        EXPECT_EQ(package_auth::ToHex(file->sha256), Sha256Sum(entry.path())) << path;
    }
    // The program, version.txt, skin.xml, noise.bin and the file with the accented name. The
    // folder called empty is in the zip but is no file of the manifest.
    EXPECT_EQ(files, 5u);
    EXPECT_EQ(manifest->files.size(), files);
    EXPECT_TRUE(manifest->removals.empty());
    EXPECT_FALSE(manifest->base);

    const std::string bytes = ReadAll(zip);
    // The span only points into bytes, which must stay alive and unchanged as long as it is used.
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    // The block sits at the very end, so only the tail is handed over. The minimum keeps last()
    // within its precondition when a package is shorter than kTailBytes.
    const auto found = package_auth::ReadSignatureBlock(
        file.last(std::min(file.size(), package_auth::kTailBytes)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->block.product, "Velquist-Dureza");
    EXPECT_EQ(found->block.version, "2.0.0.0");
    const auto trust = package_auth::ReadTrustList(ReadAll(dir_ / "keys" / "LuAutoUpdate.trust"));
    EXPECT_EQ(found->block.keyId, trust->keys[0].id);
    // The signed part is everything before the block, since a signature cannot cover itself;
    // found->size says how many bytes at the end to leave out.
    publisher::Sha256 signedPart;
    signedPart.Add(bytes.data(), bytes.size() - found->size);
    EXPECT_TRUE(VerifiesWith(trust->keys[0].point, found->block, signedPart.DigestSoFar()));
    // The same signature, key and digest with only the version changed: it has to fail, which
    // shows that the version shown to the updater is itself signed.
    auto tampered = found->block;
    tampered.version = "2.0.0.1";
    EXPECT_FALSE(VerifiesWith(trust->keys[0].point, tampered, signedPart.DigestSoFar()));

    // Unlike the signed part above, the feed's digest and size cover the whole file with its
    // block, as a download is measured. The text is compared entire, so this also shows that a
    // package made without --previous has no delta line in its feed.
    publisher::Sha256 whole;
    whole.Add(bytes.data(), bytes.size());
    EXPECT_EQ(ReadAll(dir_ / "out.zip.txt"),
              "version=2.0.0.0\nfile=out.zip\nsize=" + std::to_string(bytes.size()) +
                  "\nsha256=" + package_auth::ToHex(whole.DigestSoFar()) + "\n");
}

TEST_F(PublisherTest, RefusesWithOneLineAndLeavesNoPackage) {
    const fs::path good = MakeInstallation();
    // Each case gets its own parent folder named after it, with a correctly named installation
    // folder inside, so the check of the folder's name passes and the case's own problem is
    // reached. The folder is created at the end too, for a list without files.
    const auto folderWith = [&](const std::string& name, const std::vector<std::string>& files) {
        const fs::path folder = dir_ / name / "Velquist-Dureza";
        for (const std::string& file : files) WriteAll(folder / file, "data");
        fs::create_directories(folder);
        return folder;
    };
    // Both keys are well-formed private keys of the wrong kind, one of another algorithm and one
    // on another curve, whereas text.key is no key at all. The same message is expected for all
    // three.
    const fs::path rsaKey = dir_ / "rsa.key";
    const fs::path p384Key = dir_ / "p384.key";
    ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                       Quote(rsaKey.string()))
                  .status,
              0);
    ASSERT_EQ(RunShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
                       Quote(p384Key.string()))
                  .status,
              0);
    WriteAll(dir_ / "text.key", "not a key\n");
    const fs::path emptyFolder = folderWith("empty", {});
    // A subfolder inside makes sure that folders alone do not count as contents.
    fs::create_directories(emptyFolder / "sub");
    const fs::path linked = folderWith("link", {"a.txt"});
    // The target exists and can be read, so a refusal comes from the entry being a link and not
    // from a failed read.
    fs::create_symlink("/etc/passwd", linked / "passwd");
    // Folders whose client is another version than the release's, or tells none.
    const auto releaseOf = [&](const std::string& name, const std::string& version) {
        const fs::path folder = folderWith(name, {"a.txt"});
        WriteAll(folder / "version.txt", version + "\n");
        return folder;
    };
    const fs::path parent = dir_ / "parent";
    // Only the folder around the installation is wanted here; the case passes that one, and the
    // expected message suggests the right folder inside it.
    releaseOf("parent", "2.0.0.0");
    // The version is right, so the name is the one thing left to refuse.
    const fs::path misnamed = dir_ / "release-2";
    WriteAll(misnamed / "version.txt", "2.0.0.0\n");
    using namespace version_resource_testing;
    const auto programOf = [](const Bytes& resource) {
        const Bytes program = Program(resource);
        return std::string(program.begin(), program.end());
    };
    const fs::path resource = releaseOf("resource", "2.0.0.0");
    // version.txt agrees with the release while the program's resource says 1.0.0.0. The refusal
    // shows that a matching version.txt does not excuse an older resource.
    WriteAll(resource / "Velquist-Dureza.exe",
             programOf(VersionResource(
                 {Table(u"040904B0", u"Velquist-Dureza", u"1.0.0.0", u"1.0.0.0")})));
    const fs::path badResource = releaseOf("bad-resource", "2.0.0.0");
    // A version resource's root block must be called VS_VERSION_INFO; this one has a different
    // last letter. It must be refused as malformed and not passed over in favour of the
    // version.txt beside it, which is right.
    WriteAll(badResource / "Velquist-Dureza.exe",
             programOf(Node(u"VS_VERSION_INFX", Bytes(52, 0), 52, false)));

    // Earlier releases: folders, and packages the tool made of them, one by another key,
    // one changed after signing, one without a signature, one of another product.
    const auto packageTo = [&](const fs::path& folder, const std::string& version,
                               const fs::path& out, const fs::path& key,
                               const std::string& product = kProduct) {
        // Takes its own output name so that these packages never occupy out.zip, whose absence
        // each case checks. EXPECT is used because an ASSERT returns without a value and cannot
        // stand in a function that returns a path.
        const Outcome made = Publisher({"package", "--key", key.string(), "--product", product,
                                        "--version", version, folder.string(), out.string()});
        EXPECT_EQ(made.status, 0) << made.output;
        return out;
    };
    ASSERT_EQ(Publisher({"keygen", (dir_ / "keys-b").string()}).status, 0);
    const fs::path v1 = releaseOf("v1", "1.0.0.0");
    const fs::path foreign =
        packageTo(v1, "1.0.0.0", dir_ / "foreign.zip", dir_ / "keys-b" / "package.key");
    const fs::path tampered = packageTo(v1, "1.0.0.0", dir_ / "tampered.zip", Key());
    {
        std::string bytes = ReadAll(tampered);
        // Flips one bit a third of the way in, well before the signature block at the end. The
        // block can still be read and names a known key, so it is the signature check that has to
        // notice.
        bytes[bytes.size() / 3] ^= 0x20;
        WriteAll(tampered, bytes);
    }
    // Made with the ordinary zip program from a valid release: its contents are fine and only the
    // signature block is lacking.
    ASSERT_EQ(RunShell("cd " + Quote((dir_ / "v1").string()) +
                       " && zip -qr ../unsigned.zip Velquist-Dureza")
                  .status,
              0);
    // Correctly named, versioned and signed for its own product, so nothing but the product's name
    // can be the reason to refuse it as an earlier release of another.
    const fs::path other = dir_ / "other" / "Velquist-Other";
    WriteAll(other / "version.txt", "1.0.0.0\n");
    const fs::path otherProduct =
        packageTo(other, "1.0.0.0", dir_ / "other.zip", Key(), "Velquist-Other");
    const auto previous = [](const fs::path& old) {
        return std::vector<std::string>{"--previous", old.string()};
    };

    const struct {
        const char* name;
        fs::path folder;
        std::string version;
        fs::path key;
        std::string product;
        std::string says;
        std::vector<std::string> more = {};
    } cases[] = {
        {"missing key", good, "2.0", dir_ / "nokey", kProduct, "cannot read the key"},
        {"RSA key", good, "2.0", rsaKey, kProduct, "is not an ECDSA P-256 private key"},
        {"P-384 key", good, "2.0", p384Key, kProduct, "is not an ECDSA P-256 private key"},
        {"not a key", good, "2.0", dir_ / "text.key", kProduct,
         "is not an ECDSA P-256 private key"},
        {"no files", emptyFolder, "2.0", {}, kProduct, "holds no files"},
        {"missing folder", dir_ / "nothing", "2.0", {}, kProduct, "is no folder"},
        {"device name",
         folderWith("con", {"sub/CON.txt"}),
         "2.0",
         {},
         kProduct,
         "Windows cannot hold"},
        {"stream", folderWith("colon", {"a:b"}), "2.0", {}, kProduct, "Windows cannot hold"},
        {"trailing dot", folderWith("dot", {"file."}), "2.0", {}, kProduct, "Windows cannot hold"},
        {"trailing blank",
         folderWith("blank", {"x /file"}),
         "2.0",
         {},
         kProduct,
         "Windows cannot hold"},
        {"control character",
         folderWith("tab", {"a\tb"}),
         "2.0",
         {},
         kProduct,
         "Windows cannot hold"},
        {"the updater's staged name",
         folderWith("staged", {"engine.dll.luau-new"}),
         "2.0",
         {},
         kProduct,
         "the updater uses for its own files"},
        {"the updater's unpacking name",
         folderWith("part", {"data/Level.LUAU-PART"}),
         "2.0",
         {},
         kProduct,
         "the updater uses for its own files"},
        {"backslash", folderWith("backslash", {"a\\b"}), "2.0", {}, kProduct, "backslash"},
        {"not UTF-8",
         folderWith("latin1", {"\xFC"
                               "ber"}),
         "2.0",
         {},
         kProduct,
         "not valid UTF-8"},
        {"letter case",
         folderWith("case", {"Readme.txt", "README.TXT"}),
         "2.0",
         {},
         kProduct,
         "differ only in letter case"},
        {"symbolic link", linked, "2.0", {}, kProduct, "symbolic link"},
        {"version climbing", good, "..", {}, kProduct, "the updater refuses it"},
        {"version with a slash", good, "2/0", {}, kProduct, "the updater refuses it"},
        {"version with a colon", good, "2:0", {}, kProduct, "the updater refuses it"},
        {"version ending in a blank", good, "2.0 ", {}, kProduct, "the updater refuses it"},
        {"version with a star", good, "2.*", {}, kProduct, "the updater refuses it"},
        {"product with a line break", good, "2.0", {}, "P\nQ", "product"},
        {"the manifest's name",
         folderWith("manifest", {"LuAutoUpdate.luau-manifest"}),
         "2.0",
         {},
         kProduct,
         "the updater uses for its own files"},
        {"a patch's name",
         folderWith("patch", {"data/a.dll.luau-patch"}),
         "2.0",
         {},
         kProduct,
         "the updater uses for its own files"},
        {"the parent of the installation folder",
         parent,
         "2.0.0.0",
         {},
         kProduct,
         parent.string() + " is not the installation folder Velquist-Dureza (pass " +
             (parent / kProduct).string() + ")"},
        {"a folder named otherwise",
         misnamed,
         "2.0.0.0",
         {},
         kProduct,
         misnamed.string() +
             " is not the installation folder Velquist-Dureza: its name becomes the package's "
             "top folder"},
        {"version.txt not bumped",
         releaseOf("old", "1.0.0.0"),
         "2.0.0.0",
         {},
         kProduct,
         "Velquist-Dureza/version.txt says 1.0.0.0, not 2.0.0.0: the client would take this "
         "update for a newer version at every start"},
        {"version.txt with more",
         releaseOf("more", "2.0.0.0 beta"),
         "2.0.0.0",
         {},
         kProduct,
         "version.txt says 2.0.0.0 beta, not 2.0.0.0"},
        {"the client's version resource not bumped",
         resource,
         "2.0.0.0",
         {},
         kProduct,
         "Velquist-Dureza/Velquist-Dureza.exe says 1.0.0.0, not 2.0.0.0"},
        {"the client's version resource malformed",
         badResource,
         "2.0.0.0",
         {},
         kProduct,
         "Velquist-Dureza.exe: its version resource is malformed"},
        {"no client version",
         folderWith("unknown", {"a.txt"}),
         "2.0.0.0",
         {},
         kProduct,
         "the client's version cannot be told: Velquist-Dureza.exe has no version resource and "
         "there is no version.txt"},
        {"version with a letter",
         good,
         "v2",
         {},
         kProduct,
         "the version v2: a release's version is 1 to 4 numbers from 0 to 65535"},
        {"version with a suffix", good, "2.0-beta", {}, kProduct, "1 to 4 numbers"},
        {"version of five numbers", good, "1.2.3.4.5", {}, kProduct, "1 to 4 numbers"},
        {"version past 16 bits", good, "2.65536", {}, kProduct, "1 to 4 numbers"},
        {"version with a leading zero", good, "2.01", {}, kProduct, "1 to 4 numbers"},
        {"version with an empty number", good, ".2", {}, kProduct, "1 to 4 numbers"},
        {"previous release of the same version",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "2.0.0.0 is not newer than 2.0, the version of the previous release",
         previous(releaseOf("same", "2.0"))},
        {"previous release newer",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "2.0.0.0 is not newer than 2.0.0.1",
         previous(releaseOf("newer", "2.0.0.1"))},
        {"previous release's version unordered",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "is version 1.0-beta, which is no release version",
         previous(releaseOf("beta", "1.0-beta"))},
        {"previous release's parent folder",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "--previous " + (dir_ / "v1").string() +
             " is not the installation folder Velquist-Dureza (pass ",
         previous(dir_ / "v1")},
        {"previous release missing",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "is neither a release's installation folder nor its package",
         previous(dir_ / "missing")},
        {"previous package unsigned",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "unsigned.zip is no signed package",
         previous(dir_ / "unsigned.zip")},
        {"previous package of a foreign key",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "foreign.zip is signed by the key",
         previous(foreign)},
        {"previous package changed",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "tampered.zip: its signature does not hold",
         previous(tampered)},
        {"previous package of another product",
         good,
         "2.0.0.0",
         {},
         kProduct,
         "other.zip is a package of Velquist-Other, not of Velquist-Dureza",
         previous(otherProduct)},
    };
    // Each run must end with status 1 and exactly one line carrying the tool's prefix and the
    // expected words. Since no case may leave out.zip or its feed, none can be refused merely
    // because an earlier one left something there.
    for (const auto& c : cases) {
        const Outcome outcome = Package(c.folder, c.version, c.key, c.product, c.more);
        EXPECT_EQ(outcome.status, 1) << c.name << ": " << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos)
            << c.name << ": " << outcome.output;
        EXPECT_TRUE(outcome.output.starts_with("luau_publisher: error: ")) << c.name;
        EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "out.zip")) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "out.zip.txt")) << c.name;
    }
    // Files being written carry .partial- in their names. One look at the end covers all runs of
    // this test, the successful ones as well as the refused.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos);
    }
    // A command line that cannot be understood, here without product and version, ends with 2; a
    // request that was understood but refused ends with 1.
    EXPECT_EQ(Publisher({"package", "--key", Key().string(), good.string()}).status, 2);
}

// A package or feed already at the output name is the publisher's: kept, unless --force.
TEST_F(PublisherTest, KeepsAnExistingPackageOrFeedUnlessForced) {
    const fs::path folder = MakeInstallation();
    // One of the two names is taken at a time, to show that either alone is enough for a refusal.
    // Removing a file that is not there is no error for fs::remove.
    for (const char* existing : {"out.zip", "out.zip.txt"}) {
        fs::remove(dir_ / "out.zip");
        fs::remove(dir_ / "out.zip.txt");
        WriteAll(dir_ / existing, "an earlier release");
        const Outcome refused = Package(folder);
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_EQ(refused.output, "luau_publisher: error: " + (dir_ / existing).string() +
                                      " exists (--force replaces it)\n");
        EXPECT_EQ(ReadAll(dir_ / existing), "an earlier release");
        // The name that was free must stay free: a refusal may not leave the other half of the
        // pair behind.
        EXPECT_EQ(fs::exists(dir_ / "out.zip"), std::string(existing) == "out.zip");
        EXPECT_EQ(fs::exists(dir_ / "out.zip.txt"), std::string(existing) == "out.zip.txt");
    }
    // The last round left an old feed and no package, so this run has to replace the one and
    // create the other.
    const Outcome forced = Package(folder, "2.0.0.0", {}, kProduct, {"--force"});
    ASSERT_EQ(forced.status, 0) << forced.output;
    EXPECT_EQ(RunShell("unzip -tq " + Quote((dir_ / "out.zip").string())).status, 0);
    EXPECT_TRUE(ReadAll(dir_ / "out.zip.txt").starts_with("version=2.0.0.0\nfile=out.zip\n"));
}

// Appends a signature block to a zip without comment, as an earlier tool signed packages
// that had no manifest.
void SignZip(const fs::path& zip, const fs::path& keyFile, const std::string& version) {
    std::string bytes = ReadAll(zip);
    // A zip's end record is 22 bytes long when no comment follows it. Finding its magic exactly 22
    // bytes from the end therefore proves that there is no comment yet, which the length written
    // below relies on.
    ASSERT_EQ(bytes.compare(bytes.size() - 22, 4, "PK\x05\x06"), 0);
    const auto key = publisher::LoadPrivateKey(keyFile);
    package_auth::SignatureBlock block;
    block.product = kProduct;
    block.version = version;
    block.keyId = publisher::KeyIdOf(publisher::PublicPoint(key.get()));
    // The size is needed before signing, because it goes into the bytes that are hashed. It may be
    // taken from a block not yet signed, as the signature takes the same room whatever its value.
    const std::size_t size = package_auth::BlockBytes(block)->size();
    // The last two bytes of the end record are the comment's length, low byte first: a block of
    // 300 bytes, 0x012C, is written as 2C 01. The block thus becomes the zip's comment, and
    // ordinary zip tools still read the file.
    bytes[bytes.size() - 2] = static_cast<char>(size & 0xFF);
    bytes[bytes.size() - 1] = static_cast<char>(size >> 8);
    // Hashing has to come after the length is set, since the signed part includes those two bytes.
    publisher::Sha256 hash;
    hash.Add(bytes.data(), bytes.size());
    std::vector<std::uint8_t> signedBlock;
    // Zip readers look for the end record's magic from the back, so a block that happened to
    // contain it could be taken for that record. ECDSA draws a fresh random number for each
    // signature, so signing again gives other bytes until they are free of it.
    while (signedBlock.empty() || package_auth::HoldsZipEndMagic(signedBlock)) {
        block.signature =
            publisher::Sign(key.get(), *package_auth::SignedMessage(block, hash.DigestSoFar()));
        signedBlock = *package_auth::BlockBytes(block);
    }
    WriteAll(zip, bytes + std::string(signedBlock.begin(), signedBlock.end()));
}

// --previous lists what earlier releases had and this one lacks, with their digests: from a
// release folder, from a package's manifest, from the entries of a package without one; the
// union over several, each file of a release named once; blind to letter case.
TEST_F(PublisherTest, RemovesWhatEarlierReleasesHadAndThisOneLacks) {
    const fs::path v1 = Release("v1", "1.0.0.0",
                                {{"common.txt", "common"},
                                 {"old.dll", "MZ old"},
                                 {"plugins/old.dll", "MZ old plugin 1"},
                                 {"plugins/keep/a.txt", "a"},
                                 {"Data/Changed.TXT", "case only"},
                                 {"blank name.txt", "blank"}});
    const fs::path v15 = Release("v15", "1.5",
                                 {{"common.txt", "common"},
                                  {"plugins/old.dll", "MZ old plugin 1.5"},
                                  {"mid.txt", "1.5 only"}});
    // This release trusts a second key, which signed 1.5, so that package is believed too.
    ASSERT_EQ(Publisher({"keygen", (dir_ / "keys-b").string()}).status, 0);
    const fs::path v2 = Release("v2", "2.0.0.0",
                                {{"common.txt", "common 2"},
                                 {"data/changed.txt", "case only"},
                                 {"plugins/keep/a.txt", "a"},
                                 {"plugins/new/deep/b.txt", "b"}});
    fs::copy_file(dir_ / "keys" / "LuAutoUpdate.trust", v2 / "LuAutoUpdate.trust");
    {
        // Adds only the key line of the second trust file: the search finds the line break before
        // "key ", and the text from behind it is appended, so the header is not repeated. The
        // block ends the stream's life, which puts the line on disk before the tool reads the
        // file.
        std::ofstream trust(v2 / "LuAutoUpdate.trust", std::ios::app);
        const std::string other = ReadAll(dir_ / "keys-b" / "LuAutoUpdate.trust");
        trust << other.substr(other.find("\nkey ") + 1);
    }
    ASSERT_EQ(Publisher({"package", "--key", Key().string(), "--product", kProduct, "--version",
                         "1.0.0.0", v1.string(), (dir_ / "v1.zip").string()})
                  .status,
              0);
    // Built by plain zip and signed afterwards, so it has a valid signature but no manifest, and
    // its files can be learned from its entries only.
    ASSERT_EQ(
        RunShell("cd " + Quote((dir_ / "v15").string()) + " && zip -qrX ../v15.zip Velquist-Dureza")
            .status,
        0);
    SignZip(dir_ / "v15.zip", dir_ / "keys-b" / "package.key", "1.5");

    const auto removal = [&](const fs::path& folder, const std::string& path) {
        return path + " " + Sha256Sum(folder / path);
    };
    // Written in sorted order already, as Removals returns its lines. The union below is sorted
    // again, because the digests decide which of the two lines for plugins/old.dll comes first.
    const std::vector<std::string> fromV1 = {removal(v1, "blank name.txt"), removal(v1, "old.dll"),
                                             removal(v1, "plugins/old.dll")};
    std::vector<std::string> fromBoth = fromV1;
    fromBoth.push_back(removal(v15, "mid.txt"));
    fromBoth.push_back(removal(v15, "plugins/old.dll"));
    std::sort(fromBoth.begin(), fromBoth.end());
    const struct {
        const char* name;
        std::vector<std::string> previous;
        std::vector<std::string> removals;
    } cases[] = {
        {"none", {}, {}},
        {"a folder", {"--previous", v1.string()}, fromV1},
        {"a package's manifest", {"--previous", (dir_ / "v1.zip").string()}, fromV1},
        {"two releases, one a package without manifest",
         {"--previous", (dir_ / "v1.zip").string(), "--previous", (dir_ / "v15.zip").string()},
         fromBoth},
        {"the same release twice",
         {"--previous", v1.string(), "--previous", (dir_ / "v1.zip").string(), "--previous",
          (dir_ / "v15.zip").string()},
         fromBoth},
    };
    for (const auto& c : cases) {
        // From the second case on, the package, its feed and often a delta are there from the case
        // before.
        std::vector<std::string> more = c.previous;
        more.push_back("--force");
        const Outcome made = Package(v2, "2.0.0.0", {}, kProduct, more);
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.output;
        EXPECT_NE(
            made.output.find(" 6 files, " + std::to_string(c.removals.size()) + " to remove, "),
            std::string::npos)
            << c.name << ": " << made.output;
        const auto manifest = ManifestOf(dir_ / "out.zip");
        ASSERT_TRUE(manifest) << c.name;
        EXPECT_EQ(Removals(*manifest), c.removals) << c.name;
        EXPECT_NE(manifest->FindFile("plugins/new/deep/b.txt"), nullptr) << c.name;
    }
}

// Help for every command, usage lines as a publisher types them, and keygen never takes an
// option for its folder (it would make a folder "--hlep" with a private key in it).
TEST_F(PublisherTest, HelpsAndTakesNoOptionForAFolder) {
    // Only the start of the output is compared. In the first row the line break and indentation
    // show that more usage lines follow the first; the row with "--key k --help" shows that asking
    // for help wins over a command line that is incomplete.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } helps[] = {
        {{"--help"}, "usage: ./run keygen DIR\n       "},
        {{"keygen", "--help"}, "usage: ./run keygen DIR\n"},
        {{"keygen", "-h"}, "usage: ./run keygen DIR\n"},
        {{"package", "--help"},
         "usage: ./run package --key KEYFILE --product NAME --version V [--previous OLD]... "
         "[--force]\n"},
        {{"package", "--key", "k", "--help"}, "usage: ./run package --key KEYFILE"},
        {{"check-trust", "--help"}, "usage: luau_publisher check-trust FILE\n"},
        {{"check-version", "--help"}, "usage: luau_publisher check-version V\n"},
    };
    for (const auto& c : helps) {
        const Outcome outcome = Publisher(c.args);
        EXPECT_EQ(outcome.status, 0) << c.args[0] << ": " << outcome.output;
        EXPECT_TRUE(outcome.output.starts_with(c.says)) << c.args[0] << ": " << outcome.output;
    }
    // Without any command the same usage appears, but as an error: status 2, where asking for help
    // gives 0.
    const Outcome none = Publisher({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.output.find("usage: ./run keygen DIR\n"), std::string::npos) << none.output;
    EXPECT_NE(none.output.find("./run package --key KEYFILE"), std::string::npos);

    // Runs inside the test's folder because keygen would take such a word as a relative path. Were
    // it ever accepted, the folder would appear where the check below looks and TearDown clears
    // up.
    for (const char* option : {"--hlep", "-k", "--"}) {
        const Outcome outcome =
            RunShell("cd " + Quote(dir_.string()) + " && " + Quote(std::getenv("LUAU_PUBLISHER")) +
                     " keygen " + Quote(option));
        EXPECT_EQ(outcome.status, 2) << option << ": " << outcome.output;
        EXPECT_TRUE(outcome.output.starts_with(std::string("luau_publisher: keygen: ") + option +
                                               " is an option, not a folder"))
            << outcome.output;
        EXPECT_FALSE(fs::exists(dir_ / option)) << option;
    }

    // 65535 is the largest number a release's version may hold, so this is the upper edge of what
    // is accepted.
    EXPECT_EQ(Publisher({"check-version", "65535.0.0.1"}).output,
              "65535.0.0.1: a release's version\n");
    const Outcome refused = Publisher({"check-version", "2.0-beta"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(
        refused.output.starts_with("luau_publisher: error: the version 2.0-beta: a "
                                   "release's version is 1 to 4 numbers"))
        << refused.output;
}

// A run ended by a signal while it writes a large package leaves nothing: no package, no feed,
// no file beside them.
TEST_F(PublisherTest, ASignalLeavesNoPartialFile) {
    const fs::path folder = MakeInstallation();
    // 64 MiB that do not deflate: the tool takes seconds over them.
    std::string noise(64 << 20, '\0');
    // A xorshift generator, which must not start from zero, as it would then give zeros for ever.
    // 64 MiB is a multiple of 8, so the loop fills the string to its last byte.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(noise.data() + i, &state, 8);
    }
    WriteAll(folder / "data" / "large.pak", noise);
    noise.clear();
    const std::string tool = std::getenv("LUAU_PUBLISHER");
    // These strings must outlive the spawn, since argv below holds only pointers into them.
    const std::string key = Key().string(), in = folder.string(), out = (dir_ / "out.zip").string();
    for (const int signal : {SIGTERM, SIGINT}) {
        // The tool is started directly and not through RunShell, so the process id belongs to the
        // tool itself and the signal does not go to a shell. The list has to end with a null
        // pointer.
        std::vector<const char*> argv = {tool.c_str(), "package",   "--key",     key.c_str(),
                                         "--product",  kProduct,    "--version", "2.0.0.0",
                                         in.c_str(),   out.c_str(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        // A signal that the parent ignores stays ignored in a program it starts, as happens with
        // SIGINT for background jobs. Setting it to its default in the child makes the outcome
        // independent of how the tests were started.
        sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, tool.c_str(), nullptr, &attributes,
                              const_cast<char* const*>(argv.data()), environ),
                  0);
        posix_spawnattr_destroy(&attributes);
        // Once the package is being written beside its name, the tool is stopped there.
        const auto partial = [&] {
            for (const auto& entry : fs::directory_iterator(dir_)) {
                if (entry.path().filename().string().find(".partial-") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int status = 0;
        // Polls until a file with .partial- in its name appears, the tool ends or two minutes
        // pass. waitpid with WNOHANG gives 0 while the tool still runs; when it has ended it is
        // collected here, and the kill that follows fails with its message.
        while (!partial() && ::waitpid(child, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            ::usleep(1000);
        }
        // SIGSTOP cannot be caught, so the tool is frozen wherever it is. WUNTRACED makes waitpid
        // report the stop, and the checks after it look at a folder that no longer changes.
        ASSERT_EQ(::kill(child, SIGSTOP), 0) << "the tool ended before it was signalled";
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_TRUE(partial());
        // With the partial file present and the final name absent, the signal is known to arrive
        // in the middle of the writing and not after it.
        ASSERT_FALSE(fs::exists(out)) << "the package was done before the signal";
        ::kill(child, signal);
        ::kill(child, SIGCONT);
        // A signal sent to a stopped process waits until SIGCONT lets it run again, so the tool
        // meets it exactly at the point checked above.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The tool has to die of the signal itself after removing its files, not exit with a code
        // of its own, so that whoever started it can tell it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_FALSE(partial()) << signal;
        EXPECT_FALSE(fs::exists(out)) << signal;
        EXPECT_FALSE(fs::exists(out + ".txt")) << signal;
    }
}

// The writer hashes what it reads as it deflates; data that do not deflate are read again to
// be stored, and must be the same bytes then, or the digest would name other data.
TEST(PackageWriter, RefusesAFileThatChangesWhileItIsWritten) {
    // The state behind a stream that exists only in memory: where the next read begins, and how
    // many times the reader has gone back.
    struct Changing {
        std::string bytes;
        std::size_t at = 0;
        int passes = 0;
    } source;
    std::mt19937 random(3);
    for (int i = 0; i < 200000; ++i) source.bytes.push_back(static_cast<char>(random()));
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        auto& from = *static_cast<Changing*>(cookie);
        // At the end n is 0, which stdio takes as end of file. For the altered byte, a second-pass
        // read of 4096 bytes from 0 spans offset 1000 and flips buffer[1000]; reads that do not
        // span it are left as they are.
        const std::size_t n = std::min(size, from.bytes.size() - from.at);
        std::memcpy(buffer, from.bytes.data() + from.at, n);
        // The second pass finds one byte changed.
        if (from.passes > 0 && from.at <= 1000 && 1000 < from.at + n) buffer[1000 - from.at] ^= 1;
        from.at += n;
        return static_cast<ssize_t>(n);
    };
    functions.seek = [](void* cookie, off64_t* offset, int whence) {
        auto& from = *static_cast<Changing*>(cookie);
        // Only positions counted from the start are supported; other kinds of seek fail.
        if (whence != SEEK_SET) return -1;
        from.at = static_cast<std::size_t>(*offset);
        // Each seek counts as the start of another pass, which is how the read function knows that
        // the data are being read again.
        ++from.passes;
        return 0;
    };
    std::FILE* in = ::fopencookie(&source, "rb", functions);
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    zipwrite::FileWriter writer(out);
    zipwrite::Record record;
    record.name = "Velquist-Dureza/noise.bin";
    std::string seen;
    // The callback collects what the writer passes on while reading. Comparing it with the source
    // below shows that it got the first pass, whole and once, and nothing from the altered second
    // one.
    EXPECT_FALSE(writer.AddFile(record, in, [&](const unsigned char* data, std::size_t size) {
        seen.append(reinterpret_cast<const char*>(data), size);
    }));
    EXPECT_EQ(writer.error(), "Velquist-Dureza/noise.bin changed while it was packaged");
    EXPECT_EQ(seen, source.bytes);
    // No close function was given, so closing the stream leaves the source alone. The output is
    // closed by the test too; the writer only borrows it.
    std::fclose(in);
    std::fclose(out);
}

// Data asked to be stored are stored even when deflating would shrink them (a delta's patches:
// the updater reads them where they lie); others are deflated when that shrinks them.
TEST(PackageWriter, StoresWhatItIsAskedToStore) {
    const std::string text(100000, 't');
    // In a zip, method 0 means stored and 8 means deflated. The text is one letter repeated, so
    // deflating certainly shrinks it and the request alone decides.
    for (const std::uint16_t asked : {std::uint16_t{0}, std::uint16_t{8}}) {
        SCOPED_TRACE(asked);
        // Opened for reading only, so nothing is written through the pointer whose const was cast
        // away.
        std::FILE* in = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(in && out);
        zipwrite::FileWriter writer(out);
        zipwrite::Record record;
        record.name = "a.txt";
        record.method = asked;
        ASSERT_TRUE(writer.AddFile(record, in));
        ASSERT_TRUE(writer.Finish(0));
        // The temporary file is open for both reading and writing; a rewind is required between
        // the two and also flushes what was written.
        std::rewind(out);
        // A local header has 30 fixed bytes before the entry's name, and the first one starts at
        // the file's beginning.
        std::string bytes(30, '\0');
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
        // The local header's method (offset 8) and compressed size (offset 18).
        EXPECT_EQ(static_cast<unsigned char>(bytes[8]), asked);
        std::uint32_t compressed = 0;
        std::memcpy(&compressed, bytes.data() + 18, 4);
        // Equal to the 100000 bytes of the text when stored, and different when deflated, so the
        // two sides must agree in both rounds.
        EXPECT_EQ(compressed == text.size(), asked == 0);
        std::fclose(in);
        std::fclose(out);
    }
}

}  // namespace

// check-trust reads a file as the updater reads its trust file: accepted only when it names
// whom to believe, refused with the reason otherwise (./run dist asks it before laying out).
TEST_F(PublisherTest, CheckTrustAcceptsWhatTheUpdaterWouldBelieveAndSaysWhyNot) {
    const std::string header = "luautoupdate-trust 1\n";
    const std::string signer = "signer " + std::string(64, 'a') + "\r\n";
    // Shows what the format tolerates: a UTF-8 byte order mark, a comment before the header and CR
    // LF line ends, all of which a Windows editor or a person may leave in such a file.
    WriteAll(dir_ / "signer.trust", "\xEF\xBB\xBF# signers only\r\n" + header + signer);
    // Correct in form, with its header, but naming nobody. It needs a message of its own, apart
    // from the file that lacks the header.
    WriteAll(dir_ / "empty.trust", "# nobody yet\n" + header);
    WriteAll(dir_ / "comments.trust", "# a header is missing\n\n");
    WriteAll(dir_ / "bad-line.trust", header + signer + "key short 04ab\n");
    // The filler is a comment and would be accepted by its form. With 65536 of its characters
    // behind a header and a signer the file exceeds 64 KiB, so its size alone is the reason.
    WriteAll(dir_ / "large.trust", header + signer + std::string(64 * 1024, '#') + "\n");
    // A folder exists under its name but cannot be read as a file, and has to be answered like a
    // missing one.
    fs::create_directories(dir_ / "folder.trust");

    // The counts also fix the wording, with "1 key" beside "0 signers". A private key given by
    // mistake is refused at its first line, since PEM text is neither comment nor header.
    const struct {
        fs::path file;
        int status;
        const char* says;
    } cases[] = {
        {dir_ / "keys" / "LuAutoUpdate.trust", 0, "a trust file of 1 key and 0 signers"},
        {dir_ / "signer.trust", 0, "a trust file of 0 keys and 1 signer"},
        {Key(), 1, "package.key is no trust file: line 1 breaks its format"},
        {dir_ / "bad-line.trust", 1, "bad-line.trust is no trust file: line 3 breaks its format"},
        {dir_ / "comments.trust", 1,
         "comments.trust is no trust file: it lacks the header line \"luautoupdate-trust 1\""},
        {dir_ / "large.trust", 1, "large.trust is no trust file: it is larger than 64 KiB"},
        {dir_ / "empty.trust", 1, "empty.trust trusts nobody: it names no key and no signer"},
        {dir_ / "missing.trust", 1, "cannot read"},
        {dir_ / "folder.trust", 1, "cannot read"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Publisher({"check-trust", c.file.string()});
        EXPECT_EQ(outcome.status, c.status) << c.file << ": " << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos)
            << c.file << ": " << outcome.output;
        // Acceptance and refusal alike are a single line.
        EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1)
            << c.file << ": " << outcome.output;
    }
}

namespace {

// The file a patch gives when applied to `base`, decoded as the updater decodes it.
std::optional<std::string> Applied(const std::string& patch, const std::string& base,
                                   std::size_t size) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::string out(size, '\0');
    // A patch's window may have to reach over the whole base file. The decoder refuses windows
    // above 2^27 bytes, 128 MiB, unless told otherwise; 30 allows up to 1 GiB.
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 30);
    // The base is referenced and not copied, so it must stay alive until the decoding is done, and
    // it counts for the next frame only.
    ZSTD_DCtx_refPrefix(context, base.data(), base.size());
    const std::size_t made =
        ZSTD_decompressDCtx(context, out.data(), out.size(), patch.data(), patch.size());
    ZSTD_freeDCtx(context);
    // A result shorter than the expected size is a failure too; otherwise the string would end in
    // the zeros it was created with.
    if (ZSTD_isError(made) || made != size) return std::nullopt;
    return out;
}

}  // namespace

// Each --previous gives a signed delta beside the package: changed files as patches made from
// the earlier release's file (or whole when the patch would be no smaller), new files whole,
// unchanged ones left out, the full manifest with its base and patches; the feed names it. The
// same from a release folder and from its package.
TEST_F(PublisherTest, EachEarlierReleaseGivesADeltaOfWhatChanged) {
    std::mt19937 random(11);
    // 1 MiB of noise does not compress by itself, so a small patch can only come from using the
    // earlier file. The new version differs in 64 bytes in the middle.
    std::string dll(1 << 20, '\0');
    for (char& c : dll) c = static_cast<char>(random());
    std::string dll2 = dll;
    dll2.replace(dll.size() / 2, 64, std::string(64, 'Z'));
    const fs::path v1 = Release(
        "v1", "1.0.0.0",
        {{"bin/app.dll", dll}, {"same.txt", "same"}, {"tiny.txt", "1"}, {"gone.txt", "gone"}});
    // Each file plays a part: app.dll is patched; tiny.txt and version.txt changed but are too
    // small for a patch to gain anything; new/n.txt is new; same.txt is unchanged; gone.txt is
    // missing. That gives 1 patched, 3 whole and 1 unchanged.
    const fs::path v2 = Release(
        "v2", "2.0.0.0",
        {{"bin/app.dll", dll2}, {"same.txt", "same"}, {"tiny.txt", "2"}, {"new/n.txt", "new"}});
    ASSERT_EQ(Publisher({"package", "--key", Key().string(), "--product", kProduct, "--version",
                         "1.0.0.0", v1.string(), (dir_ / "v1.zip").string()})
                  .status,
              0);
    const fs::path delta = dir_ / "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip";
    const auto trust = package_auth::ReadTrustList(ReadAll(dir_ / "keys" / "LuAutoUpdate.trust"));
    // The second round overwrites the delta, package and feed of the first, hence --force, and
    // must pass the same checks.
    for (const fs::path& old : {v1, dir_ / "v1.zip"}) {
        SCOPED_TRACE(old.string());
        const Outcome made =
            Package(v2, "2.0.0.0", {}, kProduct, {"--previous", old.string(), "--force"});
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_NE(made.output.find(delta.string() +
                                   ": delta from 1.0.0.0: 1 patched, 3 whole, 1 unchanged, "),
                  std::string::npos)
            << made.output;

        // same.txt is not among the entries, while the patched file appears under its own name
        // with .luau-patch added. Folders are listed only where something below them is in the
        // delta.
        EXPECT_EQ(RunShell("unzip -Z1 " + Quote(delta.string())).output,
                  "Velquist-Dureza/\nVelquist-Dureza/bin/\n"
                  "Velquist-Dureza/bin/app.dll.luau-patch\nVelquist-Dureza/new/\n"
                  "Velquist-Dureza/new/n.txt\nVelquist-Dureza/tiny.txt\n"
                  "Velquist-Dureza/version.txt\nLuAutoUpdate.luau-manifest\n");
        const auto manifest = ManifestOf(delta);
        const auto full = ManifestOf(dir_ / "out.zip");
        ASSERT_TRUE(manifest && full);
        EXPECT_EQ(manifest->base, "1.0.0.0");
        EXPECT_EQ(manifest->version, "2.0.0.0");
        ASSERT_EQ(manifest->files.size(), full->files.size());
        // The delta's manifest describes the complete new release, including same.txt, which the
        // delta does not carry; so the result of an update can be checked in full.
        for (const auto& file : full->files) {
            const auto* same = manifest->FindFile(file.path);
            ASSERT_NE(same, nullptr) << file.path;
            EXPECT_EQ(same->sha256, file.sha256) << file.path;
        }
        EXPECT_EQ(Removals(*manifest), Removals(*full));
        EXPECT_EQ(Removals(*manifest),
                  std::vector<std::string>{"gone.txt " + Sha256Sum(v1 / "gone.txt")});
        ASSERT_EQ(manifest->patches.size(), 1u);
        EXPECT_EQ(manifest->patches[0].path, "bin/app.dll");
        // The patch names the digest of the file it was made from, so it can be matched to the
        // right earlier file before it is applied.
        EXPECT_EQ(package_auth::ToHex(manifest->patches[0].baseSha256),
                  Sha256Sum(v1 / "bin" / "app.dll"));
        const std::string patch = RunShell("unzip -p " + Quote(delta.string()) +
                                           " Velquist-Dureza/bin/app.dll.luau-patch")
                                      .output;
        // Less than 4 KiB for a file of 1 MiB, which is possible only if the unchanged noise is
        // taken from the base.
        EXPECT_LT(patch.size(), 4096u);
        // Stored, so that it can be read where it lies in the package.
        const std::string details = RunShell("unzip -Zv " + Quote(delta.string())).output;
        const std::size_t entry = details.find("Velquist-Dureza/bin/app.dll.luau-patch");
        ASSERT_NE(entry, std::string::npos);
        EXPECT_NE(details.find("none (stored)", entry), std::string::npos);
        const std::span<const std::uint8_t> patchBytes(
            reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size());
        EXPECT_EQ(package_auth::CheckPatchHeader(patchBytes, dll.size(), dll2.size()),
                  package_auth::PatchProblem::kNone);
        // The real proof of the patch: the earlier file and the patch together give the new file
        // byte for byte.
        EXPECT_EQ(Applied(patch, dll, dll2.size()), dll2);

        // Signed as the package, for the version it installs.
        const std::string bytes = ReadAll(delta);
        const std::span<const std::uint8_t> file(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto found = package_auth::ReadSignatureBlock(
            file.last(std::min(file.size(), package_auth::kTailBytes)));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->block.version, "2.0.0.0");
        // Two digests over the same bytes: one stops before the signature block, for the
        // signature; the other takes in everything, for the feed.
        publisher::Sha256 signedPart, whole;
        signedPart.Add(bytes.data(), bytes.size() - found->size);
        EXPECT_TRUE(VerifiesWith(trust->keys[0].point, found->block, signedPart.DigestSoFar()));
        whole.Add(bytes.data(), bytes.size());
        const std::string feed = ReadAll(dir_ / "out.zip.txt");
        EXPECT_TRUE(feed.starts_with("version=2.0.0.0\nfile=out.zip\nsize=")) << feed;
        // A delta's feed line holds the version it starts from, its file name, its size and the
        // digest of the whole file, separated by blanks, after the lines about the full package.
        EXPECT_TRUE(feed.ends_with("\ndelta=1.0.0.0 Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip " +
                                   std::to_string(bytes.size()) + " " +
                                   package_auth::ToHex(whole.DigestSoFar()) + "\n"))
            << feed;
    }

    // A delta holds only what changed, so it cannot stand for its release.
    const Outcome refused =
        Package(v2, "2.0.0.0", {}, kProduct, {"--previous", delta.string(), "--force"});
    // The refusal does not depend on the delta's signature, which was found good above; it is what
    // the package holds that rules it out.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find(" is a delta package, which holds only what changed"),
              std::string::npos)
        << refused.output;
    // An existing delta is the publisher's, as the package is.
    fs::remove(dir_ / "out.zip");
    fs::remove(dir_ / "out.zip.txt");
    const Outcome kept = Package(v2, "2.0.0.0", {}, kProduct, {"--previous", v1.string()});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.output,
              "luau_publisher: error: " + delta.string() + " exists (--force replaces it)\n");
}

// A file above the cap goes whole: the 32-bit updater could not map it and its base at once.
TEST_F(PublisherTest, AFileAboveTheCapGoesWholeInTheDelta) {
    const fs::path v1 = Release("v1", "1.0.0.0", {{"small.txt", "1"}});
    const fs::path v2 = Release("v2", "2.0.0.0", {{"small.txt", "1"}});
    // Sparse: a hole of zeros, and one byte that differs.
    for (const auto& [folder, last] : {std::pair{v1, 'a'}, std::pair{v2, 'b'}}) {
        std::ofstream big(folder / "big.bin", std::ios::binary);
        // Writing one byte at the cap's offset makes the file one byte larger than the cap, the
        // smallest size above it. The skipped range reads as zeros and takes hardly any room on
        // disk.
        big.seekp(static_cast<std::streamoff>(package_auth::kMaxPatchedFileBytes));
        big.put(last);
    }
    const Outcome made = Package(v2, "2.0.0.0", {}, kProduct, {"--previous", v1.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    // The two big files differ in their last byte alone, so a patch would be tiny; that big.bin
    // still counts as whole shows that the cap decided it. The other whole file is version.txt,
    // and small.txt is the unchanged one.
    EXPECT_NE(made.output.find(": delta from 1.0.0.0: 0 patched, 2 whole, 1 unchanged, "),
              std::string::npos)
        << made.output;
    const auto manifest = ManifestOf(dir_ / "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip");
    ASSERT_TRUE(manifest);
    // Besides the printed counts, the manifest must list no patch, since the updater goes by the
    // manifest.
    EXPECT_TRUE(manifest->patches.empty());
}
