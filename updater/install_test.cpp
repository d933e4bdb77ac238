// The install phase of the real LuAutoUpdate.exe, as a process, on an installation laid out as
// `./run dist` does and packages signed at test time (testing/make_signed_packages.py), placed
// where the download phase leaves them. Without DOWNLOAD_TYPE the download phase does nothing
// and the install follows.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/client_contract.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/run_log.h"
#include "common/unique_handle.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"

namespace {

using namespace luau_test;

constexpr char kResetSettings[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=0\r\nDOWNLOAD_MODE=0\r\nINSTALL_TYPE=0\r\n";

bool InstallNameExists() {
    UniqueHandle probe(::OpenSemaphoreW(SYNCHRONIZE, FALSE, kUpdateInProgressName));
    return probe.is_valid();
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class InstallTest : public InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        WriteFileBytes(luau_test::TempDir() + L"LuAutoUpdate\\Upgrade.ini", kDownloadedSettings);
    }

    void PlacePackage(const std::wstring& name) {
        luau_test::PlaceDownloadedPackage(SignedFixture(L"packages\\" + name), kVersion);
    }

    // Here the updater is always started with VERSION 2.0.0.0, before `arguments`.
    ChildProcess StartUpdater(const std::wstring& arguments) const {
        return InstallationTest::StartUpdater(std::wstring(L"/VERSION=") + kVersion + L" " +
                                              arguments);
    }
    DWORD Run(const std::wstring& arguments) const {
        ChildProcess updater = StartUpdater(arguments);
        return updater.Wait(kRunLimitMs).value_or(9999);
    }

    ChildProcess StartClient() const {
        const int before = ClientStarts();
        ChildProcess client = ChildProcess::Start(ClientPath());
        EXPECT_TRUE(WaitForClientStarts(before + 1));
        return client;
    }
};

TEST_F(InstallTest, SilentInstallReplacesTheFilesRemovesThePackageFolderAndRestartsTheClient) {
    PlacePackage(L"good.zip");
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2 /DOWNLOAD_MODE=0"), 0u);

    ExpectVersion2Installed();
    EXPECT_FALSE(PathExists(package_)) << "the package folder is removed, plugins and all";
    EXPECT_TRUE(PathExists(package_ + L".zip")) << "the archive stays";
    EXPECT_EQ(Settings(), kResetSettings);
    ASSERT_EQ(ClientStartsSince(mark), 1) << RunLog();
    EXPECT_NE(ClientLog()[0].find("Velquist-Dureza.exe"), std::string::npos);
    // Started by the user's shell, not by the elevated updater (Wine shows who, not the rights).
    const std::uint32_t shell = luau_test::ShellProcessId();
    EXPECT_NE(shell, 0u);
    EXPECT_EQ(luau_test::StartedParent(ClientLog()[0]), shell) << ClientLog()[0];

    const std::string log = RunLog();
    for (const std::string& line : std::vector<std::string>{
             "INSTALL_TYPE 2: installing, silently", "the client is not running",
             // The manifest is one entry and one file more, which the move leaves; "plugins",
             // which version 1 lacks, is made as the manifest says.
             "package signature verified: ", "release manifest read: 7 files, 0 to remove",
             "unpacked 13 entries into ", "moving 8 files from ",
             "folder made: " + luau_test::Narrow(app_) + "\\plugins",
             "move done: 7 files copied, 0 left behind",
             "the installation matches the release: 7 files", "package folder removed: "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("client started through the shell (process " + std::to_string(shell) +
                       "): " + luau_test::Narrow(ClientPath())),
              std::string::npos)
        << log;
}

// The client runs when an interactive install begins: after five checks a second apart the
// user is asked to close it. Retry (after closing it) goes on with the install; Cancel gives it
// up with nothing changed.
TEST_F(InstallTest, InteractiveInstallAsksToCloseTheClientAndGoesOnAfterRetry) {
    PlacePackage(L"good.zip");
    const auto before = Installation();
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "Retry" : "Cancel");
        ChildProcess client = StartClient();
        const ClientMark mark = MarkClientStarts();
        const ULONGLONG start = ::GetTickCount64();
        ChildProcess updater = StartUpdater(L"/INSTALL_TYPE=1");
        const HWND box = WaitForBox(updater);
        ASSERT_NE(box, nullptr);
        EXPECT_GE(::GetTickCount64() - start, 4500u) << "five checks a second apart";
        EXPECT_FALSE(InstallNameExists()) << "not while the client runs";
        if (!retry) {
            AnswerSecond(box);
            EXPECT_EQ(updater.Wait(kRunLimitMs), 4u) << "the client kept running";
            EXPECT_TRUE(Installation() == before);
            EXPECT_EQ(Settings(), kDownloadedSettings);
            // Checked, and so renamed, before the client was looked up; a later run finds it.
            EXPECT_EQ(ReadFileBytes(package_ + L".zip"),
                      ReadFileBytes(SignedFixture(L"packages\\good.zip")));
            EXPECT_TRUE(Logged("the user did not retry: install given up"));
            EXPECT_EQ(ClientStartsSince(mark), 0) << "it still runs";
            client.Terminate();
            continue;
        }
        client.Terminate();
        AnswerFirst(box);
        EXPECT_TRUE(WaitUntil(InstallNameExists, kRunLimitMs)) << "held once the client stopped";
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        ExpectVersion2Installed();
        EXPECT_EQ(Settings(), kResetSettings);
        EXPECT_EQ(ClientStartsSince(mark), 1) << "restarted after the install";
    }
}

