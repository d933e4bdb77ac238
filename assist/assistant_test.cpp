// The assistant as a separate process, on a sample installation and a real package folder.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/client_contract.h"
#include "common/link_guard.h"
#include "common/process_lookup.h"
#include "common/process_start.h"
#include "common/run_log.h"
#include "luau_version.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"
#include "unzip/package_archive.h"

namespace {

using luau_test::ChildProcess;
using luau_test::ClientStartsSince;
using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::WaitUntil;
using luau_test::WriteFileBytes;

using luau_test::kRunLimitMs;

class AssistantTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = luau_test::ScratchDir() + L"Programs";
        app_ = root_ + L"\\Velquist-Dureza";
        luau_test::CopyProgram(L"LuAutoUpdateAssist.exe", app_);
        luau_test::CopyProgram(L"Velquist-Dureza.exe", app_);
        WriteFileBytes(app_ + L"\\version.txt", "1.0");
        WriteFileBytes(root_ + L"\\readme.txt", "old readme");
        ASSERT_TRUE(
            ::CopyFileW(luau_test::SignedFixture(L"trust\\good\\LuAutoUpdate.trust").c_str(),
                        (app_ + L"\\LuAutoUpdate.trust").c_str(), FALSE));

        package_ = luau_test::TempDir() + L"LuAutoUpdate\\LuAutoUpdate_2.0.0.0";
        UnpackPackage(L"good.zip");
        // Beside the release's files, no file of it: never moved.
        WriteFileBytes(package_ + L"\\readme.txt", "new readme");
        WriteFileBytes(package_ + L"\\Extras\\tool.txt", "no counterpart");

        cache_ = luau_test::AppDataDir() + L"\\lumo\\cache";
        WriteFileBytes(cache_ + L"\\thumbs\\a.bin", "cached");
    }

    void TearDown() override {
        // Every client the test or the assistant started is stopped: by the ids it logged, and
        // by its path for one that has not logged yet.
        std::vector<DWORD> ids;
        for (const std::string& line : luau_test::ReadLines(Log())) {
            if (line.rfind("start ", 0) == 0)
                ids.push_back(std::strtoul(line.c_str() + 6, nullptr, 10));
        }
        std::uint32_t running = 0;
        for (int i = 0; i < 5 && FindProcessByPath(ClientPath(), running) == PROC_FOUND; ++i) {
            ids.push_back(running);
            Stop(running);
        }
        for (DWORD id : ids) Stop(id);
    }

    static void Stop(DWORD id) {
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (!process) return;
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 5000);
    }

    // What an updater that was stopped after unpacking leaves: the signed package `name` as
    // the archive of version 2.0.0.0 in the work directory, unpacked beside it.
    void UnpackPackage(const std::wstring& name) {
        luau_test::MakeFolders(package_);
        ASSERT_TRUE(::CopyFileW(luau_test::SignedFixture(L"packages\\" + name).c_str(),
                                (package_ + L".zip").c_str(), FALSE));
        UniqueArchive archive(OpenArchive((package_ + L".zip").c_str()));
        ASSERT_TRUE(archive);
        ASSERT_EQ(SetBaseFolder(archive.get(), package_.c_str()), 0u);
        ASSERT_EQ(ExtractAllEntries(archive.get()), 0u);
    }

    // Every file of the release (the signed packages' version 2) installed, byte for byte.
    void ExpectReleaseInstalled() const {
        const auto installed = luau_test::ReadTree(app_);
        for (const auto& [name, bytes] :
             luau_test::ReadTree(luau_test::SignedFixture(L"install\\Velquist-Dureza"))) {
            const auto found = installed.find(name);
            ASSERT_NE(found, installed.end()) << luau_test::Narrow(name);
            EXPECT_TRUE(found->second == bytes) << luau_test::Narrow(name);
        }
    }

    // An installed engine.dll held open without sharing, with the release's in the package.
    UniqueFile HoldInstalledEngine() {
        WriteFileBytes(app_ + L"\\engine.dll", "old engine");
        return luau_test::HoldOpen(app_ + L"\\engine.dll");
    }

    std::wstring ClientPath() const { return app_ + L"\\Velquist-Dureza.exe"; }
    static std::wstring RunLogPath() { return GetRunLogPath(); }
    std::wstring Log() const { return app_ + L"\\client.log"; }

    int ClientStarts() const { return luau_test::ClientStarts(app_); }
    luau_test::ClientMark MarkClientStarts() const { return luau_test::MarkClientStarts(app_); }

    bool ClientRuns() const {
        std::uint32_t id = 0;
        return FindProcessByPath(ClientPath(), id) == PROC_FOUND;
    }

    ChildProcess StartAssistant(const std::wstring& arguments) {
        return ChildProcess::Start(app_ + L"\\LuAutoUpdateAssist.exe", arguments);
    }

    std::wstring root_, app_, package_, cache_;
};

