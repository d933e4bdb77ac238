// The window procedure and the thread entry let no exception out, and leave a line for the
// debugger where they drop one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/unique_handle.h"
#include "testing/test_support.h"
#include "ui/thread_base.h"
#include "ui/window_base.h"

namespace {

// Reads what processes of the prefix write with OutputDebugString, as a debugger's output
// window does (the DBWIN_BUFFER protocol).
class DebugOutput {
  public:
    // The reader thread starts only when both events, the mapping and its view exist; otherwise
    // the object stays idle and listening() is false. The ready event starts signaled, so that the
    // first writer finds the buffer free, and both events reset themselves when a wait takes them.
    DebugOutput()
        : buffer_(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       kBufferBytes, L"DBWIN_BUFFER")),
          bufferReady_(::CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY")),
          dataReady_(::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY")) {
        if (!buffer_ || !bufferReady_ || !dataReady_) return;
        view_.reset(::MapViewOfFile(buffer_.get(), FILE_MAP_READ, 0, 0, 0));
        if (view_) reader_ = std::thread([this] { Read(); });
    }
    ~DebugOutput() {
        // Read sees the flag after its current wait of at most 20 ms. The join has to come before
        // the members go, because the thread uses the view, the events and the text.
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    bool listening() const { return reader_.joinable(); }

    // Searches all the text gathered since construction, so a line that arrived before the call is
    // found too.
    bool WaitFor(const std::string& line) {
        return luau_test::WaitUntil(
            [&] {
                std::lock_guard guard(lock_);
                return text_.find(line) != std::string::npos;
            },
            10000);
    }

  private:
    static constexpr DWORD kBufferBytes = 4096;

    void Read() {
        while (!stop_) {
            if (::WaitForSingleObject(dataReady_.get(), 20) != WAIT_OBJECT_0) continue;
            // The writer's process id, then its text.
            const char* text = static_cast<const char*>(view_.get()) + sizeof(DWORD);
            {
                std::lock_guard guard(lock_);
                // The length is bounded to 4096 - 4 = 4092 bytes, so a text without a terminator
                // stops at the buffer's end. The copy is made before bufferReady_ is signaled,
                // since the next writer may then overwrite the buffer.
                text_.append(text, ::strnlen(text, kBufferBytes - sizeof(DWORD)));
            }
            ::SetEvent(bufferReady_.get());
        }
    }

    UniqueHandle buffer_;
    UniqueHandle bufferReady_;
    UniqueHandle dataReady_;
    UniqueMappedView view_;
    std::atomic<bool> stop_{false};
    // Guards text_, which the reader appends to while WaitFor searches it.
    std::mutex lock_;
    std::string text_;
    std::thread reader_;
};

class ThrowingWindow : public WindowBase {
  public:
    // Only WM_APP throws; other messages take the base class's path, so that the window can be
    // created and destroyed as usual.
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_APP) throw std::runtime_error("thrown by the handler");
        return WindowBase::HandleMessage(window, message, wParam, lParam);
    }
};

TEST(BoundaryTrace, WindowProcedureAnswersZeroAndTellsTheDebugger) {
    DebugOutput output;
    // The listener must be up before the exception is thrown: OutputDebugString keeps no text for
    // a later reader.
    ASSERT_TRUE(output.listening());
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    ThrowingWindow window;
    ASSERT_NE(window.RegisterWindowClass(L"LuauBoundaryTrace", instance, nullptr), 0);
    ASSERT_TRUE(window.Create(0, L"LuauBoundaryTrace", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, instance));
    // The window belongs to this thread, so SendMessageW calls its procedure directly and returns
    // what that answers.
    EXPECT_EQ(::SendMessageW(window.hwnd(), WM_APP, 0, 0), 0);
    EXPECT_TRUE(::IsWindow(window.hwnd()));
    EXPECT_TRUE(
        output.WaitFor("LuAutoUpdate: WindowBase::StaticWindowProc dropped an exception: thrown by "
                       "the handler\n"));
    ::DestroyWindow(window.hwnd());
}

class ThrowingThread : public CThreadBase {
  public:
    void Run() override { throw std::runtime_error("thrown by the body"); }
};

TEST(BoundaryTrace, ThreadEntryEndsTheThreadAndTellsTheDebugger) {
    DebugOutput output;
    ASSERT_TRUE(output.listening());
    ThrowingThread thread;
    ASSERT_TRUE(thread.Start());
    // Until the thread has ended, its exit code reads STILL_ACTIVE. The code below starts at 1, so
    // the 0 expected has to come from the thread.
    ASSERT_EQ(::WaitForSingleObject(thread.thread_handle(), 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(::GetExitCodeThread(thread.thread_handle(), &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(output.WaitFor(
        "LuAutoUpdate: CThreadBase::ThreadEntry dropped an exception: thrown by the body\n"));
}

}  // namespace