TEST_F(InstallTest, SilentInstallGivesUpAfterThreeSecondsWhileTheClientRuns) {
    PlacePackage(L"good.zip");
    ChildProcess client = StartClient();
    const ClientMark mark = MarkClientStarts();
    const auto before = Installation();
    const ULONGLONG start = ::GetTickCount64();
    ChildProcess updater = StartUpdater(L"/INSTALL_TYPE=2");
    bool installNameSeen = false;
    while (!updater.Wait(10) && ::GetTickCount64() - start < kRunLimitMs) {
        installNameSeen = installNameSeen || InstallNameExists();
    }
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    EXPECT_EQ(updater.Wait(0), 4u) << "the client kept running";
    EXPECT_GE(elapsed, 2500u);
    EXPECT_LT(elapsed, 20000u);
    EXPECT_FALSE(installNameSeen);
    EXPECT_TRUE(Installation() == before);
    EXPECT_EQ(Settings(), kDownloadedSettings);
    EXPECT_EQ(ReadFileBytes(package_ + L".zip"),
              ReadFileBytes(SignedFixture(L"packages\\good.zip")));
    EXPECT_EQ(ClientStartsSince(mark), 0);
    EXPECT_TRUE(Logged("silent install given up: nothing changed"));
}

// Renames the package folder whenever it exists, as a program of the user could, and counts
// what happened: refused, or done on a folder that still held files while its holder was still
// at work (asked right after the rename).
class FolderSwapper {
  public:
    FolderSwapper(std::wstring folder, std::function<bool()> holderWorks)
        : folder_(std::move(folder)),
          holderWorks_(std::move(holderWorks)),
          thread_([this] { Loop(); }) {}
    ~FolderSwapper() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int refused() const { return refused_; }
    int renamedWithFiles() const { return renamedWithFiles_; }

  private:
    void Loop() {
        const std::wstring moved = folder_ + L"-swapped";
        while (!stop_) {
            const DWORD attributes = ::GetFileAttributesW(folder_.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                if (::MoveFileExW(folder_.c_str(), moved.c_str(), 0)) {
                    if (holderWorks_() && !ReadTree(moved).empty()) ++renamedWithFiles_;
                    ::MoveFileExW(moved.c_str(), folder_.c_str(), 0);
                } else {
                    ++refused_;
                }
            }
            ::Sleep(1);
        }
    }

    std::wstring folder_;
    std::function<bool()> holderWorks_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::atomic<int> renamedWithFiles_{0};
    std::thread thread_;
};

TEST_F(InstallTest, ThePackageFolderCannotBeRenamedWhileTheUpdaterWorksInIt) {
    PlacePackage(L"many.zip");
    for (int part = 0; part < 8; ++part) {
        luau_test::MakeFolders(app_ + L"\\data\\part" + std::to_wstring(part));
    }
    ChildProcess updater = StartUpdater(L"/INSTALL_TYPE=2");
    FolderSwapper swapper(package_, [&] { return !updater.Wait(0); });
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    swapper.Stop();
    EXPECT_GT(swapper.refused(), 0);
    EXPECT_EQ(swapper.renamedWithFiles(), 0);
    const auto many = ReadTree(SignedFixture(L"install-many\\Velquist-Dureza"));
    const auto installed = ReadTree(app_);
    for (const auto& [name, bytes] : many) {
        const auto found = installed.find(name);
        ASSERT_NE(found, installed.end()) << luau_test::Narrow(name);
        EXPECT_TRUE(found->second == bytes) << luau_test::Narrow(name);
    }
    EXPECT_TRUE(Logged("move done: 401 files copied, 0 left behind")) << RunLog();
}

