#include "ui/thread_base.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// A body of its own, as the main frame has; it waits until released.
class Worker : public CThreadBase {
  public:
    Worker() : release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Run() override {
        ++runs;
        ::WaitForSingleObject(release_.get(), 10000);
    }
    void Release() { ::SetEvent(release_.get()); }
    std::atomic<int> runs = 0;

  private:
    UniqueHandle release_;
};

TEST(ThreadBaseTest, SecondStartWhileRunningStartsNothing) {
    Worker worker;
    EXPECT_FALSE(worker.running());
    EXPECT_EQ(worker.thread_handle(), nullptr);
    ASSERT_TRUE(worker.Start());
    const HANDLE first = worker.thread_handle();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(worker.Start());
    EXPECT_EQ(worker.thread_handle(), first);
    worker.Release();
    ASSERT_EQ(::WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(worker.runs, 1);
}

TEST(ThreadBaseTest, OverridingBodyLeavesTheFlagSetAndTheWaitReturnsAtOnce) {
    Worker worker;
    worker.Release();
    ASSERT_TRUE(worker.Start());
    ASSERT_EQ(::WaitForSingleObject(worker.thread_handle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(worker.runs, 1);
    // What the main frame does on WM_DESTROY: handle set and flag true, so it waits.
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(::WaitForSingleObject(worker.thread_handle(), 0), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(::GetExitCodeThread(worker.thread_handle(), &code));
    EXPECT_EQ(code, 0u);
    // A later Start while the flag stays set starts nothing.
    EXPECT_TRUE(worker.Start());
    EXPECT_EQ(worker.runs, 1);
}

// The default body delegates to a target and then clears the flag.
class Delegating : public CThreadBase {
  public:
    explicit Delegating(Runnable* target) { target_ = target; }
};

class Target : public Runnable {
  public:
    void Run() override {
        ++runs;
        ownerRunningInside = owner->running();
    }
    Delegating* owner = nullptr;
    std::atomic<int> runs = 0;
    std::atomic<bool> ownerRunningInside = false;
};

TEST(ThreadBaseTest, DefaultBodyRunsTheTargetAndClearsTheFlag) {
    Target target;
    Delegating thread(&target);
    target.owner = &thread;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(thread.Start());
        ASSERT_EQ(::WaitForSingleObject(thread.thread_handle(), 10000), WAIT_OBJECT_0);
        EXPECT_FALSE(thread.running());
        EXPECT_EQ(target.runs, round);
        // The flag is set before the thread can run, however fast the body starts.
        EXPECT_TRUE(target.ownerRunningInside);
    }
}

TEST(ThreadBaseTest, ExceptionInTheBodyEndsOnlyTheThread) {
    class Throwing : public CThreadBase {
        void Run() override { throw 1; }
    } thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(::WaitForSingleObject(thread.thread_handle(), 10000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(::GetExitCodeThread(thread.thread_handle(), &code));
    EXPECT_EQ(code, 0u);
}

}  // namespace
