// The publisher tool as a publisher runs it: real processes, real files, and the packages
// checked by Debian's unzip and by an OpenSSL verification of the signature block.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "package/package.h"
#include "publisher/keys.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Outcome RunShell(const std::string& command) {
    Outcome outcome;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        outcome.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

Outcome Publisher(const std::vector<std::string>& args) {
    std::string command = Quote(std::getenv("LUAU_PUBLISHER"));
    for (const std::string& arg : args) command += " " + Quote(arg);
    return RunShell(command);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class PublisherTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "luau-publisher-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(Publisher({"keygen", (dir_ / "keys").string()}).status, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Key() const { return dir_ / "keys" / "package.key"; }

    // A small installation folder named like the real one.
    fs::path MakeInstallation() const {
        const fs::path folder = dir_ / "Velquist-Dureza";
        WriteAll(folder / "Velquist-Dureza.exe", std::string(5000, 'x') + "MZ program");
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

    Outcome Package(const fs::path& folder, const std::string& version = "2.0.0.0",
                    const fs::path& key = {}, const std::string& product = "Velquist-Dureza") {
        return Publisher({"package", "--key", (key.empty() ? Key() : key).string(), "--product",
                          product, "--version", version, folder.string(),
                          (dir_ / "out.zip").string()});
    }

    fs::path dir_;
};

TEST_F(PublisherTest, KeygenMakesASecretKeyAndATrustFileNamingIt) {
    struct stat info {};
    ASSERT_EQ(::stat(Key().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto trust = package_auth::ReadTrustList(ReadAll(dir_ / "keys" / "LuAutoUpdate.trust"));
    ASSERT_TRUE(trust);
    ASSERT_EQ(trust->keys.size(), 1u);
    const auto key = publisher::LoadPrivateKey(Key());
    EXPECT_EQ(trust->keys[0].point, publisher::PublicPoint(key.get()));
    EXPECT_EQ(trust->keys[0].id, publisher::KeyIdOf(trust->keys[0].point));
    // A second keygen into the same folder keeps the key it would lose.
    const std::string before = ReadAll(Key());
    const Outcome again = Publisher({"keygen", (dir_ / "keys").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("never replaces a key"), std::string::npos) << again.output;
    EXPECT_EQ(ReadAll(Key()), before);
}

// The OpenSSL view of what the updater checks with CNG.
bool VerifiesWith(const package_auth::PublicKey& point, const package_auth::SignatureBlock& block,
                  const package_auth::Digest& digest) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    ECDSA_SIG* signature = ECDSA_SIG_new();
    ECDSA_SIG_set0(signature, BN_bin2bn(block.signature.data(), 32, nullptr),
                   BN_bin2bn(block.signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(signature, &der);
    const auto message = *package_auth::SignedMessage(block, digest);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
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

    const Outcome tested = RunShell("unzip -t " + Quote(zip.string()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    const Outcome listed = RunShell("unzip -Z1 " + Quote(zip.string()));
    EXPECT_EQ(listed.output,
              "Velquist-Dureza/\nVelquist-Dureza/LuAutoUpdate/\nVelquist-Dureza/LuAutoUpdate/"
              "skin.xml\nVelquist-Dureza/Velquist-Dureza.exe\nVelquist-Dureza/data/\n"
              "Velquist-Dureza/data/noise.bin\nVelquist-Dureza/empty/\n"
              "Velquist-Dureza/\xC3\xBC"
              "ber.txt\n");
    EXPECT_EQ(
        RunShell("unzip -p " + Quote(zip.string()) + " Velquist-Dureza/data/noise.bin").output,
        ReadAll(folder / "data" / "noise.bin"));
    // Noise does not deflate: it is stored.
    const std::string details = RunShell("unzip -Zv " + Quote(zip.string())).output;
    const std::size_t noise = details.find("Velquist-Dureza/data/noise.bin");
    ASSERT_NE(noise, std::string::npos);
    EXPECT_NE(details.find("none (stored)", noise), std::string::npos);

    const std::string bytes = ReadAll(zip);
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    const auto found = package_auth::ReadSignatureBlock(
        file.last(std::min(file.size(), package_auth::kTailBytes)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->block.product, "Velquist-Dureza");
    EXPECT_EQ(found->block.version, "2.0.0.0");
    const auto trust = package_auth::ReadTrustList(ReadAll(dir_ / "keys" / "LuAutoUpdate.trust"));
    EXPECT_EQ(found->block.keyId, trust->keys[0].id);
    publisher::Sha256 signedPart;
    signedPart.Add(bytes.data(), bytes.size() - found->size);
    EXPECT_TRUE(VerifiesWith(trust->keys[0].point, found->block, signedPart.DigestSoFar()));
    auto tampered = found->block;
    tampered.version = "2.0.0.1";
    EXPECT_FALSE(VerifiesWith(trust->keys[0].point, tampered, signedPart.DigestSoFar()));

    publisher::Sha256 whole;
    whole.Add(bytes.data(), bytes.size());
    EXPECT_EQ(ReadAll(dir_ / "out.zip.txt"),
              "version=2.0.0.0\nfile=out.zip\nsize=" + std::to_string(bytes.size()) +
                  "\nsha256=" + package_auth::ToHex(whole.DigestSoFar()) + "\n");
}

TEST_F(PublisherTest, RefusesWithOneLineAndLeavesNoPackage) {
    const fs::path good = MakeInstallation();
    const auto folderWith = [&](const std::string& name, const std::vector<std::string>& files) {
        const fs::path folder = dir_ / name / "Velquist-Dureza";
        for (const std::string& file : files) WriteAll(folder / file, "data");
        fs::create_directories(folder);
        return folder;
    };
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
    fs::create_directories(emptyFolder / "sub");
    const fs::path linked = folderWith("link", {"a.txt"});
    fs::create_symlink("/etc/passwd", linked / "passwd");

    const struct {
        const char* name;
        fs::path folder;
        std::string version;
        fs::path key;
        std::string product;
        const char* says;
    } cases[] = {
        {"missing key", good, "2.0", dir_ / "nokey", "P", "cannot read the key"},
        {"RSA key", good, "2.0", rsaKey, "P", "is not an ECDSA P-256 private key"},
        {"P-384 key", good, "2.0", p384Key, "P", "is not an ECDSA P-256 private key"},
        {"not a key", good, "2.0", dir_ / "text.key", "P", "is not an ECDSA P-256 private key"},
        {"no files", emptyFolder, "2.0", {}, "P", "holds no files"},
        {"missing folder", dir_ / "nothing", "2.0", {}, "P", "is no folder"},
        {"device name", folderWith("con", {"sub/CON.txt"}), "2.0", {}, "P", "Windows cannot hold"},
        {"stream", folderWith("colon", {"a:b"}), "2.0", {}, "P", "Windows cannot hold"},
        {"trailing dot", folderWith("dot", {"file."}), "2.0", {}, "P", "Windows cannot hold"},
        {"trailing blank", folderWith("blank", {"x /file"}), "2.0", {}, "P", "Windows cannot hold"},
        {"control character", folderWith("tab", {"a\tb"}), "2.0", {}, "P", "Windows cannot hold"},
        {"the updater's staged name",
         folderWith("staged", {"engine.dll.luau-new"}),
         "2.0",
         {},
         "P",
         "the updater uses for its own files"},
        {"the updater's unpacking name",
         folderWith("part", {"data/Level.LUAU-PART"}),
         "2.0",
         {},
         "P",
         "the updater uses for its own files"},
        {"backslash", folderWith("backslash", {"a\\b"}), "2.0", {}, "P", "backslash"},
        {"not UTF-8",
         folderWith("latin1", {"\xFC"
                               "ber"}),
         "2.0",
         {},
         "P",
         "not valid UTF-8"},
        {"letter case",
         folderWith("case", {"Readme.txt", "README.TXT"}),
         "2.0",
         {},
         "P",
         "differ only in letter case"},
        {"symbolic link", linked, "2.0", {}, "P", "symbolic link"},
        {"version climbing", good, "..", {}, "P", "the updater refuses it"},
        {"version with a slash", good, "2/0", {}, "P", "the updater refuses it"},
        {"version with a colon", good, "2:0", {}, "P", "the updater refuses it"},
        {"version ending in a blank", good, "2.0 ", {}, "P", "the updater refuses it"},
        {"version with a star", good, "2.*", {}, "P", "the updater refuses it"},
        {"product with a line break", good, "2.0", {}, "P\nQ", "product"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Package(c.folder, c.version, c.key, c.product);
        EXPECT_EQ(outcome.status, 1) << c.name << ": " << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos)
            << c.name << ": " << outcome.output;
        EXPECT_TRUE(outcome.output.starts_with("luau_publisher: error: ")) << c.name;
        EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "out.zip")) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "out.zip.txt")) << c.name;
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos);
    }
    EXPECT_EQ(Publisher({"package", "--key", Key().string(), good.string()}).status, 2);
}

}  // namespace

// check-trust reads a file as the updater reads its trust file: accepted only when it names
// whom to believe, refused with the reason otherwise (./run dist asks it before laying out).
TEST_F(PublisherTest, CheckTrustAcceptsWhatTheUpdaterWouldBelieveAndSaysWhyNot) {
    const std::string header = "luautoupdate-trust 1\n";
    const std::string signer = "signer " + std::string(64, 'a') + "\r\n";
    WriteAll(dir_ / "signer.trust", "\xEF\xBB\xBF# signers only\r\n" + header + signer);
    WriteAll(dir_ / "empty.trust", "# nobody yet\n" + header);
    WriteAll(dir_ / "comments.trust", "# a header is missing\n\n");
    WriteAll(dir_ / "bad-line.trust", header + signer + "key short 04ab\n");
    WriteAll(dir_ / "large.trust", header + signer + std::string(64 * 1024, '#') + "\n");
    fs::create_directories(dir_ / "folder.trust");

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
        EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1)
            << c.file << ": " << outcome.output;
    }
}
