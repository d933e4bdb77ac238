// A patch of a delta package applied to real files under Wine: the base mapped through its
// held handle, the result written into a mapped file and checked through its handle. The
// patches are made at test time by the publisher tool (make_delta_fixtures.py).

#include "updater/delta_apply.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/link_guard.h"
#include "common/unique_handle.h"
#include "package/package_auth.h"
#include "testing/test_support.h"

namespace {

std::wstring Fixtures() { return luau_test::BinDir() + L"..\\delta-fixtures\\"; }

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

class DeltaApplyTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = luau_test::ScratchDir() + L"delta\\";
        luau_test::MakeFolders(dir_);
    }

    // The file line of `path` in the manifest of the delta from `base`.
    package_auth::ManifestFile FileLine(const std::wstring& base, const std::string& path) {
        const auto text =
            luau_test::ReadFileBytes(Fixtures() + L"from-" + base + L"\\manifest.txt");
        EXPECT_TRUE(text);
        const auto manifest = package_auth::ReadReleaseManifest(text.value_or(""));
        EXPECT_TRUE(manifest);
        return manifest ? *manifest->FindFile(path) : package_auth::ManifestFile{};
    }

    // Applies `patch` to a copy of `baseBytes`, into a new output file; the output's bytes.
    PatchOutcome Apply(const std::string& baseBytes, const package_auth::Digest& baseSha256,
                       const std::vector<std::uint8_t>& patch,
                       const package_auth::ManifestFile& result, std::string* output = nullptr) {
        luau_test::WriteFileBytes(dir_ + L"base.dll", baseBytes);
        ::DeleteFileW((dir_ + L"out.dll").c_str());
        PatchOutcome outcome;
        {
            const UniqueFile base =
                OpenNoFollow(dir_ + L"base.dll", GENERIC_READ, FILE_SHARE_READ, 0);
            const UniqueFile out(::CreateFileW((dir_ + L"out.dll").c_str(),
                                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
            EXPECT_TRUE(base && out);
            outcome = ApplyPatch(base.get(), baseSha256, patch, out.get(), result);
        }
        // Read once both handles are closed: the output is held without sharing.
        if (output) *output = luau_test::ReadFileBytes(dir_ + L"out.dll").value_or("(none)");
        return outcome;
    }

    // The SHA-256 of `bytes`, as the updater reads it from a file.
    package_auth::Digest DigestOf(const std::string& bytes) {
        luau_test::WriteFileBytes(dir_ + L"digest.bin", bytes);
        const UniqueFile file(::CreateFileW((dir_ + L"digest.bin").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        std::uint32_t code = 0;
        return Sha256OfOpenFile(file.get(), &code).value_or(package_auth::Digest{});
    }

    std::wstring dir_;
};

std::string Fixture(const std::wstring& name) {
    return luau_test::ReadFileBytes(Fixtures() + name).value_or("");
}

// The patches as made give exactly the new release's files.
TEST_F(DeltaApplyTest, APatchGivesTheReleasesFileFromTheInstalledBase) {
    for (const char* name : {"app.dll", "other.dll"}) {
        SCOPED_TRACE(name);
        const std::wstring wide = luau_test::Widen(name);
        const std::string base = Fixture(L"v1\\Velquist-Dureza\\" + wide);
        const std::string wanted = Fixture(L"v2\\Velquist-Dureza\\" + wide);
        ASSERT_FALSE(base.empty());
        std::string output;
        const PatchOutcome outcome =
            Apply(base, DigestOf(base), Bytes(Fixture(L"from-1.0.0.0\\" + wide + L".luau-patch")),
                  FileLine(L"1.0.0.0", name), &output);
        EXPECT_EQ(outcome.result, PatchResult::kApplied) << DescribePatchResult(outcome.result);
        EXPECT_TRUE(output == wanted) << "the result is the new release's file";
    }
}

// Whatever is wrong, the outcome says what, and nothing of a refused result is kept: the output
// is cut to nothing, also when the decode ran on from a wrong base while the base was hashed.
TEST_F(DeltaApplyTest, AWrongBaseAPatchOfAnotherBaseOrABrokenPatchIsRefused) {
    const std::string base = Fixture(L"v1\\Velquist-Dureza\\app.dll");
    const std::string changed = base.substr(0, 10) + "user edit" + base.substr(19);
    const auto patch = Bytes(Fixture(L"from-1.0.0.0\\app.dll.luau-patch"));
    // Made from 1.0.0.1's app.dll, one byte away from the installed one.
    const auto otherBase = Bytes(Fixture(L"from-1.0.0.1\\app.dll.luau-patch"));
    const package_auth::ManifestFile result = FileLine(L"1.0.0.0", "app.dll");
    auto wrongSize = result;
    wrongSize.size += 1;
    auto cut = patch;
    cut.resize(patch.size() / 2);
    auto flipped = patch;
    flipped[flipped.size() - 5] ^= 0x5A;
    const struct {
        const char* name;
        std::string installed;
        package_auth::Digest baseSha256;
        std::vector<std::uint8_t> patch;
        package_auth::ManifestFile result;
        PatchResult expected;
    } cases[] = {
        {"the installed file changed by the user, decoded from meanwhile", changed, DigestOf(base),
         patch, result, PatchResult::kWrongBase},
        {"a patch made from another base", base, DigestOf(base), otherBase, result,
         PatchResult::kWrongResult},
        {"a manifest size the frame does not state", base, DigestOf(base), patch, wrongSize,
         PatchResult::kBadHeader},
        {"a patch cut short", base, DigestOf(base), cut, result, PatchResult::kBadHeader},
        {"no frame at all", base, DigestOf(base), Bytes("not a zstd frame"), result,
         PatchResult::kBadHeader},
    };
    std::string output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Apply(c.installed, c.baseSha256, c.patch, c.result, &output).result, c.expected);
        EXPECT_EQ(output.size(), 0u);
    }
    // A byte changed inside the frame: zstd refuses it, or it decodes to another file.
    const PatchResult damaged = Apply(base, DigestOf(base), flipped, result, &output).result;
    EXPECT_TRUE(damaged == PatchResult::kDecodeFailed || damaged == PatchResult::kWrongResult)
        << DescribePatchResult(damaged);
    EXPECT_EQ(output.size(), 0u);
}

// Several patches at once: each gives its file, and the first failure in the order they were
// started is the one named, whatever ended first.
TEST_F(DeltaApplyTest, SeveralPatchesRunAtOnceAndTheFirstFailureIsNamed) {
    const std::string app = Fixture(L"v1\\Velquist-Dureza\\app.dll");
    const std::string other = Fixture(L"v1\\Velquist-Dureza\\other.dll");
    luau_test::WriteFileBytes(dir_ + L"app.dll", app);
    luau_test::WriteFileBytes(dir_ + L"other.dll", other);
    luau_test::WriteFileBytes(dir_ + L"changed.dll", other.substr(0, 5) + "user edit");
    const struct {
        const wchar_t* base;  // in dir_
        const char* file;     // the release's file it gives
        bool applies;
    } cases[] = {
        {L"app.dll", "app.dll", true},        {L"other.dll", "other.dll", true},
        {L"changed.dll", "other.dll", false}, {L"app.dll", "app.dll", true},
        {L"changed.dll", "other.dll", false}, {L"other.dll", "other.dll", true},
    };
    PatchRunner runner;
    std::size_t started = 0;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        const std::wstring file = luau_test::Widen(c.file);
        auto job = std::make_unique<PatchJob>();
        job->base = OpenNoFollow(dir_ + c.base, GENERIC_READ, FILE_SHARE_READ, 0);
        job->baseSha256 = DigestOf(c.file == std::string("app.dll") ? app : other);
        job->patch = Fixture(L"from-1.0.0.0\\" + file + L".luau-patch");
        job->output.reset(::CreateFileW((dir_ + L"out" + std::to_wstring(index)).c_str(),
                                        GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        job->result = FileLine(L"1.0.0.0", c.file);
        job->target = L"job " + std::to_wstring(index);
        ASSERT_TRUE(job->base && job->output);
        // Nothing more starts once a failure is known.
        if (!runner.Start(std::move(job))) break;
        ++started;
    }
    const PatchJob* failed = runner.Finish();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->target, L"job 2");
    EXPECT_EQ(failed->outcome.result, PatchResult::kWrongBase);
    ASSERT_GE(started, 3u);
    for (std::size_t index = 0; index < started; ++index) {
        SCOPED_TRACE(index);
        const auto output = luau_test::ReadFileBytes(dir_ + L"out" + std::to_wstring(index));
        ASSERT_TRUE(output);
        const std::string wanted =
            Fixture(L"v2\\Velquist-Dureza\\" + luau_test::Widen(cases[index].file));
        EXPECT_TRUE(cases[index].applies ? *output == wanted : output->empty());
    }
}

// The checks run on several threads, and the failure named is the first in order, whichever
// thread found it.
TEST_F(DeltaApplyTest, ChecksOnSeveralThreadsNameTheFirstFailure) {
    const struct {
        std::size_t count;
        std::vector<std::size_t> failing;
        std::size_t first;
    } cases[] = {{0, {}, 0}, {50, {}, 50}, {50, {31, 7, 44}, 7}, {50, {0}, 0}, {1, {0}, 0}};
    for (const auto& c : cases) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.count << " checks on " << threads << " threads");
            const std::size_t first = FirstFailing(c.count, threads, [&](std::size_t index) {
                return std::find(c.failing.begin(), c.failing.end(), index) == c.failing.end();
            });
            EXPECT_EQ(first, c.first);
        }
    }
}

// Empty files map nothing: an empty base gives its result from the frame alone, and an empty
// result comes from any base. Frames made by hand: one raw block, and an empty frame.
TEST_F(DeltaApplyTest, EmptyBasesAndResultsNeedNoMapping) {
    const std::vector<std::uint8_t> abc = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 3,
                                           0x19, 0,    0,    'a',  'b',  'c'};
    const std::vector<std::uint8_t> empty = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0, 0x01, 0, 0};
    std::string output;
    EXPECT_EQ(Apply("", DigestOf(""), abc, {"a.txt", 3, DigestOf("abc")}, &output).result,
              PatchResult::kApplied);
    EXPECT_EQ(output, "abc");
    EXPECT_EQ(Apply("old", DigestOf("old"), empty, {"a.txt", 0, DigestOf("")}, &output).result,
              PatchResult::kApplied);
    EXPECT_EQ(output, "");
}

}  // namespace
