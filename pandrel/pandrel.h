#pragma once
// Pandrel.dll, the download library: one download object per transfer, which streams a URL over
// HTTP or HTTPS into a new file, resumes it when the connection breaks and can be cancelled from
// another thread.
//
// Programs built apart from this library (the updater, or a program of another compiler) call the
// operations below by their position in the object's table of virtual operations and read
// DownloadStatus and DownloadRecord by offset. Those positions and offsets are fixed: the number
// before each operation is its position, counted from 0; unused positions are held by reserved
// slots, which a later operation may take, and nothing may be inserted before or between them (a
// table grows only at its end). For the same reason the interfaces have no virtual destructor (it
// would take positions): Destroy frees the object. Operations use the platform's default
// convention for member functions (thiscall).

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#ifdef PANDREL_BUILD
#define PANDREL_API __declspec(dllexport)
#else
#define PANDREL_API __declspec(dllimport)
#endif
#else
#define PANDREL_API
#endif

// A position of a table kept for later use; nothing calls it.
#define PANDREL_RESERVED_SLOT(n) \
    virtual void PandrelReserved##n() {}

// Events of OnDownloadEvent, with the value passed along:
enum DownloadEvent : int {
    DOWNLOAD_EVENT_START = 1,     // Perform started; value 0
    DOWNLOAD_EVENT_PROGRESS = 6,  // bytes arrived; value: percentage of the total, 0 while unknown.
                                  // At most once per 100 ms, and once more when the file is whole
    DOWNLOAD_EVENT_FINISH = 9,    // the file is complete, flushed and closed (or kept for
                                  // TakeFile); value 100. A failed transfer ends without it:
                                  // Perform's result says so
};

// GetErrorCode after a failed Perform (0 after a completed one). The codes are multiples of 1000
// and status codes stay below 1000, so the sum of the two that the updater reports names both.
enum DownloadError : int {
    DOWNLOAD_OK = 0,
    DOWNLOAD_ERROR_CANCELLED = 1000,     // Cancel was called
    DOWNLOAD_ERROR_BAD_ARGUMENT = 2000,  // no URL or file, a URL that is not http or https,
                                         // or Perform's flags not 1
    DOWNLOAD_ERROR_NO_ANSWER = 3000,     // no answer after every attempt: name, connection,
                                         // proxy or time-out
    DOWNLOAD_ERROR_CERTIFICATE = 4000,   // the HTTPS server's certificate was refused
    DOWNLOAD_ERROR_HTTP_STATUS = 5000,   // an answer other than 200 (206 to a resume): the
                                         // status code says which
    DOWNLOAD_ERROR_INCOMPLETE = 6000,    // the body stayed short of its length (or of the expected
                                         // size), or the connection kept breaking, after every
                                         // resume
    DOWNLOAD_ERROR_REDIRECT = 7000,      // more than 10 redirects, one from HTTPS to HTTP, or a
                                         // Location that is no http or https URL
    DOWNLOAD_ERROR_FILE_CREATE = 8000,   // the file could not be created new: it exists (also as a
                                         // link), or its folder is missing or refused
    DOWNLOAD_ERROR_FILE_WRITE = 9000,    // writing, flushing or closing the file failed (disk full)
    DOWNLOAD_ERROR_OUT_OF_MEMORY = 10000,
    DOWNLOAD_ERROR_INTERNAL = 11000,  // an unexpected fault inside the library
    DOWNLOAD_ERROR_SIZE = 12000,      // the file would break the bounds of SetLimits: an answer
                                      // names another size than the expected one, or the body
                                      // goes past it; without one, the file would grow past the
                                      // ceiling, or a write would leave less free space than the
                                      // floor (the record's system code is then ERROR_DISK_FULL)
};

// The only flags Perform takes: run the whole transfer before returning.
inline constexpr int DOWNLOAD_PERFORM_BLOCKING = 1;

// The bounds of a transfer whose caller knows no size (SetLimits with 0): the file grows to at
// most 4 GiB, and never leaves less than 64 MiB free on its volume.
inline constexpr std::uint64_t DOWNLOAD_DEFAULT_CEILING = std::uint64_t{4} << 30;
inline constexpr std::uint64_t DOWNLOAD_DEFAULT_FREE_SPACE_FLOOR = std::uint64_t{64} << 20;

// How many times one Perform resumes a broken transfer (its parts together), and how many
// redirects it follows.
inline constexpr int DOWNLOAD_MAX_RESUMES = 5;
inline constexpr int DOWNLOAD_MAX_REDIRECTS = 10;

// How many connections at once a transfer fetches its parts over (SetOptions): 4 unless the
// caller asks otherwise, never more than 8; 1 fetches the file over one connection.
inline constexpr int DOWNLOAD_DEFAULT_CONNECTIONS = 4;
inline constexpr int DOWNLOAD_MAX_CONNECTIONS = 8;

