/*
 * Runs ArchiveReader over zip archives built in memory and checks result codes, files written and
 * folders made. An archive travels as a byte string from BuildZip into a MemorySource, and what
 * the reader extracts lands in a MemoryPlatform, whose maps the tests then inspect. Single-reader
 * tests go through Opened, which also sets the base folder "/base". The threaded tests go through
 * Unpacking, where each reader has its own source and platform, and one Ledger shared by the
 * platforms collects what was created and committed. Damage is made either by overriding fields of
 * a ZipEntrySpec or by patching the finished bytes.
 */
#include "unzip/archive_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"

#include "unzip/memory_platform.h"
#include "unzip/zip_builder.h"

namespace unzip {
namespace {

using unzip_test::BuildZip;
using unzip_test::File;
using unzip_test::Folder;
using unzip_test::MemoryPlatform;
using unzip_test::VariedBytes;
using unzip_test::ZipEntrySpec;

class MemorySource final : public ArchiveSource {
  public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    // Gives a short count at the end and 0 past it: of 100 bytes, a read of 20 at offset 90 yields
    // 10. The offset test has to come first, because the unsigned subtraction below would wrap for
    // an offset beyond the end.
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        ++reads;
        if (offset >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::size_t>(size, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }
    // Counts calls, including those that return 0, so a test can bound how often the reader goes
    // to its source. It is a plain int, so a source must not be shared between threads.
    int reads = 0;

  private:
    std::string bytes_;
};

// Cuts each UTF-16 unit down to one char, which keeps ASCII only; good for comparing test names
// and for failure messages.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The reader is declared last so that it is destroyed first, while the source and platform it was
// opened on still exist. It stays null if the bytes are refused, so tests assert it before use.
struct Opened {
    explicit Opened(std::string bytes) : source(std::move(bytes)) {
        reader = ArchiveReader::Open(source, platform);
        if (reader) reader->SetBaseFolder(u"/base");
    }
    MemorySource source;
    MemoryPlatform platform;
    std::unique_ptr<ArchiveReader> reader;

