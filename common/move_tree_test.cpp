#include "common/move_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace {

using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::WriteFileBytes;

struct RecordingEvents : MoveTreeEvents {
    void OnEntryMoved() override { ++entries; }
    void OnCopyFailed(const std::wstring& source) override { failures.push_back(source); }
    int entries = 0;
    std::vector<std::wstring> failures;
};

class MoveTreeTest : public testing::Test {
  protected:
    void SetUp() override {
        src_ = luau_test::ScratchDir() + L"tmp\\package";
        dst_ = luau_test::ScratchDir() + L"root";
        WriteFileBytes(src_ + L"\\top.txt", "new top");
        WriteFileBytes(src_ + L"\\App\\app.dll", "new app");
        WriteFileBytes(src_ + L"\\App\\new.dat", "added");
        WriteFileBytes(src_ + L"\\Unmatched\\lost.txt", "no counterpart");
        WriteFileBytes(dst_ + L"\\top.txt", "old top");
        WriteFileBytes(dst_ + L"\\App\\app.dll", "old app");
    }

    std::wstring src_;
    std::wstring dst_;
};

TEST_F(MoveTreeTest, MovesFilesOntoTheirPlacesAndLeavesUnmatchedFolders) {
    RecordingEvents events;
    MoveTree(src_, dst_, false, &events);

    EXPECT_EQ(ReadFileBytes(dst_ + L"\\top.txt"), "new top");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\app.dll"), "new app");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\new.dat"), "added");
    EXPECT_FALSE(PathExists(src_ + L"\\top.txt"));
    EXPECT_FALSE(PathExists(src_ + L"\\App\\app.dll"));
    // A folder without a counterpart is not installed; it stays in the package.
    EXPECT_EQ(ReadFileBytes(src_ + L"\\Unmatched\\lost.txt"), "no counterpart");
    EXPECT_FALSE(PathExists(dst_ + L"\\Unmatched"));
    EXPECT_EQ(events.entries, 5);  // top.txt, App, its two files, Unmatched
    EXPECT_TRUE(events.failures.empty());
}

TEST_F(MoveTreeTest, FileThatCannotBeReplacedStaysInThePackage) {
    // Held without sharing, as a running program holds its files.
    UniqueFile held(::CreateFileW((dst_ + L"\\App\\app.dll").c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    RecordingEvents events;
    MoveTree(src_, dst_, false, &events);
    held.reset();

    EXPECT_EQ(events.failures, std::vector<std::wstring>{src_ + L"\\App\\app.dll"});
    EXPECT_EQ(ReadFileBytes(src_ + L"\\App\\app.dll"), "new app");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\app.dll"), "old app");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\new.dat"), "added");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\top.txt"), "new top");
}

