#include "console/panel.h"

#include "console/messages.h"
#include "console/plain_log.h"
#include "console/terminal_panel.h"

namespace kova {

void panel::show(const failure& failed) {
    const std::string text = message_text(failed);
    if (!failed.is_error()) {
        show_warning(text);
    } else {
        show_error(text);
    }
    // Errors name their file; of the warnings, those the run goes on past with a file less: a
    // source left as another program changed it, a string file that cannot be read.
    const bool detailed = failed.is_error() || failed.kind == failure_kind::source_changed ||
                          failed.kind == failure_kind::cannot_access_string_file;
    if (const auto detail = failed.detail(); detailed && !detail.empty()) {
        show_detail(detail);
    }
}

bool panel_fits(const platform::console& console) {
    if (!console.is_terminal()) {
        return false;
    }
    // The box takes 64 columns and 15 rows, and the cursor is left at row 20. A terminal that
    // cannot tell its size is taken to be large enough.
    const auto screen = console.size();
    return !screen || (screen->columns >= panel_columns && screen->rows >= panel_rows);
}

std::unique_ptr<panel> make_panel(platform::console& console) {
    if (panel_fits(console)) {
        return std::make_unique<terminal_panel>(console);
    }
    return std::make_unique<plain_log>(console);
}

std::unique_ptr<panel> make_plain_log(platform::console& console) {
    return std::make_unique<plain_log>(console);
}

}  // namespace kova