// What a good Perform hands over besides the file (SetHandOver's flags).
inline constexpr int DOWNLOAD_HAND_OVER_DIGEST = 1;  // the file's SHA-256, taken as it was
                                                     // written (GetDigest)
inline constexpr int DOWNLOAD_HAND_OVER_FILE = 2;    // the file's open handle (TakeFile)
// The longest end of the file that GetDigest can leave out.
inline constexpr std::uint32_t DOWNLOAD_MAX_DIGEST_TAIL = 1 << 20;

struct DownloadStatus {
    // The HTTP status of the last answer (206 when the file ended on a resumed part), 0 before
    // any answer.
    std::int32_t statusCode;
    std::uint32_t reserved;
    // The size of the whole file: the Content-Length (or the length a resumed part names) as soon
    // as the answer came, else the expected size of SetLimits, else the bytes received once the
    // transfer completed; 0 before.
    std::uint64_t totalSize;
};
static_assert(offsetof(DownloadStatus, statusCode) == 0);
static_assert(offsetof(DownloadStatus, totalSize) == 8);

// How the last Perform went, for the caller's log: no secret and no header value in it. The
// object holds it and the caller reads it through GetRecord's pointer, so it grows only at its
// end, and a caller reads only the fields of the header it was built with (the library ships
// with its callers).
struct DownloadRecord {
    std::uint32_t resumes;      // Range requests after a broken transfer or part
    std::uint32_t restarts;     // times the file started over from its first byte
    std::uint32_t redirects;    // redirects followed
    std::uint32_t elapsedMs;    // from the start of Perform to its return
    std::uint32_t systemError;  // the last system (WinHTTP or file) error code seen, 0 when none
    // The proxy of the last request ("host:port"), empty when it went direct.
    wchar_t proxy[260];
    // The most connections that fetched parts of the file at once (1: the file came as one
    // answer; 0: no body came).
    std::uint32_t parts;
    // Part requests that the server turned down (429 or 503, the Range ignored, no answer, an
    // answer of another kind), each leaving one connection fewer.
    std::uint32_t partsRefused;
};
static_assert(offsetof(DownloadRecord, proxy) == 20);
static_assert(offsetof(DownloadRecord, parts) == 540);
static_assert(offsetof(DownloadRecord, partsRefused) == 544);

class IDownloadProgress {
  public:
    // The bytes in the file so far (the low 32 bits); back to 0 when a transfer starts over.
    /* 0 */ virtual std::uint32_t GetReceived() = 0;
    // The same count, all of it: a file past 4 GiB.
    /* 1 */ virtual std::uint64_t GetReceived64() = 0;

  protected:
    ~IDownloadProgress() = default;
};

class IDownloadObject;

// Told of a transfer's events on the thread that runs Perform; the result is not used.
class IHttpAsyncObserver {
  public:
    /* 0 */ virtual int OnDownloadEvent(IDownloadObject* source, int event, int value) = 0;

  protected:
    ~IHttpAsyncObserver() = default;
};

