#pragma once
// One Perform's work: the requests (proxy attempts, redirects), the body streamed into the file or
// fetched in parts over several connections, the resumes of a broken transfer, and the digest.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_handle.h"
#include "pandrel/file_digest.h"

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
    int connections = 1;  // 1 to DOWNLOAD_MAX_CONNECTIONS
    // SetHandOver's: a digest with that tail, the file kept open.
    std::optional<std::uint32_t> digestTail;
    bool keepFile = false;
};

// What a completed transfer hands over, as asked.
struct TransferOutcome {
    UniqueFile file;
    std::optional<FileDigest> digest;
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
    // `parts` connections fetch parts of the file now.
    virtual void Parts(std::uint32_t parts) = 0;
    // A part request was turned down: one connection fewer.
    virtual void PartRefused() = 0;
    virtual void Failed(DWORD systemError) = 0;

  protected:
    ~TransferReport() = default;
};

// DOWNLOAD_OK once the file is complete, flushed and closed (or handed over in `outcome`), else a
// DownloadError (and the file is gone again). Returns soon after `cancel` is set.
int RunTransfer(const TransferRequest& request, HANDLE cancel, TransferReport& report,
                TransferOutcome& outcome);
