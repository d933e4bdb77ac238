#include "pandrel/pandrel_test_support.h"

#include <random>

#include "testing/test_support.h"

namespace pandrel_test {

int Recorder::OnDownloadEvent(IDownloadObject* source, int event, int value) {
    Event seen;
    seen.event = event;
    seen.value = value;
    seen.received = source->GetProgress()->GetReceived();
    seen.at = std::chrono::steady_clock::now();
    seen.thread = ::GetCurrentThreadId();
    events.push_back(seen);
    return 1;
}

Download::Download() : object_(CreateDownloadObject()) {
    if (object_ == nullptr) throw std::runtime_error("CreateDownloadObject gave none");
}

Download::~Download() { object_->Destroy(); }

Outcome Download::Run(const std::wstring& url, const std::wstring& path, int receiveTimeoutMs,
                      int connectTimeoutMs) {
    recorder_.events.clear();
    object_->SetObserver(&recorder_);
    object_->SetOptions(receiveTimeoutMs, connectTimeoutMs, 0, L"", L"");
    object_->SetTarget(url.c_str(), path.c_str());
    Outcome outcome;
    outcome.performThread = ::GetCurrentThreadId();
    const auto start = std::chrono::steady_clock::now();
    outcome.result = object_->Perform(DOWNLOAD_PERFORM_BLOCKING);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    outcome.error = object_->GetErrorCode();
    outcome.status = object_->GetStatus()->statusCode;
    outcome.total = object_->GetStatus()->totalSize;
    outcome.received = object_->GetProgress()->GetReceived();
    outcome.received64 = object_->GetProgress()->GetReceived64();
    outcome.events = recorder_.events;
    outcome.record = *object_->GetRecord();
    return outcome;
}

BackgroundRun::BackgroundRun(Download& download, const std::wstring& url, const std::wstring& path,
                             int receiveTimeoutMs, int connectTimeoutMs)
    : download_(download), worker_([this, url, path, receiveTimeoutMs, connectTimeoutMs] {
          outcome_ = download_.Run(url, path, receiveTimeoutMs, connectTimeoutMs);
          done_ = true;
      }) {}

BackgroundRun::~BackgroundRun() {
    if (!worker_.joinable()) return;
    download_.object()->Cancel();
    worker_.join();
}

bool BackgroundRun::WaitDone(DWORD timeoutMs) const {
    return luau_test::WaitUntil([&] { return done_.load(); }, timeoutMs, 1);
}

const Outcome& BackgroundRun::Finish() {
    if (worker_.joinable()) worker_.join();
    return outcome_;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() >> 24);
    return bytes;
}

std::string PackageOnDisk(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = luau_test::ScratchDir() + L"served\\" + name;
    luau_test::WriteFileBytes(path, bytes);
    return luau_test::UnixPath(path);
}

std::string FilePlan(const std::string& unixPath, const std::string& members) {
    return "{\"file\": \"" + unixPath + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

}  // namespace pandrel_test