// A file of the installation that cannot be replaced (held open here): the rest is installed,
// the assistant is started with VERSION and the updater's handle of the package folder, holds
// the folder through it while it waits and moves, and finishes the move once the file is free.
TEST_F(InstallTest, AFileInUseIsLeftToTheAssistantWhichGetsThePackageFolderHeld) {
    PlacePackage(L"good.zip");
    UniqueFile held = HoldOpen(app_ + L"\\engine.dll");
    ASSERT_TRUE(held);
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 5u) << "incomplete: left to the assistant";
    held.reset();

    const std::wstring assistantPath = app_ + L"\\" + kAssistantExeName;
    std::uint32_t assistantId = 0;
    ASSERT_EQ(FindProcessByPath(assistantPath, assistantId), PROC_FOUND);
    UniqueHandle assistant(::OpenProcess(SYNCHRONIZE, FALSE, assistantId));
    EXPECT_EQ(ClientStarts(), 0) << "the updater leaves the client to the assistant";
    EXPECT_EQ(Settings(), kResetSettings);
    EXPECT_TRUE(PathExists(package_ + L"\\Velquist-Dureza\\engine.dll"));

    // The updater has ended: only the assistant's inherited handle holds the folder now, until
    // the assistant's last line.
    FolderSwapper swapper(package_, [&] { return !Logged("assistant: end"); });
    EXPECT_EQ(::WaitForSingleObject(assistant.get(), kRunLimitMs), WAIT_OBJECT_0);
    swapper.Stop();
    EXPECT_GT(swapper.refused(), 0);
    EXPECT_EQ(swapper.renamedWithFiles(), 0);

    ExpectVersion2Installed();
    // Both have ended: every start of the client they made is in the run log.
    EXPECT_EQ(ClientStartsSince(mark), 1) << "started once, by the assistant\n" << RunLog();
    const std::string log = RunLog();
    for (const char* line :
         {"updater: left behind: ", "updater: move done: 6 files copied, 1 left behind",
          "updater: file of the release cannot be read: ",
          "updater: 1 of the release's 7 files are not installed as released",
          "/VERSION=2.0.0.0 /PACKAGE_HANDLE=", " /ARCHIVE_HANDLE=",
          "assistant: package folder held through the updater's handle: ",
          "assistant: package archive held through the updater's handle",
          "assistant: package signature verified: ",
          "assistant: move done: 1 files copied, 0 left behind",
          "assistant: the installation matches the release: 7 files",
          "assistant: client started"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Let go when the assistant ended.
    EXPECT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L"-moved").c_str(), 0));
}

// The same among many files, which the move copies on several threads: the one file in use is
// still left to the assistant, which installs it, and the release is whole in the end.
TEST_F(InstallTest, AFileInUseAmongManyIsLeftToTheAssistantWhichFinishesTheMove) {
    PlacePackage(L"many.zip");
    const std::wstring locked = app_ + L"\\data\\part3\\file025.bin";
    MakeFolders(app_ + L"\\data\\part3");
    WriteFileBytes(locked, "old part");
    UniqueFile held = HoldOpen(locked);
    ASSERT_TRUE(held);
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 5u) << "incomplete: left to the assistant\n" << RunLog();
    held.reset();

    std::uint32_t assistantId = 0;
    ASSERT_EQ(FindProcessByPath(app_ + L"\\" + kAssistantExeName, assistantId), PROC_FOUND)
        << RunLog();
    UniqueHandle assistant(::OpenProcess(SYNCHRONIZE, FALSE, assistantId));
    EXPECT_EQ(::WaitForSingleObject(assistant.get(), kRunLimitMs), WAIT_OBJECT_0);

    ExpectReleaseInstalled(SignedFixture(L"install-many\\Velquist-Dureza"));
    const std::string log = RunLog();
    for (const char* line :
         {"updater: left behind: ", "updater: move done: 400 files copied, 1 left behind",
          "assistant: move done: 1 files copied, 0 left behind",
          "assistant: the installation matches the release: 401 files",
          "assistant: client started"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("updater: left behind: " + Narrow(package_) +
                       "\\Velquist-Dureza\\data\\part3\\file025.bin"),
              std::string::npos)
        << log;
}