    // Describes the entry first and extracts it under its own name. A code from GetEntry is
    // returned as is and ExtractEntry is then not called, so tests of ExtractEntry's own refusals
    // call the reader directly.
    std::uint32_t Extract(std::int32_t index) {
        EntryInfo entry;
        const std::uint32_t described = reader->GetEntry(index, entry);
        if (described != ARCHIVE_OK) return described;
        return reader->ExtractEntry(index, entry.name);
    }
    // Looks up the exact key, so the path must be in the form MemoryPlatform::Normal produces:
    // forward slashes, none doubled, same case. Returns nullptr if no such file was created.
    const MemoryPlatform::File* FileAt(const std::u16string& path) const {
        auto found = platform.files.find(path);
        return found == platform.files.end() ? nullptr : &found->second;
    }
};

TEST(ArchiveReader, CountsDescribesAndRefusesIndexesOutOfRange) {
    Opened empty(BuildZip({}));
    ASSERT_TRUE(empty.reader);
    EntryInfo entry;
    // Preset to a wrong value, so that the 0 expected below must have been written by GetEntry.
    entry.index = 99;
    // Index -1 asks about the archive as a whole: the entry count comes back in entry.index, with
    // name and attributes empty. It is valid for GetEntry only; ExtractEntry refuses it.
    EXPECT_EQ(empty.reader->GetEntry(-1, entry), ARCHIVE_OK);
    EXPECT_EQ(entry.index, 0);
    EXPECT_EQ(empty.reader->GetEntry(0, entry), ARCHIVE_ARGS);
    EXPECT_EQ(empty.reader->ExtractEntry(0, u"x"), ARCHIVE_ARGS);

    Opened two(BuildZip({File("a.txt", "alpha"), File("b.txt", std::string(5000, 'b'))}));
    ASSERT_TRUE(two.reader);
    EXPECT_EQ(two.reader->GetEntry(-1, entry), ARCHIVE_OK);
    EXPECT_EQ(entry.index, 2);
    EXPECT_TRUE(entry.name.empty());
    EXPECT_EQ(entry.attributes, 0u);
    EXPECT_EQ(two.reader->GetEntry(2, entry), ARCHIVE_ARGS);
    EXPECT_EQ(two.reader->GetEntry(-2, entry), ARCHIVE_ARGS);
    EXPECT_EQ(two.reader->ExtractEntry(-1, u"a.txt"), ARCHIVE_ARGS);
    // Any order: backwards restarts from the first entry.
    for (const std::int32_t index : {1, 0, 0, 1, 1}) {
        ASSERT_EQ(two.reader->GetEntry(index, entry), ARCHIVE_OK);
        EXPECT_EQ(entry.index, index);
        EXPECT_EQ(Narrow(entry.name), index == 0 ? "a.txt" : "b.txt");
    }
    // The loop ended on index 1, so entry still describes b.txt: 5000 equal bytes that must have
    // been deflated to fewer than 100.
    EXPECT_EQ(entry.uncompressedSize, 5000u);
    EXPECT_LT(entry.compressedSize, 100u);
    EXPECT_EQ(two.reader->ExtractEntry(1, u"b.txt"), ARCHIVE_OK);
    EXPECT_EQ(two.reader->ExtractEntry(0, u"a.txt"), ARCHIVE_OK);
    ASSERT_TRUE(two.FileAt(u"/base/a.txt"));
    EXPECT_EQ(two.FileAt(u"/base/a.txt")->data, "alpha");
    EXPECT_EQ(two.FileAt(u"/base/b.txt")->data, std::string(5000, 'b'));
}

// The inputs are an empty file, a bare end-record signature, 3000 bytes of filler, and a real
// archive cut at 40 bytes, which loses the end of its central directory. Open must answer each
// with a null reader.
TEST(ArchiveReader, RefusesWhatIsNoZipArchive) {
    for (const std::string& bytes : std::vector<std::string>{
             std::string(), std::string("PK\x05\x06", 4), std::string(3000, 'x'),
             BuildZip({File("a", "b")}).substr(0, 40)}) {
        MemorySource source(bytes);
        MemoryPlatform platform;
        EXPECT_FALSE(ArchiveReader::Open(source, platform)) << bytes.size();
    }
}

TEST(ArchiveReader, CopiesLargeEntriesByteForByteAndChecksTheirCrc) {
    std::string big;
    // Gives "0,7919,15838,..." and wraps at i = 13, where 102947 % 100003 is 2944. The text varies
    // throughout, so a chunk that is lost, repeated or swapped shows up in the comparison.
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
    // Besides, sizes around the chunk that a writer thread takes while the next is decoded: one
    // short of it, one past it, several.
    for (const std::string& data :
         {big, VariedBytes(kChunkSize - 1, 1), VariedBytes(kChunkSize + 1, 2),
          VariedBytes(3 * kChunkSize + 12345, 3)}) {
        // Method 0 stores the data as they are, so the same bytes also take the path without
        // inflating.
        ZipEntrySpec stored = File("stored.bin", data);
        stored.method = 0;
        // The data are intact and only the recorded CRC is wrong.
        ZipEntrySpec badCrc = File("bad.bin", data);
        badCrc.crc = 0x12345678;
        Opened opened(BuildZip({File("big.txt", data), stored, badCrc}));
        ASSERT_TRUE(opened.reader);
        EXPECT_EQ(opened.Extract(0), ARCHIVE_OK) << data.size();
        EXPECT_EQ(opened.Extract(1), ARCHIVE_OK) << data.size();
        EXPECT_EQ(opened.Extract(2), ARCHIVE_CORRUPT) << data.size();
        // Compared with == inside EXPECT_TRUE, so that a mismatch prints the size and not both
        // strings of several hundred kilobytes.
        EXPECT_TRUE(opened.FileAt(u"/base/big.txt")->data == data) << data.size();
        EXPECT_TRUE(opened.FileAt(u"/base/stored.bin")->data == data) << data.size();
    }
    // A bomb still ends as a failed write once the platform takes no more.
    MemorySource source(BuildZip({File("bomb.bin", std::string(40u << 20, '\0'))}));
    // The platform accepts 3 MiB in all while the entry unpacks to 40 MiB, so some write must
    // return false and the extraction must end with ARCHIVE_WRITE.
    MemoryPlatform small(3u << 20);
    auto reader = ArchiveReader::Open(source, small);
    ASSERT_TRUE(reader);
    reader->SetBaseFolder(u"/base");
    EXPECT_EQ(reader->ExtractEntry(0, u"bomb.bin"), ARCHIVE_WRITE);
}

TEST(ArchiveReader, MapsBrokenEntriesToTheirCodes) {
    const std::string data = "some data that is long enough to be deflated, some data";
    // `describe` is the code expected from GetEntry and `extract` the one from ExtractEntry. They
    // differ where the headers agree with each other and the trouble shows only on extraction.
    struct Case {
        const char* what;
        ZipEntrySpec spec;
        std::uint32_t describe;
        std::uint32_t extract;
    };
    std::vector<Case> cases;
    cases.push_back({"good", File("good.txt", data), ARCHIVE_OK, ARCHIVE_OK});
    {
        ZipEntrySpec spec = File("secret.txt", data);
        // Bit 0 of the zip flags marks an encrypted entry. It can still be listed, but extracting
        // it needs a password.
        spec.flags = 1;
        cases.push_back({"encrypted", spec, ARCHIVE_OK, ARCHIVE_PASSWORD});
    }
    for (const std::uint16_t method : {12, 14, 99}) {
        ZipEntrySpec spec = File("method.txt", data);
        // Methods other than stored and deflated are refused as soon as the entry is described.
        spec.method = method;
        cases.push_back({"method", spec, ARCHIVE_CORRUPT, ARCHIVE_CORRUPT});
    }
    {
        ZipEntrySpec spec = File("local-method.txt", data);
        // The central record still says deflated, so the two headers contradict each other.
        spec.localMethod = 0;
        cases.push_back({"local method differs", spec, ARCHIVE_CORRUPT, ARCHIVE_CORRUPT});
    }
    {
        ZipEntrySpec spec = File("local-crc.txt", data);
        spec.localCrc = 1;
        cases.push_back({"local crc differs", spec, ARCHIVE_CORRUPT, ARCHIVE_CORRUPT});
    }
    {
        ZipEntrySpec spec = File("descriptor.txt", data);
        spec.flags = 8;  // sizes and CRC follow the data: the local CRC is not compared
        spec.localCrc = 0;
        cases.push_back({"data descriptor", spec, ARCHIVE_OK, ARCHIVE_OK});
    }
    {
        ZipEntrySpec spec = File("signature.txt", data);
        // One off from the standard local header signature 0x04034b50, so no local header is found
        // where the central record points.
        spec.localSignature = 0x04034b51;
        cases.push_back({"local signature", spec, ARCHIVE_CORRUPT, ARCHIVE_CORRUPT});
    }
    {
        ZipEntrySpec spec = File("crc.txt", data);
        // Both headers carry the same wrong CRC, so comparing them finds nothing and the mismatch
        // appears only once the data have been decoded.
        spec.crc = 7;
        spec.localCrc = 7;
        cases.push_back({"crc mismatch", spec, ARCHIVE_OK, ARCHIVE_CORRUPT});
    }
    {
        ZipEntrySpec spec = File("garbage.txt", data);
        // The lowest three bits of the first byte are all set: a final block of type 3, which
        // deflate reserves. Decoding therefore fails at the very first block.
        spec.storedData = std::string(40, '\xff');  // no deflate stream
        cases.push_back({"not deflate data", spec, ARCHIVE_OK, ARCHIVE_INFLATE});
    }
    for (const Case& c : cases) {
        Opened opened(BuildZip({c.spec}));
        ASSERT_TRUE(opened.reader) << c.what;
        EntryInfo entry;
        EXPECT_EQ(opened.reader->GetEntry(0, entry), c.describe) << c.what;
        // Called directly and not through Opened::Extract, so that entries GetEntry has refused
        // are tried as well.
        EXPECT_EQ(opened.reader->ExtractEntry(0, Utf8ToUtf16(c.spec.name)), c.extract) << c.what;
        // These entries must be refused before a target is created. The others may leave a file in
        // the map, because a failure in the data comes after creation and
        // MemoryPlatform::CloseTarget removes nothing.
        if (c.extract == ARCHIVE_PASSWORD || c.describe != ARCHIVE_OK) {
            EXPECT_TRUE(opened.platform.files.empty()) << c.what;
        }
    }
}

// Rewrites bytes of a built archive, for damage the writer cannot express.
std::string Patched(std::string zip, std::size_t at, const std::string& bytes) {
    // Overwrites in place: as long as the patch ends within the archive, its length and the
    // offsets stored in it stay valid.
    zip.replace(at, bytes.size(), bytes);
    return zip;
}

TEST(ArchiveReader, FailsOnDataThatEndsEarlyOrDoesNotInflate) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::string zip = BuildZip({File("t.txt", text)});
    // The deflate data start after the 30-byte local header and the 5-byte name.
    {
        Opened opened(Patched(zip, 35, std::string(8, '\xff')));
        ASSERT_TRUE(opened.reader);
        EXPECT_EQ(opened.Extract(0), ARCHIVE_INFLATE);
    }
    {
        // Stored data whose sizes promise more than the compressed bytes hold.
        ZipEntrySpec spec = File("s.txt", text);
        // The text is 18890 bytes long, well below the 65536 that the patched headers claim.
        spec.method = 0;
        std::string stored = BuildZip({spec});
        const std::string bigger("\x00\x00\x01\x00", 4);  // 65536 > the stored size
        // The text holds only "line", digits and line breaks, so the first match is the central
        // record and not entry data.
        const std::size_t central = stored.find("PK\x01\x02");
        // Both records get the same size, so they still agree and the shortage is met while
        // extracting. It is reported as ARCHIVE_INFLATE although stored data are not inflated.
        stored = Patched(stored, central + 24, bigger);  // uncompressed size in the central record
        stored = Patched(stored, 22, bigger);            // and in the local header
        Opened opened(stored);
        ASSERT_TRUE(opened.reader);
        EXPECT_EQ(opened.Extract(0), ARCHIVE_INFLATE);
    }
    {
        // A local extra field longer than what is left of the file.
        std::string damaged = Patched(zip, 28, std::string("\xff\xff", 2));
        Opened opened(damaged);
        ASSERT_TRUE(opened.reader);
        EntryInfo entry;
        // The two bytes patched at offset 28 make the extra field 65535 bytes long, so describing
        // the entry already fails.
        EXPECT_EQ(opened.reader->GetEntry(0, entry), ARCHIVE_READ);
    }
}

TEST(ArchiveReader, RefusesUnsafeAndOverlongNames) {
    const std::string longName = std::string(200, 'n') + "/" + std::string(59, 'm');  // 260
    for (const std::string& name : std::vector<std::string>{
             "CON", "dir/nul.txt", "a/COM1/b", "lpt1", "f.txt:stream", "dir./f", "f ", "x/..",
             "aux .log", std::string(261, 'x'), std::string(600, 'y')}) {
        Opened opened(BuildZip({File(name, "x")}));
        ASSERT_TRUE(opened.reader);
        EntryInfo entry;
        EXPECT_EQ(opened.reader->GetEntry(0, entry), ARCHIVE_BAD_NAME) << name;
        // A harmless target name does not help: the name inside the archive is judged too, and
        // nothing may be created.
        EXPECT_EQ(opened.reader->ExtractEntry(0, u"safe.txt"), ARCHIVE_BAD_NAME) << name;
        EXPECT_TRUE(opened.platform.files.empty()) << name;
    }
    {
        // A name of 260 characters is a name, but it does not fit below any base folder.
        Opened opened(BuildZip({File(longName, "x")}));
        EntryInfo entry;
        EXPECT_EQ(opened.reader->GetEntry(0, entry), ARCHIVE_OK);
        EXPECT_EQ(entry.name.size(), 260u);
        // "/base/" and 260 characters make 266, over the limit for the joined path.
        EXPECT_EQ(opened.reader->ExtractEntry(0, entry.name), ARCHIVE_BAD_NAME);
        // Joined with the base folder "/base/" (6), 253 characters are the most that fit.
        EXPECT_EQ(opened.reader->ExtractEntry(0, std::u16string(254, u'k')), ARCHIVE_BAD_NAME);
        // 6 + 253 = 259 is accepted, while 6 + 254 = 260 was refused above.
        EXPECT_EQ(opened.reader->ExtractEntry(0, std::u16string(253, u'k')), ARCHIVE_OK);
        // Target names the caller gives are held to the same rules.
        EXPECT_EQ(opened.reader->ExtractEntry(0, u"x/CON.txt"), ARCHIVE_BAD_NAME);
        EXPECT_EQ(opened.reader->ExtractEntry(0, u"x.txt:s"), ARCHIVE_BAD_NAME);
        // Only "/base" exists, made by the one successful call. The refused "x/CON.txt" left no
        // folder "x" behind, so names are checked before folders are made.
        EXPECT_TRUE(opened.platform.folderOrder.size() == 1);
    }
    {
        Opened opened(BuildZip({File("f.txt", "x")}));
        EXPECT_EQ(opened.reader->SetBaseFolder(std::u16string(260, u'b')), ARCHIVE_BAD_NAME);
        // A refused base folder does not leave the earlier one in force: Opened had set "/base",
        // yet extraction now fails until a valid folder is set.
        EXPECT_EQ(opened.Extract(0), ARCHIVE_BAD_NAME);
        EXPECT_EQ(opened.reader->SetBaseFolder(u""), ARCHIVE_BAD_NAME);
        EXPECT_EQ(opened.Extract(0), ARCHIVE_BAD_NAME);
        EXPECT_TRUE(opened.platform.folders.empty());
        EXPECT_EQ(opened.reader->SetBaseFolder(std::u16string(u"/") + std::u16string(258, u'b')),
                  ARCHIVE_OK);
        // The 259 characters given became 260, because a separator is appended when the folder
        // does not end in one. The folder is accepted, but no entry name fits behind it.
        EXPECT_EQ(opened.reader->BaseFolder().size(), 260u);
        EXPECT_EQ(opened.Extract(0), ARCHIVE_BAD_NAME);
        EXPECT_EQ(opened.reader->SetBaseFolder(u"/out\\"), ARCHIVE_OK);
        // The name already ends in a backslash, so no second separator is added.
        EXPECT_EQ(Narrow(opened.reader->BaseFolder()), "/out\\");
        EXPECT_EQ(opened.Extract(0), ARCHIVE_OK);
        EXPECT_TRUE(opened.FileAt(u"/out/f.txt"));
    }
}

TEST(ArchiveReader, NeverWritesThroughALinkBelowTheBaseFolder) {
    const std::string zip = BuildZip({File("a/b/c.txt", "c"), File("top.txt", "t")});
    for (const std::u16string& link :
         std::vector<std::u16string>{u"/base", u"/base/a", u"/base/a/b", u"/base/a/b/c.txt"}) {
        Opened opened(zip);
        // The link is planted before extraction, at the base folder, at each folder below it, and
        // at the target itself. The first three are met in MakeFolder and the last in
        // CreateTarget, and the caller sees ARCHIVE_LINK for them all.
        opened.platform.links.insert(link);
        EXPECT_EQ(opened.Extract(0), ARCHIVE_LINK) << Narrow(link);
        EXPECT_FALSE(opened.FileAt(u"/base/a/b/c.txt")) << Narrow(link);
    }
}

TEST(ArchiveReader, MakesEachFolderOnTheWayOnceInOrder) {
    Opened opened(
        BuildZip({Folder("docs/"), File("x/y/z.dll", "z"), File("x/y/w.dll", "w"), Folder("e/")}));
    ASSERT_TRUE(opened.reader);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(opened.Extract(i), ARCHIVE_OK) << i;
    // Parents come before children, and "/base/x/y" is listed once although two files lie in it.
    const std::vector<std::u16string> expected = {u"/base", u"/base/docs", u"/base/x", u"/base/x/y",
                                                  u"/base/e"};
    EXPECT_EQ(opened.platform.folderOrder, expected);
    EXPECT_EQ(opened.platform.files.size(), 2u);
    // Every folder and file was requested with guarded set, that is, with the link checks on.
    EXPECT_TRUE(opened.platform.unguarded.empty());
}

TEST(ArchiveReader, WalksManyEntriesWithFewReadsOfTheFile) {
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 3000; ++i) {
        entries.push_back(File("folder" + std::to_string(i % 30) + "/file" + std::to_string(i),
                               std::string(1000, static_cast<char>('a' + i % 26))));
    }
    Opened opened(BuildZip(entries));
    ASSERT_TRUE(opened.reader);
    // Reads needed to open the archive are left out of the bound below.
    const int readsAtOpen = opened.source.reads;
    EntryInfo entry;
    ASSERT_EQ(opened.reader->GetEntry(-1, entry), ARCHIVE_OK);
    // entry.index holds the count, 3000, and keeps it during the loop because Extract describes
    // into an EntryInfo of its own.
    for (int i = 0; i < entry.index; ++i) ASSERT_EQ(opened.Extract(i), ARCHIVE_OK) << i;
    EXPECT_EQ(opened.platform.files.size(), 3000u);
    // The archive is about 250 KB of central directory and 180 KB of data: a handful of
    // window loads, not one per header field.
    EXPECT_LT(opened.source.reads - readsAtOpen, 20);
}

TEST(ArchiveReader, ReadsTheWholeArchiveThroughItsSource) {
    const std::string zip = BuildZip({File("a", std::string(3'000'000, 'q'))});
    Opened opened(zip);
    ASSERT_TRUE(opened.reader);
    std::string seen;
    EXPECT_EQ(opened.reader->ReadWholeArchive([&](std::span<const std::uint8_t> piece) {
        seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }),
              ARCHIVE_OK);
    // The callback receives the archive's raw bytes in file order, not the unpacked data:
    // appended, the pieces must equal the zip itself.
    EXPECT_EQ(seen, zip);
}

// What the readers of all threads did, in one place: which targets were created, which took
// their own name, and whose bytes.
struct Ledger {
    // Guards `committed` and `created`, which the platforms of all threads change. `held` needs no
    // lock because the test fills it before the run and it is only read from then on.
    std::mutex mutex;
    std::map<std::u16string, std::string> committed;
    std::vector<std::u16string> created;
    // Readers made by the factory in Unpacking::Run; the caller's own is not counted.
    std::atomic<int> lanes{0};
    // Set by a test: CreateTarget of a name in `held` waits until the reader has been told of a
    // failure.
    std::set<std::u16string> held;
    std::atomic<bool> gaveUp{false};
};

// One per reader. Folders and files go to a private MemoryPlatform, so threads share nothing but
// the ledger, and finished files are copied there on commit.
class LanePlatform final : public ExtractPlatform {
  public:
    explicit LanePlatform(Ledger& ledger) : ledger_(ledger) {}
    // Called after Open, since the reader does not exist before its platform does.
    void Watch(const ArchiveReader* reader) { reader_ = reader; }
    FolderResult MakeFolder(const std::u16string& path, bool guarded) override {
        return memory_.MakeFolder(path, guarded);
    }
    std::uint32_t CreateTarget(const std::u16string& path, std::uint32_t attributes,
                               bool guarded) override {
        const std::u16string key = MemoryPlatform::Normal(path);
        // Waits before taking the mutex, so the other threads can go on recording meanwhile.
        if (ledger_.held.contains(key)) WaitForAFailure();
        {
            std::lock_guard lock(ledger_.mutex);
            // Logged before the attempt, so `created` also lists targets that the platform then
            // refuses.
            ledger_.created.push_back(key);
        }
        open_ = key;
        return memory_.CreateTarget(path, attributes, guarded);
    }
    bool WriteTarget(const std::uint8_t* data, std::size_t size) override {
        return memory_.WriteTarget(data, size);
    }
    void SetTargetTimes(const EntryTimes& times) override { memory_.SetTargetTimes(times); }
    bool CommitTarget() override {
        std::lock_guard lock(ledger_.mutex);
        // A target that is closed without a commit never gets here, so `committed` holds only
        // entries the reader carried through to their own name.
        ledger_.committed[open_] = memory_.files[open_].data;
        return true;
    }
    void CloseTarget() override { memory_.CloseTarget(); }
    std::uint64_t DosTimeToUtc(std::uint16_t date, std::uint16_t time) override {
        return memory_.DosTimeToUtc(date, time);
    }

