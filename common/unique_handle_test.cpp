#include "common/unique_handle.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

// Handle values that are never real: the holders below close them by counting.
const HANDLE kA = reinterpret_cast<HANDLE>(0x1230);
const HANDLE kB = reinterpret_cast<HANDLE>(0x4560);

std::map<HANDLE, int> g_closed;

void CountClose(HANDLE value) { ++g_closed[value]; }

// The two kinds of "none": null only, and INVALID_HANDLE_VALUE (stored) or null.
using Counted = UniqueAny<HANDLE, &CountClose>;
using CountedFile = UniqueAny<HANDLE, &CountClose, -1>;

int Closed(HANDLE value) { return g_closed.contains(value) ? g_closed.at(value) : 0; }

// A step done to a holder of kA, and what follows: the value the holder holds then, how often kA
// and kB were closed right after the step, and how often once the holder has gone.
struct HolderCase {
    const char* name;
    void (*step)(Counted& holder);
    HANDLE holds;
    int closedA, closedB;
    int closedAtEndA, closedAtEndB;
};

void ResetTwice(Counted& holder) {
    holder.reset();
    holder.reset();  // nothing left to close
}

// Every holder of the tree relies on these: a value is closed exactly once, by the holder that
// owns it last, and never by one that gave it away.
const HolderCase kHolderCases[] = {
    {"nothing: the holder's end closes it", [](Counted&) {}, kA, 0, 0, 1, 0},
    {"reset", [](Counted& h) { h.reset(); }, nullptr, 1, 0, 1, 0},
    {"reset twice", &ResetTwice, nullptr, 1, 0, 1, 0},
    {"reset to kB", [](Counted& h) { h.reset(kB); }, kB, 1, 0, 1, 1},
    // The new holders end with the step.
    {"moved to a new holder", [](Counted& h) { Counted taken(std::move(h)); }, nullptr, 1, 0, 1, 0},
    {"moved over kB's holder", [](Counted& h) { Counted{kB} = std::move(h); }, nullptr, 1, 1, 1, 1},
    {"given kB's holder", [](Counted& h) { h = Counted(kB); }, kB, 1, 0, 1, 1},
    {"moved onto itself", [](Counted& h) { h = std::move(*&h); }, kA, 0, 0, 1, 0},
    {"released", [](Counted& h) { EXPECT_EQ(h.release(), kA); }, nullptr, 0, 0, 0, 0},
    {"put, the call writes kB", [](Counted& h) { *h.put() = kB; }, kB, 1, 0, 1, 1},
    {"put, the call writes none", [](Counted& h) { *h.put() = nullptr; }, nullptr, 1, 0, 1, 0},
};

TEST(UniqueHandleTest, EachValueIsClosedExactlyOnceByItsLastOwner) {
    for (const HolderCase& c : kHolderCases) {
        SCOPED_TRACE(c.name);
        g_closed.clear();
        {
            Counted holder(kA);
            c.step(holder);
            EXPECT_EQ(holder.get(), c.holds);
            EXPECT_EQ(static_cast<bool>(holder), c.holds != nullptr);
            EXPECT_EQ(Closed(kA), c.closedA);
            EXPECT_EQ(Closed(kB), c.closedB);
        }
        EXPECT_EQ(Closed(kA), c.closedAtEndA);
        EXPECT_EQ(Closed(kB), c.closedAtEndB);
    }
}

// A value that means none, of either kind, is never closed however it reaches a holder; a real
// one in a file holder is closed once.
TEST(UniqueHandleTest, NoneIsNeverClosed) {
    g_closed.clear();
    {
        Counted none(nullptr);
        *none.put() = nullptr;
        CountedFile invalid(INVALID_HANDLE_VALUE);
        CountedFile null(nullptr);
        invalid.reset(nullptr);
        null.reset(INVALID_HANDLE_VALUE);
        CountedFile moved(std::move(invalid));
        EXPECT_EQ(moved.get(), INVALID_HANDLE_VALUE) << "none is stored one way";
        EXPECT_FALSE(moved);
    }
    EXPECT_TRUE(g_closed.empty()) << "a value that means none was closed";
    {
        CountedFile file(kA);
        CountedFile taken(std::move(file));
        EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(Closed(kA), 1);
}

TEST(UniqueHandleTest, FileHandlesTakeNullAndInvalidAsNone) {
    // Some calls report failure with INVALID_HANDLE_VALUE, others with null.
    EXPECT_FALSE(UniqueFile(nullptr));
    EXPECT_FALSE(UniqueFile(INVALID_HANDLE_VALUE));
    UniqueFile file;
    *file.put() = nullptr;
    EXPECT_FALSE(file);
    EXPECT_EQ(file.release(), INVALID_HANDLE_VALUE) << "none is stored one way";
}

TEST(UniqueHandleTest, ClosingKeepsTheLastError) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    ::SetLastError(ERROR_FILE_NOT_FOUND);  // the failure a caller is about to report
    event.reset();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(event);
}

}  // namespace