// An installation without its assistant, and a file in use: what could be installed is, the
// failed start of the assistant is logged, and the updater starts the client itself.
TEST_F(InstallTest, WhenTheAssistantCannotBeStartedTheUpdaterStartsTheClient) {
    PlacePackage(L"good.zip");
    ASSERT_TRUE(::DeleteFileW((app_ + L"\\" + kAssistantExeName).c_str()));
    UniqueFile held = HoldOpen(app_ + L"\\engine.dll");
    ASSERT_TRUE(held);
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 5u) << "incomplete";
    held.reset();
    EXPECT_EQ(ClientStartsSince(mark), 1) << RunLog();
    EXPECT_EQ(Settings(), kResetSettings);
    EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "2.0.0.0\n");
    EXPECT_EQ(ReadFileBytes(app_ + L"\\engine.dll"), "old engine");
    for (const char* line :
         {"move done: 6 files copied, 1 left behind", "cannot start the assistant ",
          "the client is started without the files left behind"}) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << RunLog();
    }
}

TEST_F(InstallTest, TamperedOrMisdirectedPackagesInstallNothingAndStartTheClient) {
    const struct {
        const wchar_t* package;  // null: none placed
        bool trustFile;
        const char* logged;
    } cases[] = {
        {L"data-byte.zip", true, "refused: the signature does not match the package"},
        {L"central-byte.zip", true, "refused: the signature does not match the package"},
        {L"comment-byte.zip", true, "refused: the signature does not match the package"},
        {L"entry-added.zip", true, "refused: the signature does not match the package"},
        {L"other-version.zip", true, "refused: signed for another version (2.0.0.1)"},
        {L"other-product.zip", true, "refused: signed for another product (Velquist-Other)"},
        {L"unknown-key.zip", true, "refused: signed by a key the trust file does not name"},
        {L"unsigned.zip", true, "refused: the package carries no signature block"},
        {L"good.zip", false, "refused: the trust file is missing or unreadable"},
        {L"good.zip.txt", true, "the package is no zip archive"},
        {nullptr, true, "is missing, a link or no plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package ? luau_test::Narrow(c.package) : "no package");
        ::DeleteFileW((package_ + L".zip").c_str());
        ::DeleteFileW(package_.c_str());
        if (c.package) PlacePackage(c.package);
        const std::wstring trust = app_ + L"\\LuAutoUpdate.trust";
        if (!c.trustFile) ::DeleteFileW(trust.c_str());
        WriteFileBytes(luau_test::TempDir() + L"LuAutoUpdate\\Upgrade.ini", kDownloadedSettings);
        const auto before = Installation();
        const ClientMark mark = MarkClientStarts();

        EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 3u) << "refused";
        EXPECT_EQ(ClientStartsSince(mark), 1) << "the client is started all the same";
        StopClients();
        EXPECT_TRUE(Installation() == before) << "the installation is byte-identical";
        EXPECT_TRUE(ReadTree(package_).empty()) << "nothing was unpacked";
        EXPECT_EQ(Settings(), kResetSettings);
        EXPECT_TRUE(Logged(c.logged)) << RunLog();
        EXPECT_TRUE(Logged("the package cannot be used: settings reset, the client started"));
        if (!c.trustFile) {
            ASSERT_TRUE(::CopyFileW(SignedFixture(L"trust\\good\\LuAutoUpdate.trust").c_str(),
                                    trust.c_str(), FALSE));
        }
    }
}

