#pragma once
// The rest of a file fetched in parts over several connections ("lanes") at once, once its first
// answer has shown that it may be (MaySplit). Lane 0 goes on with the first answer on the lead
// lane's thread; each other lane is a thread of its own with blocking requests (request.h says
// why).

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/proxy_discovery.h"
#include "pandrel/request.h"
#include "pandrel/transfer_shared.h"

struct PartsJob {
    std::uint64_t total = 0;
    std::wstring validator;           // If-Range of every part
    RequestTarget target;             // where the first answer came from, redirects followed
    std::optional<ProxyRoute> route;  // the first answer's (nullopt: direct)
    HINTERNET session = nullptr;      // the first answer's: lane 0's requests
};

struct PartsEnd {
    // DOWNLOAD_OK: every byte is written; else a DownloadError, unless the transfer goes on as
    // one answer after another (goOn).
    int result = 0;
    enum class GoOn {
        No,
        WholeAgain,  // the file is another one now: ask for it again whole
        ResumeAt,    // no lane can go on: ask for the rest from `at`, the first byte not written
    };
    GoOn goOn = GoOn::No;
    std::uint64_t at = 0;
};

// On the lead lane's thread, with `first` (its body not read yet) and its read buffer. Returns
// once every lane has ended, or once the transfer is over for them: lanes that still wait for a
// silent server then end by themselves, writing nothing more.
PartsEnd FetchParts(const std::shared_ptr<TransferShared>& shared, const PartsJob& job,
                    std::unique_ptr<BlockingRequest> first, std::span<std::uint8_t> buffer);
