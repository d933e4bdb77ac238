// Hostile input to the elevated programs: entry names of correctly signed packages that aim
// outside the package folder write nothing outside it, and links planted in the work directory
// or the package folder are never followed; what is installed is only what was verified.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/run_log.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"
#include "updater/proof_support.h"

namespace proof_test {
namespace {

using namespace luau_test;

// ---- Hostile entry names in correctly signed packages ----

struct SlipCase {
    std::wstring package;
    std::wstring name;  // as stored in the archive
    std::string shown;  // Python's repr, for messages
};

std::vector<SlipCase> SlipCases() {
    std::vector<SlipCase> cases;
    for (const std::string& line : luau_test::ReadLines(ProofFixture(L"slip\\names.txt"))) {
        const auto fields = luau_test::SplitTabs(line);
        if (fields.size() != 2) continue;
        cases.push_back({ProofFixture(L"slip\\" + Widen(fields[0]) + L".zip"), L"", fields[1]});
    }
    return cases;
}

// Every file below the scratch folder but those the run may write: the installation, the package
// folder and archive, the settings, the run logs.
Tree Surroundings(const std::wstring& root, const std::wstring& package) {
    const std::wstring scratch = luau_test::ScratchDir();
    Tree tree = ReadTree(scratch.substr(0, scratch.size() - 1));
    const std::wstring rootRel = root.substr(scratch.size()) + L"\\";
    const std::wstring packageRel = package.substr(scratch.size());
    const std::wstring workRel = GetWorkDir().substr(scratch.size());
    const std::wstring logRel = GetRunLogPath().substr(scratch.size());
    const std::wstring oldLogRel = GetOldRunLogPath().substr(scratch.size());
    for (auto it = tree.begin(); it != tree.end();) {
        const std::wstring& name = it->first;
        const bool runs = name.rfind(rootRel, 0) == 0 || name.rfind(packageRel + L"\\", 0) == 0 ||
                          name == packageRel || name == packageRel + L".zip" ||
                          name == workRel + L"Upgrade.ini" || name == logRel || name == oldLogRel;
        it = runs ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// Absolute places the table's names aim at.
std::vector<std::wstring> AimedAt() {
    return {L"C:\\luau-slip",
            L"C:\\evil.txt",
            L"C:\\windows\\evil.txt",
            L"C:\\windows\\system32\\evil.txt",
            luau_test::ScratchDir() + L"evil.txt",
            luau_test::TempDir() + L"evil.txt",
            GetWorkDir() + L"evil.txt",
            luau_test::BinDir() + L"evil.txt",
            L"Z:\\tmp\\evil.txt"};
}

TEST_F(ProofTest, NoEntryNameOfASignedPackageWritesOutsideThePackageFolder) {
    const std::vector<SlipCase> cases = SlipCases();
    ASSERT_GE(cases.size(), 30u);
    const Tree goodInstalled = ReadTree(SignedFixture(L"install\\Velquist-Dureza"));
    int refused = 0;
    int contained = 0;
    std::string table;
    for (std::size_t number = 0; number < cases.size(); ++number) {
        const SlipCase& c = cases[number];
        SCOPED_TRACE(c.shown);
        const int failures = FailuresSoFar();
        RestoreVersion1();
        luau_test::PlaceDownloadedPackage(c.package, kVersion);
        WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
        const Tree around = Surroundings(root_, package_);
        Tree rootBefore = ReadTree(root_);
        rootBefore.erase(L"Velquist-Dureza\\client.log");
        const int starts = ClientStarts();

        ChildProcess updater = StartUpdater(std::wstring(L"/VERSION=") + kVersion +
                                            L" /INSTALL_TYPE=2 /DOWNLOAD_MODE=0");
        const std::optional<DWORD> exitCode = updater.Wait(kRunLimitMs);
        EXPECT_TRUE(WaitUntil([&] { return ClientStarts() > starts; }, kRunLimitMs));
        StopClients();
        EXPECT_TRUE(Logged("package signature verified")) << "signed correctly\n" << RunLog();

        // Nothing outside the installation and the package folder appeared or changed.
        EXPECT_TRUE(Surroundings(root_, package_) == around);
        for (const std::wstring& aimed : AimedAt()) {
            EXPECT_FALSE(PathExists(aimed)) << Narrow(aimed);
        }
        // In the installation: its old files, the package's files, and at most the hostile
        // entry under its sanitised name below the install root.
        char evil[16];
        std::snprintf(evil, sizeof(evil), "EVIL-%02zu\n", number);
        Tree rootAfter = ReadTree(root_);
        rootAfter.erase(L"Velquist-Dureza\\client.log");
        std::wstring installedAs;
        for (const auto& [name, bytes] : rootAfter) {
            const auto before = rootBefore.find(name);
            if (before != rootBefore.end() && before->second == bytes) continue;
            const std::wstring inApp = name.rfind(L"Velquist-Dureza\\", 0) == 0
                                           ? name.substr(std::size(L"Velquist-Dureza\\") - 1)
                                           : L"";
            const auto good = goodInstalled.find(inApp);
            if (good != goodInstalled.end() && good->second == bytes) continue;
            EXPECT_EQ(bytes, evil) << Narrow(name) << " is neither old nor the package's";
            if (bytes == evil) installedAs = name;
        }
        const bool packageRefused = rootAfter == rootBefore;
        // A package that cannot be unpacked whole failed (6); one contained installed (0).
        EXPECT_EQ(exitCode, packageRefused ? 6u : 0u);
        if (packageRefused) {
            EXPECT_TRUE(Logged("unpacking failed at entry")) << RunLog();
        }
        if (FailuresSoFar() == failures) ++(packageRefused ? refused : contained);
        table += "  " + c.shown + ": " +
                 (packageRefused        ? std::string("package refused")
                  : installedAs.empty() ? std::string("sanitised, its folder not installed")
                                        : "sanitised, installed as " + Narrow(installedAs)) +
                 "\n";
    }
    std::printf("entry names of the zip-slip table:\n%s", table.c_str());
    Record("hostile_names_tried", static_cast<long long>(cases.size()));
    Record("hostile_names_refused", refused);
    Record("hostile_names_contained", contained);
}

// ---- Links planted where the elevated programs work ----

// What a program of the user could plant, pointing at a folder and at a file the test owns
// outside the work directory: nothing is deleted, written or copied through the links, and what
// is installed is only what was verified.
TEST_F(ProofTest, LinksPlantedInTheWorkDirectoryOrThePackageFolderAreNeverFollowed) {
    StartServer();
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    const auto plantTargets = [&] {
        luau_test::RemoveFolder(outside);
        WriteFileBytes(outside + L"\\folder\\keep.txt", "keep");
        WriteFileBytes(outside + L"\\folder\\one.dat", "outside level");
        WriteFileBytes(outside + L"\\file.dll", "outside file");
        // A correctly signed package, outside: reached through a link it must not be used.
        ASSERT_TRUE(::CopyFileW(ProofFixture(L"packages\\big.zip").c_str(),
                                (outside + L"\\signed.zip").c_str(), FALSE));
    };
    const auto outsideIntact = [&] {
        EXPECT_EQ(ReadFileBytes(outside + L"\\folder\\keep.txt"), "keep");
        EXPECT_EQ(ReadFileBytes(outside + L"\\folder\\one.dat"), "outside level");
        EXPECT_EQ(ReadFileBytes(outside + L"\\file.dll"), "outside file");
        EXPECT_TRUE(ReadFileBytes(outside + L"\\signed.zip") ==
                    ReadFileBytes(ProofFixture(L"packages\\big.zip")))
            << "the signed package outside\n"
            << RunLog();
        EXPECT_EQ(luau_test::ReadTree(outside).size(), 4u) << "nothing written there";
    };
    std::wstring data;  // of the package folder, in each case's temporary folder
    const struct {
        const char* name;
        // Before the run (the package recorded complete) or, with a moment, during it.
        std::function<void()> before;
        std::function<bool()> moment;
        std::function<void()> during;
        bool installs;   // else refused, the installation untouched
        DWORD exitCode;  // 0 installed; 3 the package refused, 6 no package folder to unpack in
    } cases[] = {
        {"the recorded package a link to a signed package outside",
         [&] {
             WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
             luau_test::PlantUnixLink(outside + L"\\signed.zip", package_);
         },
         nullptr, nullptr, false, 3},
        {"the renamed package a link to a signed package outside",
         [&] {
             WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
             luau_test::PlantUnixLink(outside + L"\\signed.zip", package_ + L".zip");
         },
         nullptr, nullptr, false, 3},
        {"the package folder a link to a folder outside",
         [&] {
             PlaceDownloaded();
             ASSERT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L".zip").c_str(), 0));
             luau_test::PlantUnixLink(outside + L"\\folder", package_);
         },
         nullptr, nullptr, false, 6},
        {"the package folder's old copy holding links",
         [&] {
             PlaceDownloaded();
             ASSERT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L".zip").c_str(), 0));
             luau_test::MakeFolders(data);
             luau_test::PlantUnixLink(outside + L"\\folder", data + L"\\levels");
             luau_test::PlantUnixLink(outside + L"\\file.dll",
                                      package_ + L"\\Velquist-Dureza\\engine.dll");
         },
         nullptr, nullptr, true, 0},
        {"links planted in the package folder during the unpack", [&] { PlaceDownloaded(); },
         [&] { return CountMatching(data, L"file*.bin") >= 20; },
         [&] {
             luau_test::PlantUnixLink(outside + L"\\folder", data + L"\\linked");
             luau_test::PlantUnixLink(outside + L"\\file.dll", data + L"\\linked.dll");
         },
         true, 0},
        {"links planted in the package folder during the move", [&] { PlaceDownloaded(); },
         [&] { return Logged("updater: moving "); },
         [&] {
             luau_test::PlantUnixLink(outside + L"\\folder", data + L"\\linked");
             luau_test::PlantUnixLink(outside + L"\\file.dll", data + L"\\linked.dll");
         },
         true, 0},
    };
    int refused = 0;
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreVersion1();
        // A temporary folder of its own: a link to a file cannot be removed as a link under Wine.
        TempFolder temp(luau_test::ScratchDir() + L"tmp-links-" + std::to_wstring(++number));
        const int failures = FailuresSoFar();
        package_ = GetPackagePath(kVersion);
        data = package_ + L"\\Velquist-Dureza\\data";
        plantTargets();
        luau_test::MakeFolders(GetWorkDir());
        c.before();
        const int starts = ClientStarts();
        ChildProcess updater = StartUpdater(std::wstring(L"/VERSION=") + kVersion +
                                            L" /INSTALL_TYPE=2 /DOWNLOAD_MODE=0");
        if (c.moment) {
            ASSERT_TRUE(WaitUntil([&] { return c.moment() || updater.Wait(0); }, kRunLimitMs, 1));
            c.during();
        }
        EXPECT_EQ(updater.Wait(kRunLimitMs), c.exitCode);
        EXPECT_TRUE(WaitUntil([&] { return ClientStarts() > starts; }, kRunLimitMs));
        StopClients();
        outsideIntact();
        std::string what;
        if (c.installs) {
            EXPECT_EQ(BrokenFiles(true, what), 0) << what << RunLog();
        } else {
            EXPECT_TRUE(Installed() == oldTree_) << RunLog();
        }
        const Tree installed = Installed();
        EXPECT_FALSE(installed.contains(L"data\\linked.dll"));
        EXPECT_FALSE(installed.contains(L"data\\linked\\keep.txt"));
        EXPECT_TRUE(installed.at(L"data\\levels\\one.dat") ==
                    (c.installs ? newTree_.at(L"data\\levels\\one.dat") : "old level"));
        if (FailuresSoFar() == failures) {
            ++refused;
        } else {
            ADD_FAILURE() << "the run log:\n" << RunLog();
        }
    }
    package_ = GetPackagePath(kVersion);
    Record("hostile_links_tried", static_cast<long long>(std::size(cases)));
    Record("hostile_links_refused", refused);
}

}  // namespace
}  // namespace proof_test
