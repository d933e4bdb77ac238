/*
 * Lets lanes write one file at the same time until another thread cuts them off, and keeps the
 * transfer's facts and its estimate of free room. One mutex guards all of this but is released
 * during the write itself. MayWrite decides and charges the bytes; WriteAt checks no limits, only
 * that the file is still open to lanes.
 */
#include "pandrel/transfer_shared.h"

#include <algorithm>

#include "pandrel/pandrel.h"

namespace {

// How often a transfer without an expected size asks the volume again how much room it has,
// should someone else fill it meanwhile.
constexpr std::uint64_t kRoomRecheckBytes = 8 << 20;

}  // namespace

TransferShared::TransferShared(const TransferRequest& request, TargetFile& file)
    : request(request), file_(&file) {}

bool TransferShared::WriteAt(std::uint64_t offset, const std::uint8_t* data, DWORD size,
                             DWORD& error) {
    TargetFile* file = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        file = file_;
        if (file == nullptr) {
            error = ERROR_OPERATION_ABORTED;
            return false;
        }
        // Counted under the same lock that read file_: CloseFile either clears the pointer first
        // and this write is refused, or sees the count and waits.
        ++writing_;
    }
    // Outside the lock: lanes write at their offsets at once.
    const bool written = file->WriteAt(offset, data, size, error);
    {
        std::lock_guard<std::mutex> hold(lock_);
        --writing_;
    }
    writesEnded_.notify_all();
    return written;
}

bool TransferShared::Truncate(DWORD& error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (file_ == nullptr) {
        error = ERROR_OPERATION_ABORTED;
        return false;
    }
    if (!file_->Truncate(error)) return false;
    // Reached only after the file was cut, so a failure leaves the facts as they were.
    ++facts_.generation;
    facts_.contiguous = 0;
    facts_.received = 0;
    return true;
}

// The caller holds lock_, which is not recursive.
bool TransferShared::HasRoomLocked(std::uint64_t bytes) {
    if (request.expectedSize != 0) return true;
    if (!room_ || *room_ < bytes || writtenSinceAsked_ >= kRoomRecheckBytes) {
        writtenSinceAsked_ = 0;
        const std::optional<std::uint64_t> free = file_ ? file_->FreeSpace() : std::nullopt;
        const std::uint64_t floor = request.freeSpaceFloor;
        // A volume that does not tell leaves the bound to the ceiling.
        std::uint64_t room = UINT64_MAX;
        // Free space below the floor gives 0, as the unsigned subtraction would wrap: 150 free
        // over a floor of 100 leaves 50, 80 free leaves 0.
        if (free) room = free.value() > floor ? free.value() - floor : 0;
        room_ = room;
    }
    if (*room_ >= bytes) return true;
    facts_.lastError = ERROR_DISK_FULL;
    return false;
}

bool TransferShared::HasRoom(std::uint64_t bytes, bool fresh) {
    std::lock_guard<std::mutex> hold(lock_);
    if (fresh) room_.reset();
    return HasRoomLocked(bytes);
}

bool TransferShared::MayWrite(std::uint64_t at, std::uint64_t bytes) {
    const std::uint64_t limit = request.expectedSize != 0 ? request.expectedSize : request.ceiling;
    // Subtracting avoids overflow in at + bytes: with a limit of 1000, a write at 900 may have 100
    // bytes.
    if (at > limit || bytes > limit - at) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (!HasRoomLocked(bytes)) return false;
    // Charged before the write, so that lanes do not each count on the same room.
    if (room_) *room_ -= std::min(*room_, bytes);
    writtenSinceAsked_ += bytes;
    return true;
}

void TransferShared::CloseFile() {
    std::unique_lock<std::mutex> hold(lock_);
    // Cleared before the wait, so the count can only fall; waiting releases the lock that writers
    // need to lower it.
    file_ = nullptr;
    writesEnded_.wait(hold, [&] { return writing_ == 0; });
}

void TransferShared::Consulting(int lead, bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    // A lane that was replaced must not clear or restart its successor's time.
    if (lead != lead_) return;
    consultingSince_ = on ? std::optional<ULONGLONG>(::GetTickCount64()) : std::nullopt;
}

std::optional<ULONGLONG> TransferShared::consulting_since() {
    std::lock_guard<std::mutex> hold(lock_);
    return consultingSince_;
}

std::optional<std::uint32_t> TransferShared::CountResume() {
    std::lock_guard<std::mutex> hold(lock_);
    if (facts_.resumes >= static_cast<std::uint32_t>(DOWNLOAD_MAX_RESUMES)) return std::nullopt;
    return ++facts_.resumes;
}
