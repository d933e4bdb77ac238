/*
 * Runs a blocking download and boils it down to one Outcome, and builds the files and JSON plans a
 * scripted server serves to it. Run hooks the recorder to the object, performs the download, then
 * copies the object's state and the recorded events, so an Outcome stays valid after the next run.
 * BackgroundRun drives the same Run on a worker thread. The plan builders stack: PartedPlan adds
 * its members through FilePlan, which takes a path from PackageOnDisk.
 */
#include "pandrel/pandrel_test_support.h"

#include <bcrypt.h>

#include <random>
#include <stdexcept>

#include "common/unique_handle.h"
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
                      int connectTimeoutMs, int connections) {
    recorder_.events.clear();
    object_->SetObserver(&recorder_);
    object_->SetOptions(receiveTimeoutMs, connectTimeoutMs, connections, L"", L"");
    object_->SetTarget(url.c_str(), path.c_str());
    Outcome outcome;
    // Event.thread can be compared with this to tell whether an event came on the thread that
    // called Perform.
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

// The worker starts inside the initialiser list; worker_ is declared last in the class so that
// done_ and outcome_ are already constructed when the thread writes them.
BackgroundRun::BackgroundRun(Download& download, const std::wstring& url, const std::wstring& path,
                             int receiveTimeoutMs, int connectTimeoutMs, int connections)
    : download_(download),
      worker_([this, url, path, receiveTimeoutMs, connectTimeoutMs, connections] {
          outcome_ = download_.Run(url, path, receiveTimeoutMs, connectTimeoutMs, connections);
          done_ = true;
      }) {}

BackgroundRun::~BackgroundRun() {
    if (!worker_.joinable()) return;
    // Cancel comes before the join, which would otherwise last as long as the download does.
    download_.object()->Cancel();
    worker_.join();
}

bool BackgroundRun::WaitDone(DWORD timeoutMs) const {
    return luau_test::WaitUntil([&] { return done_.load(); }, timeoutMs, 1);
}

// The join puts the worker's write of outcome_ before the read here. A second call finds nothing
// to join and returns the same outcome.
const Outcome& BackgroundRun::Finish() {
    if (worker_.joinable()) worker_.join();
    return outcome_;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Takes the top 8 of each 32-bit output; the same seed gives the same bytes.
    for (char& byte : bytes) byte = static_cast<char>(random() >> 24);
    return bytes;
}

std::string PackageOnDisk(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = luau_test::ScratchDir() + L"served\\" + name;
    luau_test::WriteFileBytes(path, bytes);
    return luau_test::UnixPath(path);
}

// With members "ranges": true and path /a the plan is {"file": "/a", "ranges": true}. The path
// goes in unescaped, so it must hold no quotes or backslashes.
std::string FilePlan(const std::string& unixPath, const std::string& members) {
    return "{\"file\": \"" + unixPath + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

std::string PartedPlan(const std::string& unixPath, const std::string& tag,
                       const std::string& members) {
    // The raw strings keep their backslashes for the JSON: tag v1 becomes the header ETag: "v1",
    // quotes included.
    return FilePlan(unixPath, R"("headers": ["ETag: \")" + tag +
                                  R"(\"", "Accept-Ranges: bytes"], "ranges": true, )" +
                                  R"("pieces": [65536], "piece_delay_ms": 2)" +
                                  (members.empty() ? "" : ", " + members));
}

std::string Sha256(std::string_view bytes) {
    std::string digest(32, '\0');
    UniqueBcryptAlgorithm algorithm;
    UniqueBcryptHash hash;
    // Each call needs the handle the one before it filled, and || stops at the first failure.
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            ::BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0)) ||
        !BCRYPT_SUCCESS(::BCryptHashData(hash.get(),
                                         reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                         static_cast<ULONG>(bytes.size()), 0)) ||
        !BCRYPT_SUCCESS(
            ::BCryptFinishHash(hash.get(), reinterpret_cast<PUCHAR>(digest.data()), 32, 0))) {
        throw std::runtime_error("SHA-256 through CNG failed");
    }
    return digest;
}

}  // namespace pandrel_test
