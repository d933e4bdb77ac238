#pragma once
// A thread that runs an object's own body.

#include <windows.h>

#include <atomic>

#include "common/unique_handle.h"

class Runnable {
  public:
    virtual ~Runnable() = default;
    // The thread body.
    virtual void Run() = 0;
};

class CThreadBase : public Runnable {
  public:
    CThreadBase() = default;
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;
    // Does not stop or wait for the thread; only closes the handle.
    ~CThreadBase() override = default;

    // Runs the target's body, if one is set, then clears the running flag. A subclass that
    // overrides Run leaves the flag set after its body ends.
    void Run() override;

    // Starts one thread running Run. While the flag is set it starts nothing and answers true;
    // false when the thread cannot be created.
    bool Start();

    HANDLE thread_handle() const { return thread_.get(); }
    bool running() const { return running_; }

  protected:
    UniqueHandle thread_;
    Runnable* target_ = nullptr;
    unsigned threadId_ = 0;
    // Written on the starting thread and by the default body on the new one.
    std::atomic<bool> running_ = false;

  private:
    static unsigned __stdcall ThreadEntry(void* self) noexcept;
};