  private:
    void WaitForAFailure() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The stop index reads as the largest int32 until a failure is announced. Without a reader
        // or a stop index, nothing has been told yet.
        const auto told = [&] {
            return reader_ && reader_->StopIndex() &&
                   reader_->StopIndex()->load() != std::numeric_limits<std::int32_t>::max();
        };
        while (!told()) {
            if (std::chrono::steady_clock::now() > until) {
                // Ends the wait after 30 seconds so that a missing signal fails the test through
                // gaveUp and does not hang it.
                ledger_.gaveUp = true;
                return;
            }
            std::this_thread::yield();
        }
    }

    Ledger& ledger_;
    MemoryPlatform memory_;
    const ArchiveReader* reader_ = nullptr;
    // Key of the latest target, kept because CommitTarget is given no path.
    std::u16string open_;
};

// The first reader on the caller's thread, the others made on demand, all over the same bytes.
struct Unpacking {
    // Members are initialized in the order they are declared, so the ledger exists before the
    // platform that refers to it.
    explicit Unpacking(const std::string& zip) : bytes(zip), source(zip), platform(ledger) {
        reader = ArchiveReader::Open(source, platform);
        if (!reader) return;
        reader->SetBaseFolder(u"/base");
        platform.Watch(reader.get());
    }
    // Unpacks everything and gives ExtractAllEntries a factory for further readers. The factory
    // sets no base folder on them, so the paths under "/base" in the ledger also show that they
    // took over the one of the first reader.
    std::uint32_t Run(std::int32_t* failed) {
        return ExtractAllEntries(
            *reader,
            [this] {
                auto lane = std::make_unique<ReaderLane>();
                lane->source = std::make_unique<MemorySource>(bytes);
                auto platform = std::make_unique<LanePlatform>(ledger);
                // Taken before the move, which empties the pointer but leaves the object in place,
                // so that Watch can still be called on it.
                LanePlatform& watching = *platform;
                lane->platform = std::move(platform);
                lane->reader = ArchiveReader::Open(*lane->source, *lane->platform);
                watching.Watch(lane->reader.get());
                ++ledger.lanes;
                return lane;
            },
            failed);
    }
    // Each further reader gets a MemorySource with its own copy of these bytes.
    std::string bytes;
    Ledger ledger;
    MemorySource source;
    LanePlatform platform;
    std::unique_ptr<ArchiveReader> reader;
};

