// The run log on real files, written by this process and by the log writer program, which
// opens it as the updater and the assistant do.

#include "common/run_log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace {

using luau_test::ChildProcess;
using luau_test::Narrow;
using luau_test::ReadFileBytes;
using luau_test::ReadLines;
using luau_test::WaitUntil;
using luau_test::WriteFileBytes;

constexpr DWORD kRunLimitMs = 60000;
constexpr std::size_t kOneMiB = 1 << 20;

// "2025-03-14 09:26:53.412 [4711] program: event"
const std::regex kLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(\d+)\] ([a-z]+): (.*))");

std::wstring LogPath() { return GetRunLogPath(); }
std::wstring OldLogPath() { return GetOldRunLogPath(); }

// The events of the log's lines, in order; a line of any other form fails the test.
std::vector<std::string> Events(const std::wstring& path) {
    std::vector<std::string> events;
    for (const std::string& line : ReadLines(path)) {
        std::smatch parts;
        EXPECT_TRUE(std::regex_match(line, parts, kLine)) << line;
        events.push_back(parts[4]);
    }
    return events;
}

ChildProcess StartWriter(const std::wstring& arguments) {
    return ChildProcess::Start(luau_test::BinDir() + L"luau_log_writer.exe", arguments);
}

// Runs the writer to its end: 0 when it had a log, 1 when its run went on without one.
DWORD RunWriter(const std::wstring& tag) {
    ChildProcess writer = StartWriter(L"/PROGRAM=updater /TAG=" + tag + L" /LINES=1");
    const std::optional<DWORD> code = writer.Wait(kRunLimitMs);
    EXPECT_TRUE(code.has_value());
    return code.value_or(99);
}

// Points this process and the programs it starts at a temporary folder of their own, so that
// each case of a table starts without a log.
void UseFreshTempFolder(const std::string& name) {
    const std::wstring folder = luau_test::ScratchDir() + luau_test::Widen(name);
    luau_test::MakeFolders(folder);
    ::SetEnvironmentVariableW(L"TMP", folder.c_str());
    ::SetEnvironmentVariableW(L"TEMP", folder.c_str());
}

// A log of exactly `size` bytes, in lines of the log's own form.
std::string FilledLog(std::size_t size) {
    const std::string line = "2025-01-01 00:00:00.000 [1] updater: filler\r\n";
    std::string text;
    while (text.size() + line.size() <= size) text += line;
    text.append(size - text.size(), '.');
    return text;
}

TEST(RunLogTest, LinesCarryTimeProcessProgramAndUtf8Text) {
    OpenRunLog(L"updater");
    ASSERT_TRUE(IsRunLogOpen());
    ::SetLastError(1234);
    LogEvent(L"hello Gr\u00f6\u00dfe \u65e5\u672c");
    LogFailure(L"open a.dll", ERROR_ACCESS_DENIED);
    EXPECT_EQ(::GetLastError(), 1234u) << "logging keeps the caller's last error";

    const std::vector<std::string> lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, kLine)) << lines[0];
    EXPECT_EQ(parts[2], std::to_string(::GetCurrentProcessId()));
    EXPECT_EQ(parts[3], "updater");
    EXPECT_EQ(parts[4],
              "hello Gr\xc3\xb6\xc3\x9f"
              "e \xe6\x97\xa5\xe6\x9c\xac");

    const std::string message = Narrow(SystemMessage(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(std::regex_match(lines[1], parts, kLine)) << lines[1];
    EXPECT_EQ(parts[4], "open a.dll: error 5 (" + message + ")");
    EXPECT_EQ(ReadFileBytes(LogPath())->substr(ReadFileBytes(LogPath())->size() - 2), "\r\n");
}

TEST(RunLogTest, TwoProcessesAppendingAtOnceLoseAndTearNoLine) {
    constexpr int kLines = 4000;
    // A reader such as a tail program holds the log open meanwhile.
    WriteFileBytes(LogPath(), "");
    UniqueFile reader(::CreateFileW(LogPath().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);

    const std::wstring go = L"luau-log-go-" + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle start(::CreateEventW(nullptr, TRUE, FALSE, go.c_str()));
    ASSERT_TRUE(start);
    const std::wstring lines = L" /LINES=" + std::to_wstring(kLines) + L" /GO=" + go;
    ChildProcess updater = StartWriter(L"/PROGRAM=updater /TAG=U" + lines);
    ChildProcess assistant = StartWriter(L"/PROGRAM=assistant /TAG=A" + lines);
    // Both have the log open before either writes its lines.
    ASSERT_TRUE(WaitUntil([] { return ReadLines(LogPath()).size() == 2; }, kRunLimitMs));
    ::SetEvent(start.get());
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);

    // Every line whole, each writer's lines all there and in its own order.
    std::map<std::string, int> next = {{"updater U", 1}, {"assistant A", 1}};
    std::map<std::string, std::string> pid = {{"updater U", std::to_string(updater.id())},
                                              {"assistant A", std::to_string(assistant.id())}};
    int count = 0;
    for (const std::string& line : ReadLines(LogPath())) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, kLine)) << "torn: " << line;
        const std::string event = parts[4];
        const std::string writer = std::string(parts[3]) + " " + event.substr(0, 1);
        ASSERT_TRUE(next.count(writer)) << line;
        EXPECT_EQ(parts[2], pid[writer]) << line;
        if (event.substr(2) == "ready") continue;
        EXPECT_EQ(event.substr(2), std::to_string(next[writer]++)) << line;
        ++count;
    }
    EXPECT_EQ(count, 2 * kLines);
    EXPECT_EQ(next["updater U"], kLines + 1);
    EXPECT_EQ(next["assistant A"], kLines + 1);
}

