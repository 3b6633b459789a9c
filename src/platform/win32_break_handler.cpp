// The Windows break. The console's control handler runs on a thread of its own: it takes the
// lock that every `break_deferral` holds, so it never lands between the making of a temporary
// file and its registration, removes the registered files, and ends the process with
// STATUS_CONTROL_C_EXIT. Temporary files are opened with FILE_SHARE_DELETE, so they can be
// removed while open.
#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/break_handler.h"
#include "platform/console.h"
#include "platform/win32_console.h"
#include "platform/win32_text.h"

namespace kova::platform {

namespace {
// The one piece of process-wide state: a control handler cannot be given arguments.
struct break_state {
    std::recursive_mutex deferral;  // held by every break_deferral and by the handler
    std::mutex registry_lock;
    std::map<std::size_t, std::wstring> registered;
    std::size_t next_slot = 0;
    // What the handler needs of the console, kept here: the console object itself is gone
    // before the process ends.
    HANDLE output = nullptr;
    bool terminal = false;
    unsigned code_page = 0;  // the console's own, put back at the end
    int column = 1;
    int row = 1;
    std::atomic<bool> arrived{false};
};

break_state& state() {
    static auto* kept = new break_state;  // never destroyed: the handler may run at exit
    return *kept;
}

[[noreturn]] void end_by_break(break_state& breaks) {
    {
        const std::lock_guard lock(breaks.registry_lock);
        for (const auto& [slot, path] : breaks.registered) {
            DeleteFileW(path.c_str());
        }
    }
    if (breaks.terminal) {
        CONSOLE_CURSOR_INFO cursor{};
        if (GetConsoleCursorInfo(breaks.output, &cursor) != 0) {
            cursor.bVisible = TRUE;
            SetConsoleCursorInfo(breaks.output, &cursor);
        }
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (GetConsoleScreenBufferInfo(breaks.output, &info) != 0) {
            SetConsoleCursorPosition(breaks.output,
                                     COORD{static_cast<SHORT>(breaks.column - 1),
                                           static_cast<SHORT>(info.srWindow.Top + breaks.row - 1)});
        }
        if (breaks.code_page != 0) {
            SetConsoleOutputCP(breaks.code_page);
        }
    }
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

BOOL WINAPI on_break(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    break_state& breaks = state();
    breaks.arrived = true;   // seen by the end of the process, should it hold the lock
    breaks.deferral.lock();  // kept: the process ends here
    end_by_break(breaks);
}
}  // namespace

void install_break_handler(console& screen, int column, int row) {
    break_state& breaks = state();
    breaks.output = GetStdHandle(STD_OUTPUT_HANDLE);
    breaks.terminal = screen.is_terminal();
    if (const auto* windows_console = dynamic_cast<const win32_console*>(&screen)) {
        breaks.code_page = windows_console->saved_code_page();
    }
    breaks.column = column;
    breaks.row = row;
    SetConsoleCtrlHandler(on_break, TRUE);
}

bool screen_changed() {
    return false;  // a Windows console keeps its buffer through a resize; there is no Ctrl-Z
}

void end_process(int status) {
    break_state& breaks = state();
    breaks.deferral.lock();  // no break handled from here on but by this
    if (breaks.arrived) {
        end_by_break(breaks);
    }
    ExitProcess(static_cast<UINT>(status));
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
    *this = break_cleanup_guard(wide);
}

break_cleanup_guard::break_cleanup_guard(const std::wstring& wide) {
    break_state& breaks = state();
    const std::lock_guard lock(breaks.registry_lock);
    slot_ = breaks.next_slot++;
    breaks.registered.emplace(slot_, wide);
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