// The package is checked before the client is looked up: a refused one brings the failure box
// at once, never first the question to close the running program.
TEST_F(InstallTest, InteractiveRefusalShowsTheFailureBoxThenStartsTheClient) {
    for (const bool clientRuns : {false, true}) {
        SCOPED_TRACE(clientRuns ? "client running" : "client not running");
        ::DeleteFileW((package_ + L".zip").c_str());
        PlacePackage(clientRuns ? L"data-byte.zip" : L"unknown-key.zip");
        WriteFileBytes(luau_test::TempDir() + L"LuAutoUpdate\\Upgrade.ini", kDownloadedSettings);
        ChildProcess client;
        if (clientRuns) client = StartClient();
        const auto before = Installation();
        const ClientMark mark = MarkClientStarts();
        const std::size_t logStart = RunLog().size();
        ChildProcess updater = StartUpdater(L"/INSTALL_TYPE=1");
        const HWND box = WaitForBox(updater);
        ASSERT_NE(box, nullptr);
        const std::string run = RunLog().substr(logStart);
        EXPECT_NE(run.find("package signature refused: "), std::string::npos) << run;
        EXPECT_EQ(run.find("the client still runs"), std::string::npos) << run;
        EXPECT_EQ(run.find("the client is not running"), std::string::npos) << run;
        EXPECT_EQ(ClientStartsSince(mark), 0) << "the client is started after the box";
        AnswerFirst(box);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 3u) << "refused";
        EXPECT_EQ(ClientStartsSince(mark), 1);
        StopClients();
        EXPECT_TRUE(Installation() == before);
        EXPECT_EQ(Settings(), kResetSettings);
    }
}

// A package folder that this run did not make (an earlier run's, or anyone's) is not trusted:
// it is removed without following the links planted in it (or, where a link cannot be removed
// as a link, as under Wine, moved aside), and made anew.
TEST_F(InstallTest, APackageFolderLeftBeforeIsReplacedWithoutFollowingItsLinks) {
    PlacePackage(L"good.zip");
    ASSERT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L".zip").c_str(), 0));
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    WriteFileBytes(outside + L"\\keep.txt", "keep");
    WriteFileBytes(outside + L"\\Velquist-Dureza\\version.txt", "planted");
    WriteFileBytes(package_ + L"\\Velquist-Dureza\\engine.dll", "planted engine");
    luau_test::PlantUnixLink(outside, package_ + L"\\linked-folder");
    luau_test::PlantUnixLink(outside + L"\\keep.txt",
                             package_ + L"\\Velquist-Dureza\\linked-file.txt");

    EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 0u);
    ExpectVersion2Installed();
    EXPECT_FALSE(PathExists(app_ + L"\\linked-file.txt"));
    EXPECT_EQ(ReadFileBytes(outside + L"\\keep.txt"), "keep");
    EXPECT_EQ(ReadFileBytes(outside + L"\\Velquist-Dureza\\version.txt"), "planted");
    EXPECT_FALSE(PathExists(package_)) << "the new one is removed after the install";
    EXPECT_TRUE(Logged("removed the package folder an earlier run left: ") ||
                Logged("moved aside what is left of a package folder an earlier run left: "))
        << RunLog();
}

// Every target must fit in a path buffer (with the name of its staged copy): a package that
// would need a longer one is refused before anything is replaced, never cut to fit.
TEST_F(InstallTest, APackageWhoseTargetsWouldNotFitInAPathBufferIsRefused) {
    // The longest file of the package is Velquist-Dureza\LuAutoUpdate\skin.xml (38 characters
    // with its backslash), its staged copy 9 more: an installation root of 214 characters
    // leaves the updater's own path (246) within a buffer, not that copy's (261).
    std::wstring deep = luau_test::ScratchDir() + L"Deep";
    while (deep.size() < 160) deep += L"\\" + std::wstring(40, L'd');
    deep += L"\\" + std::wstring(214 - deep.size() - 1, L'e');
    root_ = deep;
    app_ = root_ + L"\\Velquist-Dureza";
    LayOutVersion1();
    PlacePackage(L"good.zip");
    const auto before = Installation();
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 3u) << "refused, as its manifest's paths would not fit";
    EXPECT_TRUE(Logged("would not fit in a path buffer")) << RunLog();
    EXPECT_EQ(ClientStartsSince(mark), 1);
    StopClients();
    EXPECT_TRUE(Installation() == before);
}