bool UpdaterNameIsHeld() {
    UniqueHandle probe(::CreateSemaphoreW(nullptr, 1, 1, kUpdaterInstanceName));
    return probe && ::GetLastError() == ERROR_ALREADY_EXISTS;
}

TEST_F(AssistantTest, StopsUpdaterAndClientThenFinishesTheMove) {
    luau_test::CopyProgram(L"luau_test_sleeper.exe", app_, L"LuAutoUpdate.exe");
    ChildProcess updater = ChildProcess::Start(app_ + L"\\LuAutoUpdate.exe",
                                               std::wstring(L"/HOLD=") + kUpdaterInstanceName);
    ChildProcess client = ChildProcess::Start(ClientPath());
    ASSERT_TRUE(WaitUntil([&] { return ClientStarts() == 1; }, 20000));
    const luau_test::ClientMark mark = MarkClientStarts();

    ChildProcess assistant = StartAssistant(L"/VERSION=2.0.0.0 ");

    // Both are stopped with exit code 1, then the assistant holds the updater's name until it
    // ends: seen held while it still runs.
    EXPECT_EQ(updater.Wait(kRunLimitMs), 1u);
    EXPECT_EQ(client.Wait(kRunLimitMs), 1u);
    bool held = false;
    WaitUntil(
        [&] {
            held = UpdaterNameIsHeld();
            return held || ::WaitForSingleObject(assistant.handle(), 0) == WAIT_OBJECT_0;
        },
        kRunLimitMs);
    EXPECT_TRUE(held) << "the assistant ended without holding the updater's name";
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

    ExpectReleaseInstalled();
    // No file of the release, beside the installation folder: left where it is.
    EXPECT_EQ(ReadFileBytes(root_ + L"\\readme.txt"), "old readme");
    EXPECT_EQ(ReadFileBytes(package_ + L"\\readme.txt"), "new readme");
    EXPECT_EQ(ReadFileBytes(package_ + L"\\Extras\\tool.txt"), "no counterpart");
    EXPECT_FALSE(PathExists(root_ + L"\\Extras"));
    EXPECT_FALSE(PathExists(cache_));
    EXPECT_EQ(ClientStartsSince(mark), 1);
    EXPECT_TRUE(WaitUntil([&] { return ClientRuns(); }, 20000));
    EXPECT_FALSE(UpdaterNameIsHeld()) << "released when the assistant ended";
}

TEST_F(AssistantTest, FileInUseStaysInThePackageAndTheRestMoves) {
    UniqueFile held = HoldInstalledEngine();
    ASSERT_TRUE(held);

    // Blanks anywhere in the value are not part of the version.
    const luau_test::ClientMark mark = MarkClientStarts();
    ChildProcess assistant = StartAssistant(L"/VERSION= 2.0 .0.0 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
    held.reset();

    EXPECT_EQ(ReadFileBytes(app_ + L"\\engine.dll"), "old engine");
    EXPECT_EQ(ReadFileBytes(package_ + L"\\Velquist-Dureza\\engine.dll"),
              ReadFileBytes(luau_test::SignedFixture(L"install\\Velquist-Dureza\\engine.dll")));
    EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "2.0.0.0\n");
    const std::string log = ReadFileBytes(RunLogPath()).value_or("");
    EXPECT_NE(
        log.find("file of the release cannot be read: " + luau_test::Narrow(app_) + "\\engine.dll"),
        std::string::npos)
        << log;
    EXPECT_FALSE(PathExists(cache_));
    EXPECT_EQ(ClientStartsSince(mark), 1);
}

