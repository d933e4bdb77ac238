#pragma once
// What the download library's tests share: a download run with its events recorded, packages of
// random bytes, and scripted-server plans that serve them.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pandrel/pandrel.h"

namespace pandrel_test {

struct Event {
    int event = 0;
    int value = 0;
    std::uint32_t received = 0;  // GetReceived when it came
    std::chrono::steady_clock::time_point at;
    DWORD thread = 0;
};

class Recorder final : public IHttpAsyncObserver {
  public:
    int OnDownloadEvent(IDownloadObject* source, int event, int value) override;
    std::vector<Event> events;
};

struct Outcome {
    int result = 0;
    int error = 0;
    int status = 0;
    std::uint64_t total = 0;
    std::uint32_t received = 0;
    std::uint64_t received64 = 0;
    std::vector<Event> events;
    DownloadRecord record{};
    DWORD performThread = 0;
    std::chrono::milliseconds took{0};
};

// One download object, destroyed when the holder goes.
class Download {
  public:
    Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();

    IDownloadObject* object() const { return object_; }
    // SetObserver, SetOptions, SetTarget, Perform(1) on this thread; the limits and what is
    // handed over stay as the object's SetLimits and SetHandOver left them.
    Outcome Run(const std::wstring& url, const std::wstring& path, int receiveTimeoutMs = 0,
                int connectTimeoutMs = 0, int connections = 0);

  private:
    IDownloadObject* object_;
    Recorder recorder_;
};

// Perform on a thread of its own while the test looks on; whatever still runs when the holder
// goes is cancelled and waited for.
class BackgroundRun {
  public:
    BackgroundRun(Download& download, const std::wstring& url, const std::wstring& path,
                  int receiveTimeoutMs = 0, int connectTimeoutMs = 0, int connections = 0);
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun();

    bool done() const { return done_; }
    // True when Perform returned within `timeoutMs`.
    bool WaitDone(DWORD timeoutMs) const;
    // Perform's outcome; waits for its end.
    const Outcome& Finish();

  private:
    Download& download_;
    std::atomic<bool> done_{false};
    Outcome outcome_;
    std::thread worker_;
};

// `size` bytes that differ from run to run and along the file, so a lost or doubled piece shows.
std::string RandomBytes(std::size_t size, unsigned seed);

// A file in the scratch folder holding `bytes`; its Unix path, for the scripted server's plans.
std::string PackageOnDisk(const std::wstring& name, const std::string& bytes);

// A scripted-server plan serving that file, with more JSON members after it (e.g. "\"ranges\":
// true").
std::string FilePlan(const std::string& unixPath, const std::string& members = "");

// A plan serving that file as a server that sends parts does: ETag `tag`, Range requests
// honoured, "Accept-Ranges: bytes"; every answer in 64 KiB pieces 2 ms apart (about 30 MiB/s a
// connection), so that the parts of a file run at once. `members` as for FilePlan.
std::string PartedPlan(const std::string& unixPath, const std::string& tag = "v1",
                       const std::string& members = "");

// The SHA-256 of `bytes` (32 bytes), through CNG.
std::string Sha256(std::string_view bytes);

}  // namespace pandrel_test