// What the download phase records beside a complete setup program, and what the install
// leaves.
constexpr char kSetupRecorded[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=1\r\nINSTALL_TYPE=0\r\n";
constexpr char kSetupReset[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=0\r\nDOWNLOAD_MODE=1\r\nINSTALL_TYPE=0\r\n";
// A download that the record spares: were it tried, it would fail (nothing listens there) and
// the run would end before the install.
constexpr wchar_t kRecordedSetupRun[] =
    L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=1 /UPGRADE_URL=http://127.0.0.1:1/setup.exe";

class SetupInstallTest : public InstallTest {
  protected:
    // Where the setup program is started from: a copy in the package folder of this run.
    std::wstring StartedCopy() const { return package_ + L"\\LuAutoUpdate_2.0.0.0.exe"; }
    bool Ran() const {
        return PathExists(StartedCopy() + L".ran") || PathExists(package_ + L".exe.ran");
    }
    // Lays out what the settings and the work directory hold before a run: the record of a
    // complete setup program of 2.0.0.0, and the fixture `program` under the package's name.
    void Place(const wchar_t* program) {
        ::DeleteFileW((package_ + L".exe").c_str());
        ::DeleteFileW((package_ + L".exe.ran").c_str());
        luau_test::RemoveFolder(package_);
        ::DeleteFileW(GetRunLogPath().c_str());  // each case reads only its own lines
        luau_test::PlaceDownloadedPackage(SignedFixture(std::wstring(L"setup\\") + program),
                                          kVersion);
        WriteFileBytes(luau_test::TempDir() + L"LuAutoUpdate\\Upgrade.ini", kSetupRecorded);
    }
    // A refused install, once the updater has ended: the settings reset, the client started, no
    // setup program run.
    void ExpectRefused(const ClientMark& mark) {
        EXPECT_EQ(Settings(), kSetupReset);
        EXPECT_EQ(ClientStartsSince(mark), 1) << "the client is started instead";
        EXPECT_FALSE(Logged("setup program started: ")) << RunLog();
        EXPECT_FALSE(Ran()) << "no setup program was started";
        EXPECT_TRUE(Logged("the package cannot be used: settings reset, the client started"));
        StopClients();
    }
};

// The record spares the download, nothing more: a setup program is started only when its signer
// is trusted and its version record names this product and exactly this VERSION (as its
// product or its file version), and then from a copy in a package folder of this run, the copy
// checked again. An old program of the publisher, correctly signed, that a program of the user
// put under the recorded name is refused; so is one of another product or without a record.
// One refused takes the failure path: settings reset, the client started.
TEST_F(SetupInstallTest, ARecordedSetupProgramStartsOnlyWhenSignedForThisProductAndVersion) {
    const struct {
        const wchar_t* program;
        bool runs;
        const char* logged;
    } cases[] = {
        {L"signed.exe", true, "setup program copy signature verified: "},
        {L"product-version.exe", true, "setup program copy signature verified: "},
        {L"file-version.exe", true, "setup program copy signature verified: "},
        {L"old-version.exe", false,
         "refused: signed for another version (ProductVersion 1.0.0.0, FileVersion 1.0.0.0)"},
        {L"other-product.exe", false, "refused: signed for another product (Velquist-Other)"},
        {L"no-version.exe", false, "refused: the setup program carries no version record"},
        {L"unsigned.exe", false, "refused: the setup program's signature is missing or invalid"},
        {L"other-signer.exe", false, "refused: a signer the trust file does not name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.program));
        Place(c.program);
        const ClientMark mark = MarkClientStarts();
        EXPECT_EQ(Run(kRecordedSetupRun), c.runs ? 0u : 3u) << "installed, or refused";
        EXPECT_TRUE(Logged("lies complete in the work directory: no download")) << RunLog();
        EXPECT_TRUE(PathExists(package_ + L".exe"));
        EXPECT_TRUE(Logged(c.logged)) << RunLog();
        if (c.runs) {
            EXPECT_EQ(Settings(), kSetupReset);
            EXPECT_TRUE(WaitUntil([&] { return PathExists(StartedCopy() + L".ran"); }, kRunLimitMs))
                << "started from the package folder\n"
                << RunLog();
            EXPECT_EQ(ReadFileBytes(StartedCopy()), ReadFileBytes(package_ + L".exe"));
            EXPECT_EQ(ClientStartsSince(mark), 0) << "the setup program restarts what it needs";
        } else {
            ExpectRefused(mark);
        }
    }
}

// The new setup program cannot take the package's name because a program of the user holds
// another one there open: the install ends refused, and the one held is never started.
TEST_F(SetupInstallTest, ASetupProgramThatCannotTakeThePackagesNameIsNotReplacedByTheOneThere) {
    Place(L"signed.exe");
    ASSERT_TRUE(::CopyFileW(SignedFixture(L"setup\\old-version.exe").c_str(),
                            (package_ + L".exe").c_str(), FALSE));
    UniqueFile held(::CreateFileW((package_ + L".exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2 /DOWNLOAD_MODE=1"), 6u) << "failed";
    held.reset();
    EXPECT_TRUE(Logged("cannot rename the package to ")) << RunLog();
    ExpectRefused(mark);
}

// The package folder's name taken by a link that can be neither removed as a link nor moved
// aside (as under Wine): with no folder of its own to start it from, the setup program is not
// started at all, and nothing is written through the link.
TEST_F(SetupInstallTest, ASetupProgramWithoutAPackageFolderOfItsOwnIsNotStarted) {
    Place(L"signed.exe");
    ASSERT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L".exe").c_str(), 0));
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    WriteFileBytes(outside + L"\\keep.txt", "keep");
    luau_test::PlantUnixLink(outside, package_);
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2 /DOWNLOAD_MODE=1"), 6u) << "failed";
    EXPECT_TRUE(Logged("setup program signature verified: ")) << RunLog();
    EXPECT_TRUE(Logged("can be neither removed nor moved aside")) << RunLog();
    ExpectRefused(mark);
    EXPECT_TRUE(ReadTree(outside) == (std::map<std::wstring, std::string>{{L"keep.txt", "keep"}}));
}

// A DLL that a program of the user puts beside the setup program in the work directory, under
// a name the setup program loads, is not loaded into it: the program runs from the package
// folder, where nothing lies beside it.
TEST_F(SetupInstallTest, ADllPlantedBesideTheSetupProgramIsNotLoadedIntoIt) {
    Place(L"signed.exe");
    const std::wstring planted = luau_test::TempDir() + L"LuAutoUpdate\\SetupHelper.dll";
    ASSERT_TRUE(
        ::CopyFileW(SignedFixture(L"setup\\SetupHelper.dll").c_str(), planted.c_str(), FALSE));
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2 /DOWNLOAD_MODE=1"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return Ran(); }, kRunLimitMs)) << RunLog();
    EXPECT_TRUE(PathExists(StartedCopy() + L".ran")) << "started from the package folder";
    EXPECT_FALSE(PathExists(planted + L".loaded")) << "the planted DLL was loaded";
}

// INSTALL_TYPE 3 offers a restart: Yes while the client runs asks it to restart itself (message
// 0x0E00 to its marked windows); No only records the offer.
TEST_F(InstallTest, RestartOfferAsksARunningClientToRestartOnYes) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        ChildProcess client = StartClient();
        const HWND clientWindow =
            luau_test::WaitForProcessWindow(client, nullptr, kRunLimitMs, kClientRunningName);
        ASSERT_NE(clientWindow, nullptr);
        const ClientMark mark = MarkClientStarts();
        ChildProcess updater = StartUpdater(L"/INSTALL_TYPE=3");
        const HWND box = WaitForBox(updater);
        ASSERT_NE(box, nullptr);
        if (yes) {
            AnswerFirst(box);
        } else {
            AnswerSecond(box);
        }
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(Settings(),
                  "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n"
                  "INSTALL_TYPE=1\r\n");
        if (!yes) {
            // Posted after the updater's end, the close comes after any request it posted: once
            // the client has ended, it has handled them all.
            ::PostMessageW(clientWindow, WM_CLOSE, 0, 0);
        }
        EXPECT_TRUE(client.Wait(kRunLimitMs).has_value()) << "a restarted client ends itself";
        if (yes) {
            EXPECT_EQ(Count(ClientLog(), "restart-request " + std::to_string(client.id())), 1);
            EXPECT_EQ(ClientStartsSince(mark), 1) << "the client started itself anew";
            EXPECT_TRUE(Logged("asking the running client to restart"));
        } else {
            EXPECT_EQ(Count(ClientLog(), "restart-request "), 0);
            EXPECT_EQ(ClientStartsSince(mark), 0);
        }
        StopClients();
    }
}

TEST_F(InstallTest, AnUnknownPackageKindDoesNothing) {
    PlacePackage(L"good.zip");
    const auto before = Installation();
    EXPECT_EQ(Run(L"/INSTALL_TYPE=2 /DOWNLOAD_MODE=2"), 0u);
    EXPECT_TRUE(Installation() == before);
    EXPECT_EQ(Settings(), kDownloadedSettings);
    EXPECT_EQ(ReadFileBytes(package_), ReadFileBytes(SignedFixture(L"packages\\good.zip")));
    EXPECT_TRUE(Logged("DOWNLOAD_MODE 2: no package of that kind, nothing done"));
}

}  // namespace
