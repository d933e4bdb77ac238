#pragma once
// The main window driven inside a test (or demo) program: the frame with its phases replaced, a
// download object whose counts the caller sets, and pumping the calling thread's messages.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/unique_handle.h"
#include "pandrel/pandrel.h"
#include "updater/main_frame.h"

namespace updater_test {

// A download object whose transfer runs until it is cancelled, with the counts a test sets.
class FakeSource final : public IDownloadObject, public IDownloadProgress {
  public:
    void Destroy() override { ++destroyed; }
    void SetObserver(IHttpAsyncObserver*) override {}
    void SetTarget(const wchar_t*, const wchar_t*) override {}
    void SetOptions(int, int, int, const wchar_t*, const wchar_t*) override {}
    int Perform(int) override;
    void Cancel() override { ::SetEvent(cancelled.get()); }
    int GetErrorCode() override { return 0; }
    const DownloadStatus* GetStatus() override { return &status; }
    IDownloadProgress* GetProgress() override { return this; }
    const DownloadRecord* GetRecord() override { return &record; }
    void SetLimits(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void* TakeFile() override { return nullptr; }
    int SetHandOver(int, std::uint32_t) override { return 0; }
    int GetDigest(std::uint64_t, std::uint8_t*) override { return 0; }
    std::uint32_t GetReceived() override { return static_cast<std::uint32_t>(received); }
    std::uint64_t GetReceived64() override { return received; }

    std::atomic<std::uint64_t> received{0};
    DownloadStatus status{};
    DownloadRecord record{};
    std::atomic<int> destroyed{0};
    std::atomic<bool> performing{false};
    UniqueHandle cancelled{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// The frame with the caller's download phase (by default one that waits until the run ends)
// and no install phase.
class TestFrame : public CMainFrame {
  public:
    using CMainFrame::CMainFrame;
    std::function<bool(TestFrame&)> download;

    bool DownloadPhase() override;
    void InstallPhase() override {}

    DWORD worker_thread_id() const { return threadId_; }
};

// Handles the calling thread's messages until the quit message; false when it did not come.
bool PumpUntilQuit(DWORD timeoutMs);

// Handles the calling thread's messages until the condition holds; false when time ran out.
bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMs = 10000);

}  // namespace updater_test
