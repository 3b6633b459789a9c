#include "platform/posix_console.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace kova::platform {

namespace {
bool locale_is_utf8() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    const bool utf8 = codeset != nullptr &&
                      (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    // Only the character set was wanted; every other conversion stays in the C locale.
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}
}  // namespace

posix_console::posix_console()
    : terminal_(isatty(STDOUT_FILENO) == 1), utf8_(terminal_ && locale_is_utf8()) {}

std::optional<screen_size> posix_console::size() const {
    winsize window{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) != 0 || window.ws_col == 0 ||
        window.ws_row == 0) {
        return std::nullopt;
    }
    return screen_size{window.ws_col, window.ws_row};
}

void posix_console::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // a closed pipe or a full disk: the panel is best effort
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace kova::platform
