// The Windows break. The console's control handler runs on a thread of its own: it takes the
// lock that every `break_deferral` holds, so it never lands between the making of a temporary
// file and its registration, removes the registered files, and ends the process with
// STATUS_CONTROL_C_EXIT. Temporary files are opened with FILE_SHARE_DELETE, so they can be
// removed while open.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/break_handler.h"
#include "platform/console.h"
#include "platform/win32_text.h"

namespace kova::platform {

namespace {
// The one piece of process-wide state: a control handler cannot be given arguments.
struct break_state {
    std::recursive_mutex deferral;  // held by every break_deferral and by the handler
    std::mutex registry_lock;
    std::map<std::size_t, std::wstring> registered;
    std::size_t next_slot = 0;
    console* screen = nullptr;
    int column = 1;
    int row = 1;
};

break_state& state() {
    static auto* kept = new break_state;  // never destroyed: the handler may run at exit
    return *kept;
}

BOOL WINAPI on_break(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    break_state& breaks = state();
    breaks.deferral.lock();  // kept: the process ends here
    {
        const std::lock_guard lock(breaks.registry_lock);
        for (const auto& [slot, path] : breaks.registered) {
            DeleteFileW(path.c_str());
        }
    }
    if (breaks.screen != nullptr && breaks.screen->is_terminal()) {
        breaks.screen->show_cursor();
        breaks.screen->move_to(breaks.column, breaks.row);
        breaks.screen->restore();
    }
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
}  // namespace

void install_break_handler(console& screen, int column, int row) {
    break_state& breaks = state();
    breaks.screen = &screen;
    breaks.column = column;
    breaks.row = row;
    SetConsoleCtrlHandler(on_break, TRUE);
}

break_deferral::break_deferral() {
    state().deferral.lock();
}

break_deferral::~break_deferral() {
    state().deferral.unlock();
}

break_cleanup_guard::break_cleanup_guard(const std::string& path) {
    std::wstring wide;
    to_wide(path, wide);
    break_state& breaks = state();
    const std::lock_guard lock(breaks.registry_lock);
    slot_ = breaks.next_slot++;
    breaks.registered.emplace(slot_, std::move(wide));
}

void break_cleanup_guard::release() {
    if (slot_ != none) {
        break_state& breaks = state();
        const std::lock_guard lock(breaks.registry_lock);
        breaks.registered.erase(slot_);
        slot_ = none;
    }
}

}  // namespace kova::platform