// A PACKAGE_HANDLE that is not a handle of the package folder (another folder's, passed on as
// the updater passes its own, or no handle at all) is not used: the assistant holds the package
// folder itself, and the move goes on.
TEST_F(AssistantTest, APassedHandleOfAnythingButThePackageFolderIsNotUsed) {
    const std::wstring other = luau_test::ScratchDir() + L"other";
    luau_test::MakeFolders(other);
    for (const bool realHandle : {true, false}) {
        SCOPED_TRACE(realHandle ? "another folder's handle" : "no handle");
        UnpackPackage(L"good.zip");
        std::optional<HeldFolder> otherHold = HoldPlainFolder(other);
        ASSERT_TRUE(otherHold);
        UniqueHandle inherited = MakeInheritable(otherHold->handle.get());
        const std::wstring value =
            realHandle ? std::to_wstring(reinterpret_cast<std::uintptr_t>(inherited.get()))
                       : L"4000";
        std::optional<StartedProcess> started = StartProcess(
            app_ + L"\\LuAutoUpdateAssist.exe", L"/VERSION=2.0.0.0 /PACKAGE_HANDLE=" + value + L" ",
            {}, realHandle ? inherited.get() : nullptr);
        ASSERT_TRUE(started);
        ChildProcess assistant = ChildProcess::Adopt(std::move(*started));
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "2.0.0.0\n");
        const std::string log = ReadFileBytes(RunLogPath()).value_or("");
        EXPECT_NE(
            log.find("the handle passed as PACKAGE_HANDLE is not the package folder: not used"),
            std::string::npos);
        EXPECT_NE(log.find("package folder held: "), std::string::npos);
        ::DeleteFileW(RunLogPath().c_str());
        WriteFileBytes(app_ + L"\\version.txt", "1.0");
    }
}

TEST_F(AssistantTest, UnusableVersionDoesNothing) {
    // Command lines near the system's limit of 32,767 characters among them.
    const luau_test::ClientMark mark = MarkClientStarts();
    for (const std::wstring& arguments : std::initializer_list<std::wstring>{
             L"", L"/VERSION=", L"/VERSION=    ", L"/version=2.0", L"/VERSION=..",
             L"/VERSION=..\\2.0", L"/VERSION=2.0/..", L"/VERSION=C:2.0", L"/VERSION=2.0\\x",
             L"/VERSION=" + std::wstring(32000, L'2'), L"/VERSION=2" + std::wstring(32000, L'.'),
             L"/VERSION=" + std::wstring(32000, L' ')}) {
        ChildProcess assistant = StartAssistant(arguments);
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u) << luau_test::Narrow(arguments);
    }
    EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "1.0");
    EXPECT_EQ(ReadFileBytes(package_ + L"\\readme.txt"), "new readme");
    EXPECT_TRUE(PathExists(cache_ + L"\\thumbs\\a.bin"));
    EXPECT_EQ(ClientStartsSince(mark), 0);
    EXPECT_FALSE(PathExists(Log())) << "the client was started";
}

TEST_F(AssistantTest, LinksInTheTemporaryFolderAreNotFollowed) {
    // A junction planted in the package points at a folder that is not part of it.
    const std::wstring elsewhere = luau_test::ScratchDir() + L"elsewhere";
    WriteFileBytes(elsewhere + L"\\evil.dll", "planted");
    WriteFileBytes(app_ + L"\\plugins\\good.dll", "installed plugin");
    luau_test::RemoveFolder(package_ + L"\\Velquist-Dureza\\plugins");
    luau_test::PlantUnixLink(elsewhere, package_ + L"\\Velquist-Dureza\\plugins");

    const luau_test::ClientMark mark = MarkClientStarts();
    ChildProcess assistant = StartAssistant(L"/VERSION=2.0.0.0 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

    EXPECT_FALSE(PathExists(app_ + L"\\plugins\\evil.dll"));
    EXPECT_EQ(ReadFileBytes(elsewhere + L"\\evil.dll"), "planted");
    EXPECT_EQ(ReadFileBytes(app_ + L"\\plugins\\good.dll"), "installed plugin");
    EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "2.0.0.0\n");
    EXPECT_EQ(ClientStartsSince(mark), 1);
}