// Enough files for the move to copy them on several threads. Every event still comes from the
// calling thread; folders the destination lacks are made before their files; the one file in
// use is left behind and only it.
TEST_F(MoveTreeTest, ManyFilesMoveOnThreadsAndAFileInUseAmongThemStaysInThePackage) {
    struct ThreadEvents : RecordingEvents {
        void OnEntryMoved() override {
            foreign += std::this_thread::get_id() != caller;
            RecordingEvents::OnEntryMoved();
        }
        void OnFileMoved(const std::wstring&, const std::wstring&) override {
            foreign += std::this_thread::get_id() != caller;
            ++moved;
        }
        bool MayCreateFolder(const std::wstring&) override { return true; }
        std::thread::id caller = std::this_thread::get_id();
        int foreign = 0;
        int moved = 0;
    };
    constexpr int kFolders = 4;
    constexpr int kPerFolder = 50;
    static_assert(kFolders * kPerFolder >= kParallelMoveFiles * 2);
    const auto name = [](int folder, int index) {
        return L"\\Many\\f" + std::to_wstring(folder) + L"\\n" + std::to_wstring(index) + L".bin";
    };
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int index = 0; index < kPerFolder; ++index) {
            WriteFileBytes(src_ + name(folder, index),
                           "new " + std::to_string(folder * 100 + index));
        }
    }
    // The destination has the first folder only, with the file in use.
    WriteFileBytes(dst_ + name(0, 17), "old");
    UniqueFile held(::CreateFileW((dst_ + name(0, 17)).c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    ThreadEvents events;
    MoveTree(src_, dst_, false, &events);
    held.reset();

    EXPECT_EQ(events.failures, std::vector<std::wstring>{src_ + name(0, 17)});
    EXPECT_EQ(ReadFileBytes(dst_ + name(0, 17)), "old");
    EXPECT_EQ(ReadFileBytes(src_ + name(0, 17)), "new 17");
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int index = 0; index < kPerFolder; ++index) {
            if (folder == 0 && index == 17) continue;
            EXPECT_EQ(ReadFileBytes(dst_ + name(folder, index)),
                      "new " + std::to_string(folder * 100 + index));
            EXPECT_FALSE(PathExists(src_ + name(folder, index)));
        }
    }
    EXPECT_EQ(events.moved, kFolders * kPerFolder - 1 + 4);  // and the fixture's four
    // Every file, the fixture's folders (App, Unmatched, Many) and Many's.
    EXPECT_EQ(events.entries, kFolders * kPerFolder + 4 + 3 + kFolders);
    EXPECT_EQ(events.foreign, 0);
}

TEST_F(MoveTreeTest, FailIfExistsKeepsInstalledFiles) {
    RecordingEvents events;
    MoveTree(src_, dst_, true, &events);
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\top.txt"), "old top");
    EXPECT_EQ(ReadFileBytes(src_ + L"\\top.txt"), "new top");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\new.dat"), "added");
    EXPECT_EQ(events.failures.size(), 2u);
}

TEST_F(MoveTreeTest, NothingHappensWithoutBothFolders) {
    RecordingEvents events;
    MoveTree(src_ + L"-missing", dst_, false, &events);
    MoveTree(src_, dst_ + L"-missing", false, &events);
    MoveTree(src_ + L"\\top.txt", dst_, false, &events);  // a file is no folder
    EXPECT_EQ(events.entries, 0);
    EXPECT_EQ(ReadFileBytes(src_ + L"\\top.txt"), "new top");
    EXPECT_FALSE(PathExists(dst_ + L"-missing"));
}

// The manifest, a patch and a file still being unpacked are the updater's own: never
// installed, in any letter case, while the files beside them are.
TEST_F(MoveTreeTest, TheUpdatersOwnNamesStayInThePackage) {
    const std::vector<std::wstring> own = {
        L"\\LuAutoUpdate.luau-manifest", L"\\App\\app.dll.luau-patch", L"\\App\\new.dat.LUAU-PATCH",
        L"\\App\\half.dll.luau-part"};
    for (const std::wstring& name : own) WriteFileBytes(src_ + name, "the updater's");
    RecordingEvents events;
    MoveTree(src_, dst_, false, &events);
    for (const std::wstring& name : own) {
        EXPECT_EQ(ReadFileBytes(src_ + name), "the updater's") << name;
        EXPECT_FALSE(PathExists(dst_ + name)) << name;
    }
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\app.dll"), "new app");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\App\\new.dat"), "added");
    EXPECT_EQ(events.entries, 5);
    EXPECT_TRUE(events.failures.empty());
}