// Spreads the files over the folders d0 to d6: 1 gives "d1/f001" and 9 gives "d2/f009".
std::string Numbered(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "d%d/f%03d", i % 7, i);
    return name;
}

// Each case checks how many extra readers were made and that the files equal those of unpacking in
// turn. If two names might mean the same file, the order of writing matters, so everything must
// stay on the caller's thread and no extra reader may appear.
TEST(ArchiveReader, UnpacksManyEntriesOnSeveralThreadsUnlessNamesCouldCollide) {
    const struct {
        const char* what;
        int files;
        std::vector<std::string> extra;  // names added after the numbered files
        int lanes;                       // readers beside the caller's
        std::uint32_t result = ARCHIVE_OK;
    } cases[] = {
        {"few", kParallelEntries - 1, {}, 0},
        {"many", 300, {}, kUnpackThreads - 1},
        {"one name twice in other case", 300, {"d1/F001"}, 0},
        {"one name twice with another separator", 300, {"d1\\f001"}, 0},
        {"doubled separator", 300, {"d1//f001"}, 0},
        // Refused at the file, as in turn, never at one of the folder's files.
        {"a file where a folder is", 300, {"d2"}, 0, ARCHIVE_NO_FILE},
        {"names that differ beyond ASCII", 300, {"x/\xc3\xa9", "x/\xc3\x89"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntrySpec> entries;
        std::map<std::u16string, std::string> expected;
        for (int i = 0; i < c.files; ++i) entries.push_back(File(Numbered(i), VariedBytes(500, i)));
        for (const std::string& name : c.extra) entries.push_back(File(name, name));
        // Later entries replace earlier ones of the same file, as when unpacked in turn.
        for (const ZipEntrySpec& e : entries) {
            std::u16string path = u"/base/" + Utf8ToUtf16(e.name);
            for (char16_t& ch : path) ch = ch == u'\\' ? u'/' : ch;
            // A later entry with the same key overwrites the earlier one. "d1\f001" and "d1//f001"
            // fall on the key of "d1/f001", while "d1/F001" keeps its own, because Normal does not
            // fold case.
            expected[MemoryPlatform::Normal(path)] = e.data;
        }
        Unpacking unpacking(BuildZip(entries));
        ASSERT_TRUE(unpacking.reader) << c.what;
        std::int32_t failed = -1;
        EXPECT_EQ(unpacking.Run(&failed), c.result) << c.what;
        EXPECT_EQ(unpacking.ledger.lanes.load(), c.lanes) << c.what;
        if (c.result != ARCHIVE_OK) {
            // The extra name was added after the numbered files, so its index equals their count.
            EXPECT_EQ(failed, c.files) << c.what;
            continue;
        }
        // Success must leave the caller's value untouched.
        EXPECT_EQ(failed, -1) << c.what;
        EXPECT_TRUE(unpacking.ledger.committed == expected) << c.what;
    }
}

TEST(ArchiveReader, AFailureStopsTheEntriesAfterItAndFinishesThoseBefore) {
    constexpr int kFiles = 200;
    constexpr int kFailing = 120;
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < kFiles; ++i) entries.push_back(File(Numbered(i), VariedBytes(700, i)));
    // The data themselves decode well, so entry 120 fails only when its CRC is compared at the
    // end.
    entries[kFailing].crc = 0xBAD;
    // A large entry behind the failing one is stopped between its chunks.
    entries[kFailing + 1].data = VariedBytes(4 * kChunkSize, 7);
    Unpacking unpacking(BuildZip(entries));
    ASSERT_TRUE(unpacking.reader);
    // Every entry after the failing one waits, once taken, until its reader is told of the
    // failure: the threads still hold one each at most.
    for (int i = kFailing + 1; i < kFiles; ++i) {
        // The keys must match what MemoryPlatform::Normal returns, or CreateTarget would not wait
        // for them.
        unpacking.ledger.held.insert(u"/base/" + Utf8ToUtf16(Numbered(i)));
    }
    std::int32_t failed = -1;
    EXPECT_EQ(unpacking.Run(&failed), ARCHIVE_CORRUPT);
    EXPECT_EQ(failed, kFailing);
    // No wait ran out of time, so each reader that held a later entry was really told of the
    // failure.
    EXPECT_FALSE(unpacking.ledger.gaveUp.load());
    EXPECT_EQ(unpacking.ledger.lanes.load(), kUnpackThreads - 1);
    const Ledger& ledger = unpacking.ledger;
    for (int i = 0; i < kFailing; ++i) {
        const auto found = ledger.committed.find(u"/base/" + Utf8ToUtf16(Numbered(i)));
        ASSERT_NE(found, ledger.committed.end()) << i;
        // Entries 0 to 119 must be complete even if some were still in work on other threads when
        // entry 120 failed.
        EXPECT_TRUE(found->second == entries[i].data) << i;
    }
    // Nothing from the failing entry on took its own name; of the later ones, each thread had
    // one in hand at most, and gave it up.
    EXPECT_EQ(ledger.committed.size(), static_cast<std::size_t>(kFailing));
    int after = 0;
    for (const std::u16string& name : ledger.created) {
        if (ledger.held.contains(name)) ++after;
    }
    // One thread is busy with the failing entry itself, which leaves kUnpackThreads - 1 that can
    // each hold a later one.
    EXPECT_LE(after, kUnpackThreads - 1);
}

}  // namespace
}  // namespace unzip
