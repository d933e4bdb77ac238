#pragma once
// The download library Pandrel.dll as the updater uses it: one object per transfer, reached
// through a table of operations whose positions are fixed (the number before each entry).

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

enum DownloadEvent : int {
    DOWNLOAD_EVENT_START = 1,
    DOWNLOAD_EVENT_PROGRESS = 6,
    DOWNLOAD_EVENT_FINISH = 9,
};

struct DownloadStatus {
    std::int32_t statusCode;
    std::uint32_t reserved;
    std::uint64_t totalSize;  // bytes of the whole transfer
};
static_assert(offsetof(DownloadStatus, totalSize) == 8);

class IDownloadProgress {
  public:
    /* 0 */ virtual std::uint32_t GetReceived() = 0;

  protected:
    ~IDownloadProgress() = default;
};

class IDownloadObject;

// Told of a transfer's events, on whatever thread the library runs it.
class IHttpAsyncObserver {
  public:
    virtual int OnDownloadEvent(IDownloadObject* source, int event, int value) = 0;

  protected:
    ~IHttpAsyncObserver() = default;
};

class IDownloadObject {
  public:
    /*  0 */ virtual void Destroy() = 0;
    /*  1 */ virtual void SetObserver(IHttpAsyncObserver* observer) = 0;
    /*  2 */ virtual void Reserved2() = 0;
    /*  3 */ virtual void SetTarget(const wchar_t* url, const wchar_t* filePath) = 0;
    /*  4 */ virtual void SetOptions(int option1, int option2, int option3, const wchar_t* text1,
                                     const wchar_t* text2) = 0;
    /*  5 */ virtual void Reserved5() = 0;
    /*  6 */ virtual void Reserved6() = 0;
    /*  7 */ virtual void Reserved7() = 0;
    // Runs the whole transfer before it returns: non-zero when it completed.
    /*  8 */ virtual int Perform(int flags) = 0;
    // From another thread while Perform runs; Perform then returns.
    /*  9 */ virtual void Cancel() = 0;
    /* 10 */ virtual int GetErrorCode() = 0;
    /* 11 */ virtual void Reserved11() = 0;
    /* 12 */ virtual const DownloadStatus* GetStatus() = 0;
    /* 13 */ virtual IDownloadProgress* GetProgress() = 0;

  protected:
    ~IDownloadObject() = default;
};

extern "C" PANDREL_API IDownloadObject* CreateDownloadObject();
