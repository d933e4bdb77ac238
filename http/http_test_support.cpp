#include "http/http_test_support.h"

#include <atomic>
#include <stdexcept>

#include "common/unique_handle.h"
#include "testing/test_support.h"

namespace http_test {

namespace {

constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kSettingsValue[] = L"DefaultConnectionSettings";

std::atomic<int> g_serverNumber{0};

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return lower;
}

void AppendDword(std::string& blob, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void AppendText(std::string& blob, const std::string& text) {
    AppendDword(blob, static_cast<std::uint32_t>(text.size()));
    blob += text;
}

}  // namespace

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

std::string UnixPath(const std::wstring& path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (convert == nullptr) throw std::runtime_error("not under Wine");
    char* unix = convert(path.c_str());
    std::string result = unix != nullptr ? unix : "";
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return result;
}

ScriptedServer::ScriptedServer(const std::string& scenarioJson)
    : ScriptedServer(scenarioJson, Options{}) {}

ScriptedServer::ScriptedServer(const std::string& scenarioJson, const Options& options)
    : tls_(!options.tlsCertificate.empty()) {
    dir_ = luau_test::ScratchDir() + L"server-" + std::to_wstring(++g_serverNumber) + L"\\";
    luau_test::WriteFileBytes(dir_ + L"scenario.json", scenarioJson);
    std::wstring arguments = L"\"" + luau_test::Widen(LUAU_HTTP_TEST_SERVER) + L"\" \"" +
                             luau_test::Widen(UnixPath(dir_)) + L"\"";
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
    port_ = std::stoi(*luau_test::ReadFileBytes(dir_ + L"port"));
    if (options.withProxy) proxyPort_ = std::stoi(*luau_test::ReadFileBytes(dir_ + L"proxy_port"));
}

ScriptedServer::~ScriptedServer() {
    luau_test::WriteFileBytes(dir_ + L"stop", "1");
    luau_test::WaitUntil([&] { return luau_test::PathExists(dir_ + L"stopped"); }, 5000);
}

std::wstring ScriptedServer::Url(std::wstring_view path) const {
    return (tls_ ? L"https://127.0.0.1:" : L"http://127.0.0.1:") + std::to_wstring(port_) +
           std::wstring(path);
}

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

ScopedProxySettings::ScopedProxySettings(const std::string& rawBlob) { Write(rawBlob); }

void ScopedProxySettings::Write(const std::string& blob) {
    UniqueHkey key;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                          nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot open the Internet settings");
    }
    DWORD type = 0;
    DWORD size = 0;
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

}  // namespace http_test