class IDownloadObject {
  public:
    // Frees the object; not while Perform runs (Cancel it and let Perform return first).
    /*  0 */ virtual void Destroy() = 0;
    // Events of later transfers go to this observer (null: none).
    /*  1 */ virtual void SetObserver(IHttpAsyncObserver* observer) = 0;
    // After a good Perform with DOWNLOAD_HAND_OVER_FILE: the file's handle (a HANDLE), which
    // the caller now owns and closes. It reads and may delete (its pointer at the start of the
    // file), and while it is open nobody can write to the file, delete it or rename it: the
    // bytes GetDigest hashed are the bytes read through it. Null when there is none (not asked
    // for, the transfer failed, or taken already); a handle nobody took is closed by the next
    // Perform or by Destroy.
    /*  2 */ virtual void* TakeFile() = 0;
    // What Perform fetches (an http or https URL) and the file it creates for it; both copied.
    /*  3 */ virtual void SetTarget(const wchar_t* url, const wchar_t* filePath) = 0;
    // receiveTimeoutMs: how long a wait for the server may last before the connection counts as
    // broken (0 or less: 30000); connectTimeoutMs (0 or less: 60000); connections: how many
    // connections at once may fetch parts of the file (0 or less: DOWNLOAD_DEFAULT_CONNECTIONS,
    // above DOWNLOAD_MAX_CONNECTIONS: that many; see Perform); userAgent (null or empty:
    // "LuAutoUpdate"); reservedText: null or empty. The updater passes 0, 0, its
    // DOWNLOAD_CONNECTIONS (0 without one), "", "".
    /*  4 */ virtual void SetOptions(int receiveTimeoutMs, int connectTimeoutMs, int connections,
                                     const wchar_t* userAgent, const wchar_t* reservedText) = 0;
    // The bounds of later transfers. expectedSize (0: unknown) is the file's exact size: an
    // answer that names another size, or a body that goes past it, fails at once; a body that
    // ends short of it counts as broken and is resumed as below. Without it, the file may grow to
    // `ceiling` bytes (0: DOWNLOAD_DEFAULT_CEILING), and no write may leave less than
    // `freeSpaceFloor` bytes (0: DOWNLOAD_DEFAULT_FREE_SPACE_FLOOR) free to the caller on the
    // file's volume. Beyond either: DOWNLOAD_ERROR_SIZE. Until called: 0, 0, 0. The updater
    // passes UPGRADE_SIZE (0 without one), 0, 0.
    /*  5 */ virtual void SetLimits(std::uint64_t expectedSize, std::uint64_t ceiling,
                                    std::uint64_t freeSpaceFloor) = 0;
    // What later good Performs hand over besides the file: DOWNLOAD_HAND_OVER_DIGEST and
    // DOWNLOAD_HAND_OVER_FILE, or 0 (until called: 0). With the digest, `digestTail` (at most
    // DOWNLOAD_MAX_DIGEST_TAIL) is how much of the file's end GetDigest may leave out: the
    // updater's package verifier asks for 64 KiB + 22, where the signature block may lie. False,
    // and nothing changed, for other flags or a longer tail.
    /*  6 */ virtual int SetHandOver(int flags, std::uint32_t digestTail) = 0;
    // After a good Perform with DOWNLOAD_HAND_OVER_DIGEST: the SHA-256 of the file's bytes
    // [0, length) into `sha256` (32 bytes), for size - min(size, digestTail) <= length <= size,
    // size being GetStatus's totalSize (the file's size then). The file was hashed as it was
    // written, read back through the handle that wrote it (TakeFile's), in the order of its
    // offsets, so a transfer fetched in parts or resumed has one too; the bytes at or after
    // size - digestTail are kept in memory for this. Non-zero when it wrote the digest; 0 ("no
    // digest") when the length is outside that span, no digest was asked for, the transfer
    // failed, or the hashing itself failed (out of memory, a read-back error): the caller then
    // reads the file.
    /*  7 */ virtual int GetDigest(std::uint64_t length, std::uint8_t* sha256) = 0;
    // With DOWNLOAD_PERFORM_BLOCKING: runs the whole transfer before it returns; non-zero when
    // every byte of the file is there, flushed and closed (or kept, SetHandOver), 0 when the
    // transfer failed (GetErrorCode and GetStatus say why; the file created for it is then
    // removed again). The file is created new, never over an existing file or link. Redirects
    // are followed up to 10 times, never from HTTPS to HTTP; certificates are verified; the
    // proxy comes from the user's Internet settings (a configuration script that has not come
    // within the connect and receive time-outs is given up, and the request goes direct). A
    // broken transfer resumes up to 5 times with a Range request for the bytes still missing,
    // checked by the first answer's ETag or Last-Modified; a server that ignores the Range, or
    // whose file changed, or one that names neither, sends the file again from the start.
    //
    // Parts: when the first answer names the file's length and a validator (a strong ETag, else
    // Last-Modified) and says "Accept-Ranges: bytes", and the file has more than one part of
    // 4 MiB, the rest is fetched in parts over up to SetOptions' connections at once, each a Range
    // request with If-Range on the first answer's route (proxy) and certificate rules, its bytes
    // written at their offsets through the one file handle; the first answer's connection goes on
    // with the first part. Parts are taken in the order of their offsets; at the end an idle
    // connection takes half of the widest running part. A part that breaks resumes on its own
    // (the 5 resumes count for the whole transfer). A part answered with 429 or 503, with the
    // whole file (the Range ignored), with anything else but its bytes, or not at all, is left
    // to the other connections: the transfer goes on with fewer; when none is left it goes on as
    // one answer from the first byte not yet written. A part that shows another version of the
    // file (another validator or size) starts the file over. The file's last byte is written
    // last, so a file cut short at any moment is shorter than the whole. Progress counts the
    // bytes of every part. A Perform called while another one runs returns 0 at once and changes
    // nothing.
    /*  8 */ virtual int Perform(int flags) = 0;
    // From any thread: the running Perform returns within a fraction of a second, every part of
    // it ended, failed with DOWNLOAD_ERROR_CANCELLED, and so does every later one: a cancelled
    // object stays cancelled.
    /*  9 */ virtual void Cancel() = 0;
    // A DownloadError.
    /* 10 */ virtual int GetErrorCode() = 0;
    // Valid as long as the object; complete once Perform has returned.
    /* 11 */ virtual const DownloadRecord* GetRecord() = 0;
    // Valid as long as the object; written by the thread that runs Perform.
    /* 12 */ virtual const DownloadStatus* GetStatus() = 0;
    // Valid as long as the object.
    /* 13 */ virtual IDownloadProgress* GetProgress() = 0;

  protected:
    ~IDownloadObject() = default;
};

// A new download object, or null when none can be made.
extern "C" PANDREL_API IDownloadObject* CreateDownloadObject();
