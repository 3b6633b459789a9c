#include "platform/posix_console.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/break_handler.h"
#include "platform/posix_file_system.h"

namespace kova::platform {

namespace {
bool named(const char* codeset, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (strcasecmp(codeset, name) == 0) {
            return true;
        }
    }
    return false;
}

character_set locale_character_set() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    character_set found = character_set::other;
    if (codeset != nullptr && named(codeset, {"UTF-8", "utf8"})) {
        found = character_set::utf8;
    } else if (codeset != nullptr && named(codeset, {"CP437", "IBM437", "437"})) {
        found = character_set::cp437;
    }
    // Only the character set was wanted; every other conversion stays in the C locale.
    std::setlocale(LC_CTYPE, "C");
    return found;
}

// A terminal that can be driven with escape sequences.
bool is_driven_terminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' &&
           std::strcmp(term, "dumb") != 0;
}
}  // namespace

posix_console::posix_console()
    : terminal_(is_driven_terminal()),
      characters_(terminal_ ? locale_character_set() : character_set::other) {}

std::optional<screen_size> posix_console::size() const {
    winsize window{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) != 0 || window.ws_col == 0 ||
        window.ws_row == 0) {
        return std::nullopt;
    }
    return screen_size{window.ws_col, window.ws_row};
}

bool posix_console::take_screen_change() {
    return terminal_ && screen_changed();
}

void posix_console::write(std::string_view bytes) {
    write_all(STDOUT_FILENO, bytes);  // a closed pipe or a full disk: the panel is best effort
}

}  // namespace kova::platform
