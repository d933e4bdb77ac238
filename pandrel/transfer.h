#pragma once
// One Perform's work: the requests (proxy attempts, redirects), the body streamed into the file,
// and the resumes of a broken transfer.

#include <windows.h>

#include <cstdint>
#include <string>

struct TransferRequest {
    std::wstring url;
    std::wstring path;
    std::wstring userAgent;
    int receiveTimeoutMs = 0;
    int connectTimeoutMs = 0;
    // As SetLimits sets them, the defaults filled in: 0 only for an unknown expected size.
    std::uint64_t expectedSize = 0;
    std::uint64_t ceiling = 0;
    std::uint64_t freeSpaceFloor = 0;
};

// Told how the transfer goes, on its thread.
class TransferReport {
  public:
    virtual void Answered(int status) = 0;
    virtual void Sized(std::uint64_t total) = 0;
    // The bytes in the file now (after a start-over, fewer than before).
    virtual void Received(std::uint64_t bytes) = 0;
    // A request went out through `proxy` (empty: direct).
    virtual void Routed(const std::wstring& proxy) = 0;
    virtual void Redirected() = 0;
    virtual void Resumed() = 0;
    virtual void Restarted() = 0;
    virtual void Failed(DWORD systemError) = 0;

  protected:
    ~TransferReport() = default;
};

// DOWNLOAD_OK once the file is complete, flushed and closed, else a DownloadError (and the file
// is gone again). Returns soon after `cancel` is set.
int RunTransfer(const TransferRequest& request, HANDLE cancel, TransferReport& report);