struct RotationCase {
    const char* name;
    std::size_t size;
    bool holdOldLog;  // someone has the old log open: it cannot be replaced
    bool rotated;
};

TEST(RunLogTest, LogPastOneMiBBecomesTheOldLogAtTheStartOfARun) {
    const RotationCase cases[] = {
        {"exactly 1 MiB stays", kOneMiB, false, false},
        {"one byte more is rotated", kOneMiB + 1, false, true},
        {"an old log in use keeps the full one", kOneMiB + 1, true, false},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseFreshTempFolder(c.name);
        const std::string full = FilledLog(c.size);
        WriteFileBytes(LogPath(), full);
        WriteFileBytes(OldLogPath(), "older\r\n");
        UniqueFile held;
        if (c.holdOldLog) {
            held.reset(::CreateFileW(OldLogPath().c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(held);
        }

        EXPECT_EQ(RunWriter(L"new"), 0u);
        held.reset();

        const std::string log = ReadFileBytes(LogPath()).value_or("");
        if (c.rotated) {
            EXPECT_TRUE(ReadFileBytes(OldLogPath()) == full) << "the old log is not the full one";
            EXPECT_EQ(Events(LogPath()), (std::vector<std::string>{"new ready", "new 1"}));
        } else {
            EXPECT_EQ(ReadFileBytes(OldLogPath()), "older\r\n");
            ASSERT_GT(log.size(), full.size());
            EXPECT_TRUE(log.substr(0, full.size()) == full) << "the full log lost its lines";
            EXPECT_NE(log.find("new 1\r\n", full.size()), std::string::npos);
        }
        if (c.holdOldLog) {
            EXPECT_NE(log.find("could not become LuAutoUpdate.old.log: error", full.size()),
                      std::string::npos);
        }
    }
}

enum class Plant { kFileLink, kDanglingLink, kFolderLink, kHardLink, kOldLogFileLink };

struct LinkCase {
    const char* name;
    Plant plant;
    bool logged;  // the run has a log (only when the link is under the old log's name)
};

TEST(RunLogTest, LinkUnderEitherNameIsNotFollowed) {
    const LinkCase cases[] = {
        {"log name links to a file", Plant::kFileLink, false},
        {"log name links to a missing file", Plant::kDanglingLink, false},
        {"log name links to a folder", Plant::kFolderLink, false},
        {"log name is a second name of a file", Plant::kHardLink, false},
        {"old log name links to a file", Plant::kOldLogFileLink, true},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseFreshTempFolder(std::string(c.name) + "\\tmp");
        const std::wstring outside = luau_test::ScratchDir() + luau_test::Widen(c.name);
        // Big enough to be rotated, were it taken for the log.
        const std::string victim = FilledLog(kOneMiB + 100);
        const std::wstring victimPath = outside + L"\\victim.txt";
        WriteFileBytes(victimPath, victim);
        const std::wstring missing = outside + L"\\missing.txt";

        switch (c.plant) {
            case Plant::kFileLink:
                luau_test::PlantUnixLink(victimPath, LogPath());
                break;
            case Plant::kDanglingLink:
                // Planted while its target exists (Wine shows a link to nothing as no name).
                WriteFileBytes(missing, "");
                luau_test::PlantUnixLink(missing, LogPath());
                ASSERT_TRUE(::DeleteFileW(missing.c_str()));
                break;
            case Plant::kFolderLink:
                luau_test::PlantUnixLink(outside, LogPath());
                break;
            case Plant::kHardLink:
                luau_test::PlantUnixHardLink(victimPath, LogPath());
                break;
            case Plant::kOldLogFileLink:
                WriteFileBytes(LogPath(), FilledLog(kOneMiB + 1));
                luau_test::PlantUnixLink(victimPath, OldLogPath());
                break;
        }

        EXPECT_EQ(RunWriter(L"run"), c.logged ? 0u : 1u);

        // Compared as a whole, not printed: a megabyte of text tells nothing.
        EXPECT_TRUE(ReadFileBytes(victimPath) == victim) << "the outside file is changed or gone";
        EXPECT_FALSE(luau_test::PathExists(missing)) << "nothing is created through a link";
        EXPECT_FALSE(luau_test::PathExists(outside + L"\\LuAutoUpdate.old.log"));
        EXPECT_FALSE(luau_test::PathExists(outside + L"\\LuAutoUpdate.log"));
        if (c.logged) {
            EXPECT_EQ(Events(LogPath()), (std::vector<std::string>{"run ready", "run 1"}));
        }
    }
}

}  // namespace
