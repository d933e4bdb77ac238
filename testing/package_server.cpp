/*
 * Runs nginx through a Python script and talks to that script by files in a scratch folder. The
 * constructor waits for "port", the destructor writes "stop" and waits for "stopped", and an idle
 * check writes a question file and waits for its answer. Requests come from the access log, read
 * anew on each call.
 */
#include "testing/package_server.h"

#include <atomic>
#include <stdexcept>

#include "testing/test_support.h"

namespace luau_test {

namespace {
// Counted up for each server, so that several in one process get folders of their own.
std::atomic<int> g_serverNumber{0};
}  // namespace

PackageServer::PackageServer() {
    dir_ = ScratchDir() + L"nginx-" + std::to_wstring(++g_serverNumber) + L"\\";
    root_ = dir_ + L"root\\";
    MakeFolders(root_);
    // Wine cannot wait for a Unix process: the script ends nginx and itself when told (below).
    ChildProcess::Start(L"/usr/bin/python3", L"\"" + Widen(LUAU_PACKAGE_SERVER) + L"\" \"" +
                                                 Widen(UnixPath(dir_)) + L"\"");
    // The port is known only once the script has written this file.
    if (!WaitUntil([&] { return PathExists(dir_ + L"port"); }, 20000)) {
        throw std::runtime_error("nginx did not start");
    }
    port_ = std::stoi(*ReadFileBytes(dir_ + L"port"));
}

PackageServer::~PackageServer() {
    WriteFileBytes(dir_ + L"stop", "1");
    WaitUntil([&] { return PathExists(dir_ + L"stopped"); }, 5000);
}

std::wstring PackageServer::Url(std::wstring_view path) const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + std::wstring(path);
}

std::vector<PackageServer::LoggedRequest> PackageServer::Requests() const {
    std::vector<LoggedRequest> requests;
    for (const std::string& line : ReadLines(dir_ + L"access.log")) {
        const std::vector<std::string> fields = SplitTabs(line);
        // All six fields are read below, so a shorter line is passed over.
        if (fields.size() < 6) continue;
        LoggedRequest request;
        request.method = fields[0];
        request.uri = fields[1];
        request.status = std::stoi(fields[2]);
        request.bodyBytes = std::stoull(fields[3]);
        request.range = fields[4];
        request.ifRange = fields[5];
        requests.push_back(std::move(request));
    }
    return requests;
}

bool PackageServer::WaitForRequests(std::size_t count, DWORD timeoutMs) const {
    return WaitUntil([&] { return Requests().size() >= count; }, timeoutMs);
}

bool PackageServer::WaitUntilIdle(DWORD timeoutMs) const {
    // Asked of the script, which reads nginx's own count of open connections.
    const std::wstring answer = dir_ + L"idle-" + std::to_wstring(++idleAsks_);
    // The first call writes "idle-1.ask" and waits for "idle-1"; a new number each time keeps an
    // earlier answer from counting.
    WriteFileBytes(answer + L".ask", "");
    return WaitUntil([&] { return PathExists(answer); }, timeoutMs);
}

}  // namespace luau_test