TEST_F(AssistantTest, WorkDirectoryThatIsALinkIsNotWorkedOn) {
    const std::wstring elsewhere = luau_test::ScratchDir() + L"elsewhere";
    WriteFileBytes(elsewhere + L"\\LuAutoUpdate_3.0\\Velquist-Dureza\\version.txt", "3.0");
    const std::wstring workDir = luau_test::TempDir() + L"LuAutoUpdate";
    ::MoveFileW(workDir.c_str(), (workDir + L"-real").c_str());
    luau_test::PlantUnixLink(elsewhere, workDir);

    const luau_test::ClientMark mark = MarkClientStarts();
    ChildProcess assistant = StartAssistant(L"/VERSION=3.0 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

    EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "1.0");
    EXPECT_TRUE(PathExists(elsewhere + L"\\LuAutoUpdate_3.0\\Velquist-Dureza\\version.txt"));
    EXPECT_EQ(ClientStartsSince(mark), 1) << "the client still starts";
}

TEST_F(AssistantTest, MissingPackageAndCacheStillStartTheClient) {
    luau_test::RemoveFolder(package_);
    luau_test::RemoveFolder(luau_test::AppDataDir() + L"\\lumo");
    const luau_test::ClientMark mark = MarkClientStarts();
    ChildProcess assistant = StartAssistant(L"/VERSION=2.0 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "1.0");
    EXPECT_EQ(ClientStartsSince(mark), 1);
}

// The cache lies in the user's application data, where any program of the user can plant a
// link: the elevated assistant removes the plain parts and nothing a link leads to.
enum class CacheLink { kToFolder, kToFile, kDangling, kCacheItself, kLumoItself, kNone };

struct CacheCase {
    const char* name;
    CacheLink link;
};

class AssistantCacheTest : public AssistantTest, public testing::WithParamInterface<CacheCase> {
  protected:
    void PlantFiles(const std::wstring& folder, int levels, int perLevel) {
        std::wstring at = folder;
        for (int level = 0; level < levels; ++level) {
            for (int i = 0; i < perLevel; ++i) {
                WriteFileBytes(at + L"\\f" + std::to_wstring(i) + L".bin",
                               "level " + std::to_string(level) + " file " + std::to_string(i));
            }
            at += L"\\level" + std::to_wstring(level);
        }
    }
};

TEST_P(AssistantCacheTest, RemovesThePlainCacheAndNothingALinkLeadsTo) {
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    const std::wstring lumo = luau_test::AppDataDir() + L"\\lumo";
    PlantFiles(outside, 2, 1);  // two files in two levels, as someone else's folder
    WriteFileBytes(outside + L"\\gone.txt", "soon gone");
    switch (GetParam().link) {
        case CacheLink::kToFolder:
            luau_test::PlantUnixLink(outside, cache_ + L"\\link");
            break;
        case CacheLink::kToFile:
            luau_test::PlantUnixLink(outside + L"\\f0.bin", cache_ + L"\\file.bin");
            break;
        case CacheLink::kDangling:
            luau_test::PlantUnixLink(outside + L"\\gone.txt", cache_ + L"\\dangling");
            break;
        case CacheLink::kCacheItself:
            luau_test::RemoveFolder(cache_);
            luau_test::PlantUnixLink(outside, cache_);
            break;
        case CacheLink::kLumoItself:
            luau_test::RemoveFolder(lumo);
            PlantFiles(outside + L"\\cache", 1, 2);
            luau_test::PlantUnixLink(outside, lumo);
            break;
        case CacheLink::kNone:
            PlantFiles(cache_ + L"\\deep", 3, 200 / 3 + 1);
            break;
    }
    ::DeleteFileW((outside + L"\\gone.txt").c_str());
    const auto before = luau_test::ReadTree(outside);

    const luau_test::ClientMark mark = MarkClientStarts();
    ChildProcess assistant = StartAssistant(L"/VERSION=2.0 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

    EXPECT_EQ(luau_test::ReadTree(outside), before) << "every outside file is there, byte for byte";
    const CacheLink link = GetParam().link;
    if (link == CacheLink::kNone) {
        EXPECT_FALSE(PathExists(cache_));
    } else if (link != CacheLink::kCacheItself && link != CacheLink::kLumoItself) {
        EXPECT_FALSE(PathExists(cache_ + L"\\thumbs")) << "the plain parts are gone";
    }
    EXPECT_EQ(ClientStartsSince(mark), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, AssistantCacheTest,
                         testing::Values(CacheCase{"LinkToAFolder", CacheLink::kToFolder},
                                         CacheCase{"LinkToAFile", CacheLink::kToFile},
                                         CacheCase{"DanglingLink", CacheLink::kDangling},
                                         CacheCase{"CacheIsALink", CacheLink::kCacheItself},
                                         CacheCase{"LumoIsALink", CacheLink::kLumoItself},
                                         CacheCase{"DeepPlainCache", CacheLink::kNone}),
                         [](const testing::TestParamInfo<CacheCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

using luau_test::Narrow;

// The events of the run log's lines, each checked to come from one assistant process.
std::vector<std::string> AssistantEvents(const std::wstring& log, DWORD processId) {
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] assistant: (.*))");
    std::vector<std::string> events;
    for (const std::string& text : luau_test::ReadLines(log)) {
        std::smatch parts;
        EXPECT_TRUE(std::regex_match(text, parts, line)) << text;
        EXPECT_EQ(parts[1], std::to_string(processId)) << text;
        events.push_back(parts[2]);
    }
    return events;
}

// Each expected event in order, as the start of an event (the key id and the order of the
// listing vary).
void ExpectEventsInOrder(const std::vector<std::string>& events,
                         const std::vector<std::string>& expected) {
    auto at = events.begin();
    for (const std::string& want : expected) {
        at = std::find_if(at, events.end(),
                          [&](const std::string& e) { return e.starts_with(want); });
        ASSERT_NE(at, events.end()) << want << "\n" << testing::PrintToString(events);
        ++at;
    }
}

TEST_F(AssistantTest, RunLogTellsWhatTheRunDidWithoutSecrets) {
    UniqueFile held = HoldInstalledEngine();
    ASSERT_TRUE(held);
    ChildProcess client = ChildProcess::Start(ClientPath());
    ASSERT_TRUE(WaitUntil([&] { return ClientStarts() == 1; }, 20000));

    ChildProcess assistant = StartAssistant(
        L"/VERSION=2.0.0.0 /UPGRADE_URL=http://user:SECRET@127.0.0.1/p.zip?token=SECRET&x=1 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

    const std::string clientPath = Narrow(ClientPath());
    const std::vector<std::string> events = AssistantEvents(RunLogPath(), assistant.id());
    EXPECT_EQ(events.front(), "start, version " + Narrow(LUAU_VERSION_TEXT) +
                                  ", command line \"/VERSION=2.0.0.0 "
                                  "/UPGRADE_URL=http://\u2026@127.0.0.1/p.zip?\u2026\"");
    ExpectEventsInOrder(
        events,
        {"package folder held: " + Narrow(package_),
         "stopped running " + clientPath + " (process " + std::to_string(client.id()) + ")",
         "package signature verified: ", "moving " + Narrow(package_) + " onto " + Narrow(root_),
         "move done: 6 files copied, 3 left behind",
         "file of the release cannot be read: " + Narrow(app_) + "\\engine.dll",
         "1 of the release's 7 files are not installed as released",
         "client cache removed: " + Narrow(cache_),
         "client started through the shell (process " +
             std::to_string(luau_test::ShellProcessId()) + "): " + clientPath,
         "end"});
    // Every file left behind is named: the one in use, and the two that are no file of the
    // release.
    for (const std::string& left :
         {"left behind: " + Narrow(package_) + "\\Velquist-Dureza\\engine.dll",
          "not a file of the release, not installed: " + Narrow(root_) + "\\readme.txt",
          "left behind, the installation has no such folder: " + Narrow(package_) +
              "\\Extras\\tool.txt"}) {
        EXPECT_NE(std::find(events.begin(), events.end(), left), events.end()) << left;
    }
    EXPECT_EQ(ReadFileBytes(RunLogPath()).value_or("").find("SECRET"), std::string::npos);
}

// Started by hand, the assistant moves nothing that its own check of the package does not
// vouch for: a folder planted without the package's archive, or beside an archive that fails
// its signature, installs nothing; beside the real archive, a file whose bytes are not the
// release's is not installed, while the rest is.
TEST_F(AssistantTest, StartedByHandItMovesOnlyWhatThePackageVerifies) {
    const struct {
        const char* name;
        const wchar_t* archive;  // null: none beside the folder
        bool movesTheRelease;
        const char* logged;
    } cases[] = {
        {"no archive", nullptr, false, "the package is not verified: nothing moved"},
        {"a tampered archive", L"data-byte.zip", false,
         "package signature refused: the signature does not match the package"},
        {"an archive of another key", L"unknown-key.zip", false,
         "package signature refused: signed by a key the trust file does not name"},
        {"the real archive", L"good.zip", true, "not the release's bytes, not installed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(RunLogPath().c_str());
        luau_test::RemoveFolder(package_);
        UnpackPackage(L"good.zip");
        ::DeleteFileW((package_ + L".zip").c_str());
        if (c.archive) {
            ASSERT_TRUE(::CopyFileW(
                luau_test::SignedFixture(std::wstring(L"packages\\") + c.archive).c_str(),
                (package_ + L".zip").c_str(), FALSE));
        }
        // As tried on the old assistant: the version file and the trust file planted, the
        // version file large enough to be checked on a thread beside its copy.
        WriteFileBytes(package_ + L"\\Velquist-Dureza\\version.txt",
                       "planted" + std::string(3 << 20, ' '));
        WriteFileBytes(package_ + L"\\Velquist-Dureza\\LuAutoUpdate.trust", "planted trust");
        WriteFileBytes(app_ + L"\\version.txt", "1.0");
        const std::string trust = ReadFileBytes(app_ + L"\\LuAutoUpdate.trust").value_or("");
        const auto before = luau_test::ReadTree(app_);

        ChildProcess assistant = StartAssistant(L"/VERSION=2.0.0.0 ");
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

        const std::string log = ReadFileBytes(RunLogPath()).value_or("");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "1.0");
        EXPECT_EQ(ReadFileBytes(app_ + L"\\LuAutoUpdate.trust"), trust);
        if (c.movesTheRelease) {
            EXPECT_EQ(
                ReadFileBytes(app_ + L"\\engine.dll"),
                ReadFileBytes(luau_test::SignedFixture(L"install\\Velquist-Dureza\\engine.dll")));
            EXPECT_NE(log.find("installed file differs from the release: " +
                               luau_test::Narrow(app_) + "\\version.txt"),
                      std::string::npos)
                << log;
        } else {
            auto after = luau_test::ReadTree(app_);
            after.erase(L"client.log");
            auto expected = before;
            expected.erase(L"client.log");
            EXPECT_TRUE(after == expected) << "nothing moved";
        }
        luau_test::StopEveryProcessOf(ClientPath());
    }
}

// What an updater that was stopped after unpacking leaves (the archive and its unpacked
// folder in the work directory), finished by the assistant started by hand: every file checked
// against the release's manifest, then the whole installation.
TEST_F(AssistantTest, StartedByHandOnARealPackageFolderItInstallsTheReleaseVerified) {
    const luau_test::ClientMark mark = MarkClientStarts();
    ChildProcess assistant = StartAssistant(L"/VERSION=2.0.0.0 ");
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
    ExpectReleaseInstalled();
    const std::string log = ReadFileBytes(RunLogPath()).value_or("");
    for (const char* line : {"package signature verified: ", "folder made: ",
                             "the installation matches the release: 7 files"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(ClientStartsSince(mark), 1);
}

struct HeldLogCase {
    const char* name;
    DWORD sharing;
    bool logged;
};

TEST_F(AssistantTest, RunLogHeldOpenByAReaderDoesNotStopTheRun) {
    const HeldLogCase cases[] = {
        // As an ordinary viewer opens a file: the log cannot be written, the run goes on.
        {"read sharing only", FILE_SHARE_READ, false},
        {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    for (const HeldLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(RunLogPath(), "earlier run\r\n");
        WriteFileBytes(app_ + L"\\version.txt", c.name);
        UnpackPackage(L"good.zip");
        UniqueFile reader(::CreateFileW(RunLogPath().c_str(), GENERIC_READ, c.sharing, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader);
        const int starts = ClientStarts();
        const luau_test::ClientMark mark = MarkClientStarts();

        ChildProcess assistant = StartAssistant(L"/VERSION=2.0.0.0 ");
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
        reader.reset();

        EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "2.0.0.0\n");
        if (c.logged) {
            EXPECT_EQ(ClientStartsSince(mark), 1);
        } else {
            // The run log cannot tell: the client's own log is the witness.
            EXPECT_TRUE(WaitUntil([&] { return ClientStarts() == starts + 1; }, 20000));
        }
        const std::vector<std::string> lines = luau_test::ReadLines(RunLogPath());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "earlier run");
        if (c.logged) {
            EXPECT_TRUE(lines.back().ends_with("assistant: end")) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
    }
}

// The assistant runs with the updater's administrator rights, which a client it started itself
// would inherit: the shell of its desktop starts the client instead, as the user's program.
// Started where no shell keeps the desktop (a window station of its own, as a service's), it
// starts the client itself, and says why. Wine runs every process with one full token, so what
// shows here is who started the client. (Wine gives no shell to a window station of its own;
// another desktop of this one would get an explorer that stays, and may take the shell's window
// list from the default desktop's.)
TEST_F(AssistantTest, TheShellOfItsDesktopStartsTheClientElseTheAssistantDoes) {
    const std::uint32_t shell = luau_test::ShellProcessId();
    ASSERT_NE(shell, 0u) << "no explorer.exe keeps this desktop";
    const std::wstring station = L"luau-service-" + std::to_wstring(::GetCurrentProcessId());
    UniqueWindowStation serviceStation(
        ::CreateWindowStationW(station.c_str(), 0, WINSTA_ALL_ACCESS, nullptr));
    ASSERT_TRUE(serviceStation);
    // A desktop is made in the process's window station: ours again right after.
    const HWINSTA ours = ::GetProcessWindowStation();
    ASSERT_TRUE(::SetProcessWindowStation(serviceStation.get()));
    UniqueDesktop serviceDesktop(
        ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr));
    ASSERT_TRUE(::SetProcessWindowStation(ours));
    ASSERT_TRUE(serviceDesktop);

    const std::string clientPath = Narrow(ClientPath());
    struct Case {
        const char* name;
        std::wstring desktop;
    };
    for (const Case& c : {Case{"its own desktop", L""},
                          Case{"a window station without a shell", station + L"\\Default"}}) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(RunLogPath().c_str());
        const luau_test::ClientMark mark = MarkClientStarts();
        std::optional<StartedProcess> started = StartProcess(
            app_ + L"\\LuAutoUpdateAssist.exe", L"/VERSION=2.0 ", {}, nullptr, c.desktop);
        ASSERT_TRUE(started);
        ChildProcess assistant = ChildProcess::Adopt(std::move(*started));
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
        ASSERT_EQ(ClientStartsSince(mark), 1);
        const std::string start = luau_test::ClientStartLines(app_).back();

        const std::vector<std::string> events = AssistantEvents(RunLogPath(), assistant.id());
        const auto logged = [&](const std::string& event) {
            return std::find(events.begin(), events.end(), event) != events.end();
        };
        if (c.desktop.empty()) {
            EXPECT_EQ(luau_test::StartedParent(start), shell) << start;
            EXPECT_TRUE(logged("client started through the shell (process " +
                               std::to_string(shell) + "): " + clientPath));
        } else {
            EXPECT_EQ(luau_test::StartedParent(start), assistant.id()) << start;
            // Wine's answer: the shell's window list names the default desktop, not this one.
            const std::string noShell = "no shell to start the client with the user's rights (";
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) {
                return e.starts_with(noShell) &&
                       e.ends_with("): started with this program's rights");
            })) << testing::PrintToString(events);
            EXPECT_TRUE(logged("client started: " + clientPath));
        }
        luau_test::StopEveryProcessOf(ClientPath());
    }
}

}  // namespace