TEST_F(MoveTreeTest, LinksInThePackageAreNeverFollowed) {
    // Someone with access to the temporary folder points package entries at files elsewhere.
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    WriteFileBytes(outside + L"\\secret.txt", "not for the installation");
    WriteFileBytes(dst_ + L"\\Data\\keep.txt", "installed");
    luau_test::PlantUnixLink(outside, src_ + L"\\Data");
    luau_test::PlantUnixLink(outside + L"\\secret.txt", src_ + L"\\linked.txt");

    RecordingEvents events;
    MoveTree(src_, dst_, false, &events);

    EXPECT_FALSE(PathExists(dst_ + L"\\Data\\secret.txt"));
    EXPECT_FALSE(PathExists(dst_ + L"\\linked.txt"));
    EXPECT_EQ(ReadFileBytes(outside + L"\\secret.txt"), "not for the installation");
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\top.txt"), "new top");  // the rest still moves

    // A package folder that is itself a link is not worked on at all.
    const std::wstring linkedPackage = luau_test::ScratchDir() + L"tmp\\linked-package";
    luau_test::PlantUnixLink(outside, linkedPackage);
    WriteFileBytes(dst_ + L"\\secret.txt", "installed secret");
    MoveTree(linkedPackage, dst_, false, &events);
    EXPECT_EQ(ReadFileBytes(dst_ + L"\\secret.txt"), "installed secret");
    EXPECT_EQ(ReadFileBytes(outside + L"\\secret.txt"), "not for the installation");
}

// A file larger than one chunk is checked on a thread beside the copy. The check still sees
// exactly the bytes written, in order; a file it refuses, or whose check fails on that thread,
// replaces nothing, leaves no staged copy, and stays in the package as a copy failure.
TEST_F(MoveTreeTest, LargeFileIsCheckedBesideItsCopyAndOnlyAnAcceptedOneTakesItsPlace) {
    enum class Verdict { kAccept, kRefuse, kThrow };
    struct Seen {
        Verdict verdict = Verdict::kAccept;
        std::string bytes;
        int adds = 0;
        int foreignAdds = 0;
        bool accepted = false;
        std::thread::id caller = std::this_thread::get_id();
    };
    struct Check : FileBytesCheck {
        explicit Check(Seen& seen) : seen(seen) {}
        void Add(std::span<const char> bytes) override {
            seen.foreignAdds += std::this_thread::get_id() != seen.caller;
            if (++seen.adds == 2 && seen.verdict == Verdict::kThrow) {
                throw std::runtime_error("check failed");
            }
            seen.bytes.append(bytes.data(), bytes.size());
        }
        bool Accept(const std::wstring&, std::uint64_t) override {
            seen.accepted = true;
            return seen.verdict == Verdict::kAccept;
        }
        Seen& seen;
    };
    struct CheckingEvents : RecordingEvents {
        explicit CheckingEvents(Seen& seen) : seen(seen) {}
        std::unique_ptr<FileBytesCheck> CheckFile() const override {
            return std::make_unique<Check>(seen);
        }
        Seen& seen;
    };
    // Three chunks and a piece, so that both buffers are used again.
    std::string large(3 * (1 << 20) + 123, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4099);
    // A package of that one file, so that every check is of its bytes.
    const std::wstring package = luau_test::ScratchDir() + L"tmp\\large";
    const std::wstring source = package + L"\\App\\big.bin";
    const std::wstring target = dst_ + L"\\App\\big.bin";
    for (const Verdict verdict : {Verdict::kAccept, Verdict::kRefuse, Verdict::kThrow}) {
        SCOPED_TRACE(static_cast<int>(verdict));
        WriteFileBytes(source, large);
        WriteFileBytes(target, "old big");
        Seen seen;
        seen.verdict = verdict;
        CheckingEvents events(seen);
        MoveTree(package, dst_, false, &events);

        EXPECT_EQ(seen.foreignAdds, seen.adds);
        EXPECT_FALSE(PathExists(target + kStagedSuffix));
        if (verdict == Verdict::kAccept) {
            EXPECT_TRUE(seen.bytes == large);
            EXPECT_TRUE(ReadFileBytes(target) == large);
            EXPECT_FALSE(PathExists(source));
            EXPECT_TRUE(events.failures.empty());
            continue;
        }
        EXPECT_EQ(seen.accepted, verdict == Verdict::kRefuse);
        if (verdict == Verdict::kRefuse) {
            EXPECT_TRUE(seen.bytes == large);
        }
        EXPECT_EQ(ReadFileBytes(target), "old big");
        EXPECT_TRUE(ReadFileBytes(source) == large);
        EXPECT_EQ(events.failures, std::vector<std::wstring>{source});
    }
}

}  // namespace
