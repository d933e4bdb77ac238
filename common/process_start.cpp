/*
 * Builds a quoted command line, starts the program with CreateProcessW and returns its process
 * handle, owned, with its id. The overload for a single handle turns it into a list of one or none
 * and leaves the work to the overload taking a vector. There InheritList narrows inheritance to
 * the listed handles. These must be inheritable already, so callers run MakeInheritable first and
 * keep its result open until StartProcess returns.
 */
#include "common/process_start.h"

#include <vector>

namespace {

// Names the handles a program may inherit: without the list, CreateProcessW would pass it
// every inheritable handle of ours.
class InheritList {
  public:
    explicit InheritList(const std::vector<HANDLE>& handles) : handles_(handles) {
        // With no buffer this first call is expected to fail; it only writes the number of bytes
        // that one attribute needs.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            // Null tells the caller that the list failed, and keeps the destructor from deleting
            // it a second time.
            list_ = nullptr;
        }
    }
    ~InheritList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }
    // A copy's list_ would still point into the first object's storage_, and both destructors
    // would delete the same list.
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<HANDLE> handles_;  // the attribute keeps a pointer to them
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::optional<StartedProcess> StartProcess(const std::wstring& exe, std::wstring_view arguments,
                                           const std::wstring& workingDir, HANDLE inherited,
                                           const std::wstring& desktop) {
    return StartProcess(exe, arguments, workingDir,
                        inherited ? std::vector<HANDLE>{inherited} : std::vector<HANDLE>{},
                        desktop);
}

std::optional<StartedProcess> StartProcess(const std::wstring& exe, std::wstring_view arguments,
                                           const std::wstring& workingDir,
                                           const std::vector<HANDLE>& inherited,
                                           const std::wstring& desktop) {
    // With exe C:\a b\x.exe and arguments /q this gives "C:\a b\x.exe" /q; the quotes keep a path
    // with blanks one word. CreateProcessW may write into the command line, so it gets a string of
    // our own.
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!arguments.empty()) {
        commandLine += L' ';
        commandLine += arguments;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup.StartupInfo);
    std::wstring desktopName = desktop;
    if (!desktopName.empty()) startup.StartupInfo.lpDesktop = desktopName.data();
    DWORD flags = 0;
    // Declared out here because startup points into it: the list must live until CreateProcessW
    // has returned.
    std::optional<InheritList> list;
    if (!inherited.empty()) {
        list.emplace(inherited);
        if (!list->get()) return std::nullopt;
        // The larger size goes with EXTENDED_STARTUPINFO_PRESENT; together they make
        // CreateProcessW read lpAttributeList behind the plain structure.
        startup.StartupInfo.cb = sizeof(startup);
        startup.lpAttributeList = list->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags, nullptr,
                          workingDir.empty() ? nullptr : workingDir.c_str(), &startup.StartupInfo,
                          &info)) {
        return std::nullopt;
    }
    StartedProcess started;
    if (info.hProcess == nullptr) {
        // Wine starts a Unix program without a process handle, and what it leaves in the thread
        // handle is no handle of ours: closing that value closed whatever handle had it.
        started.id = info.dwProcessId;
        return started;
    }
    // Nobody uses the thread handle, so it is owned here just to be closed on return.
    UniqueHandle thread(info.hThread);
    started.process.reset(info.hProcess);
    started.id = info.dwProcessId;
    return started;
}

UniqueHandle MakeInheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return {};
    }
    return UniqueHandle(copy);
}
