/*
 * Gives the HTTP tests a scripted local server, temporary proxy settings for the current user, and
 * a count of WinHTTP handles opened and closed. The server is a separate Python process that
 * shares only a directory with the test: the scenario goes in as a file, ports and a request log
 * come back as files, and a stop file ends it. The proxy settings are replaced in the registry for
 * the life of one object and put back by its destructor. The handle count works through import
 * hooks whose replacement functions share one global ledger, so it covers only the life of the
 * object that installs them.
 */
#include "http/http_test_support.h"

#include <winhttp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/unique_handle.h"
#include "testing/test_support.h"

namespace http_test {

namespace {

constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kSettingsValue[] = L"DefaultConnectionSettings";

// Numbers the servers of this process from 1, so each gets a directory of its own and never sees
// another's port, log or stop file.
std::atomic<int> g_serverNumber{0};

// Folds ASCII letters only, so the result does not depend on the locale; other bytes pass
// unchanged.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return lower;
}

// Writes the low byte first whatever the host order: 0x46 becomes 46 00 00 00.
void AppendDword(std::string& blob, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The length goes first and no terminator follows. An empty text still takes four zero bytes,
// which keeps the later fields in place.
void AppendText(std::string& blob, const std::string& text) {
    AppendDword(blob, static_cast<std::uint32_t>(text.size()));
    blob += text;
}

}  // namespace

// Returns the value of the first header with this name, ignoring case, or nullopt if there is
// none. The colon is part of the comparison, so "Via" does not match a line starting "Viable:".
// Leading spaces are removed, trailing ones stay, and a header without a value gives an empty
// string.
std::optional<std::string> LoggedRequest::Header(std::string_view name) const {
    const std::string wanted = Lower(name) + ":";
    for (const std::string& line : headers) {
        if (Lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return std::nullopt;
}

int LoggedRequest::HeaderCount(std::string_view name) const {
    const std::string wanted = Lower(name) + ":";
    int count = 0;
    for (const std::string& line : headers) {
        if (Lower(line.substr(0, wanted.size())) == wanted) ++count;
    }
    return count;
}

ScriptedServer::ScriptedServer(const std::string& scenarioJson)
    : ScriptedServer(scenarioJson, Options{}) {}

ScriptedServer::ScriptedServer(const std::string& scenarioJson, const Options& options)
    : tls_(!options.tlsCertificate.empty()) {
    // The scenario must be on disk before the process starts. Python runs as a Unix process, so it
    // is given the Unix form of the directory, while this side keeps using the Windows form.
    dir_ = luau_test::ScratchDir() + L"server-" + std::to_wstring(++g_serverNumber) + L"\\";
    luau_test::WriteFileBytes(dir_ + L"scenario.json", scenarioJson);
    std::wstring arguments = L"\"" + luau_test::Widen(LUAU_HTTP_TEST_SERVER) + L"\" \"" +
                             luau_test::Widen(luau_test::UnixPath(dir_)) + L"\"";
    if (options.withProxy) arguments += L" --proxy";
    if (tls_) {
        arguments += L" --tls \"" + luau_test::Widen(options.tlsCertificate) + L"\" \"" +
                     luau_test::Widen(options.tlsKey) + L"\"";
    }
    // Wine cannot wait for a Unix process: the server ends by itself when told (see below).
    luau_test::ChildProcess::Start(L"/usr/bin/python3", arguments);
    if (!luau_test::WaitUntil([&] { return luau_test::PathExists(dir_ + L"port"); }, 20000)) {
        throw std::runtime_error("the test server did not start");
    }
    // Only the port file is waited for, so this relies on the server having written proxy_port
    // before it.
    port_ = std::stoi(*luau_test::ReadFileBytes(dir_ + L"port"));
    if (options.withProxy) proxyPort_ = std::stoi(*luau_test::ReadFileBytes(dir_ + L"proxy_port"));
}

// The wait is bounded and its result ignored: a server that does not answer delays the teardown
// but does not fail it.
ScriptedServer::~ScriptedServer() {
    luau_test::WriteFileBytes(dir_ + L"stop", "1");
    luau_test::WaitUntil([&] { return luau_test::PathExists(dir_ + L"stopped"); }, 5000);
}

// The path is joined straight after the port, so it must begin with a slash.
std::wstring ScriptedServer::Url(std::wstring_view path) const {
    return (tls_ ? L"https://127.0.0.1:" : L"http://127.0.0.1:") + std::to_wstring(port_) +
           std::wstring(path);
}

// Reads the whole log anew on each call. A line such as "GET /page", 0x1f, "Host: a", 0x1e, "0"
// gives method GET, target /page, one header and body length 0. Without the 0x1e mark the whole
// line is fields and bodyLength keeps its default.
std::vector<LoggedRequest> ScriptedServer::Requests() const {
    std::vector<LoggedRequest> requests;
    for (const std::string& line : luau_test::ReadLines(dir_ + L"requests.log")) {
        const std::size_t bodyMark = line.rfind('\x1e');
        LoggedRequest request;
        if (bodyMark != std::string::npos)
            request.bodyLength = std::stoul(line.substr(bodyMark + 1));
        std::string fields = line.substr(0, bodyMark);
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = fields.find('\x1f', start);
            // For the last field end is npos; the huge count is cut to the rest of the string.
            parts.push_back(fields.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        const std::size_t blank = parts[0].find(' ');
        request.method = parts[0].substr(0, blank);
        request.target = parts[0].substr(blank + 1);
        request.headers.assign(parts.begin() + 1, parts.end());
        requests.push_back(std::move(request));
    }
    return requests;
}

int ScriptedServer::Count(std::string_view path) const {
    int count = 0;
    for (const LoggedRequest& request : Requests()) {
        std::string target = request.target.substr(0, request.target.find('?'));
        const std::size_t scheme = target.find("://");
        if (scheme != std::string::npos) {
            const std::size_t slash = target.find('/', scheme + 3);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        if (target == path) ++count;
    }
    return count;
}

// A certificate path that is not empty is what makes ScriptedServer use TLS.
ScriptedServer::Options TlsCertificate(const std::string& name) {
    ScriptedServer::Options options;
    options.tlsCertificate = std::string(LUAU_HTTP_CERT_DIR) + "/" + name + ".pem";
    options.tlsKey = std::string(LUAU_HTTP_CERT_DIR) + "/" + name + ".key";
    return options;
}

ScopedProxySettings::ScopedProxySettings(std::uint32_t flags, const std::string& proxy,
                                         const std::string& bypass,
                                         const std::string& autoConfigUrl) {
    std::string blob;
    AppendDword(blob, 0x46);  // the layout Internet Explorer writes and Wine reads
    AppendDword(blob, 1);     // change counter
    AppendDword(blob, flags);
    AppendText(blob, proxy);
    AppendText(blob, bypass);
    AppendText(blob, autoConfigUrl);
    blob.append(32, '\0');
    Write(blob);
}

// Stores the bytes exactly as given, so a test can install settings that are cut short.
ScopedProxySettings::ScopedProxySettings(const std::string& rawBlob) { Write(rawBlob); }

// Saves the old value before overwriting it. It must run once per object, since a second call
// would save this object's own blob as the previous one. Nested objects must end in reverse order
// for the same reason.
void ScopedProxySettings::Write(const std::string& blob) {
    UniqueHkey key;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                          nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot open the Internet settings");
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size. If the value does not exist,
    // previous_ stays empty, which tells the destructor to delete the value instead of restoring
    // it.
    if (::RegQueryValueExW(key.get(), kSettingsValue, nullptr, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
        std::string old(size, '\0');
        ::RegQueryValueExW(key.get(), kSettingsValue, nullptr, &type,
                           reinterpret_cast<BYTE*>(old.data()), &size);
        previous_ = old;
    }
    ::RegSetValueExW(key.get(), kSettingsValue, 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
}

ScopedProxySettings::~ScopedProxySettings() {
    UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_WRITE, key.put()) !=
        ERROR_SUCCESS) {
        return;
    }
    if (previous_) {
        ::RegSetValueExW(key.get(), kSettingsValue, 0, REG_BINARY,
                         reinterpret_cast<const BYTE*>(previous_->data()),
                         static_cast<DWORD>(previous_->size()));
    } else {
        ::RegDeleteValueW(key.get(), kSettingsValue);
    }
}

namespace {

// The mutex guards the set and the counters. The hooks are declared last and so destroyed first,
// while the mutex and the set still exist.
struct Ledger {
    std::mutex lock;
    std::set<HINTERNET> open;
    int doubleCloses = 0;
    int opensOnClosed = 0;
    int opened = 0;
    std::unique_ptr<ImportHook> openHook, connectHook, requestHook, closeHook;
};
// The replacement functions have WinHTTP's own signatures and no room for a context, so they find
// the ledger here. Only one HandleLedger may exist at a time.
Ledger* g_ledger = nullptr;

// A parent handle that is not open may already name another object.
void CheckParent(HINTERNET parent) {
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    if (g_ledger->open.count(parent) == 0) ++g_ledger->opensOnClosed;
}

// A null handle is a failed open and is not counted.
void Record(HINTERNET handle) {
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    g_ledger->open.insert(handle);
    ++g_ledger->opened;
}

HINTERNET WINAPI LedgerOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass,
                            DWORD flags) {
    const auto real = reinterpret_cast<decltype(&::WinHttpOpen)>(g_ledger->openHook->original());
    HINTERNET handle = real(agent, access, proxy, bypass, flags);
    Record(handle);
    return handle;
}

HINTERNET WINAPI LedgerConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                               DWORD reserved) {
    const auto real =
        reinterpret_cast<decltype(&::WinHttpConnect)>(g_ledger->connectHook->original());
    // Checked before the real call, so the use of a closed parent counts even when that call
    // fails.
    CheckParent(session);
    HINTERNET handle = real(session, server, port, reserved);
    Record(handle);
    return handle;
}

HINTERNET WINAPI LedgerOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object,
                                   LPCWSTR version, LPCWSTR referrer, LPCWSTR* types, DWORD flags) {
    const auto real =
        reinterpret_cast<decltype(&::WinHttpOpenRequest)>(g_ledger->requestHook->original());
    CheckParent(connection);
    HINTERNET handle = real(connection, verb, object, version, referrer, types, flags);
    Record(handle);
    return handle;
}

BOOL WINAPI LedgerClose(HINTERNET handle) {
    const auto real =
        reinterpret_cast<decltype(&::WinHttpCloseHandle)>(g_ledger->closeHook->original());
    // Closed under the lock, so a value handed out again is recorded only after this close.
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    // A handle missing from the set counts as a double close, but the call is still forwarded and
    // the caller gets the real result.
    if (g_ledger->open.erase(handle) == 0) ++g_ledger->doubleCloses;
    return real(handle);
}

}  // namespace

// Create this before the code under test opens anything: handles opened earlier are unknown to the
// ledger, so closing one would count as a double close. The ledger is set before the first hook
// because the replacement functions use g_ledger without checking it.
HandleLedger::HandleLedger() {
    g_ledger = new Ledger;
    g_ledger->openHook = std::make_unique<ImportHook>("winhttp.dll", "WinHttpOpen",
                                                      reinterpret_cast<void*>(&LedgerOpen));
    g_ledger->connectHook = std::make_unique<ImportHook>("winhttp.dll", "WinHttpConnect",
                                                         reinterpret_cast<void*>(&LedgerConnect));
    g_ledger->requestHook = std::make_unique<ImportHook>(
        "winhttp.dll", "WinHttpOpenRequest", reinterpret_cast<void*>(&LedgerOpenRequest));
    g_ledger->closeHook = std::make_unique<ImportHook>("winhttp.dll", "WinHttpCloseHandle",
                                                       reinterpret_cast<void*>(&LedgerClose));
}

HandleLedger::~HandleLedger() {
    delete g_ledger;  // the hooks go first, then nothing calls into the ledger
    g_ledger = nullptr;
}

int HandleLedger::doubleCloses() const {
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    return g_ledger->doubleCloses;
}

int HandleLedger::opensOnClosed() const {
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    return g_ledger->opensOnClosed;
}

std::size_t HandleLedger::openHandles() const {
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    return g_ledger->open.size();
}

// A running total that closing does not lower. It lets a test tell "everything was closed" from
// "nothing was opened", as openHandles() is 0 in both cases.
int HandleLedger::opened() const {
    std::lock_guard<std::mutex> lock(g_ledger->lock);
    return g_ledger->opened;
}

}  // namespace http_test
