/*
 * Writes the panel's events to the console as prefixed lines of text. Every line goes through
 * write_line, which escapes control bytes before adding the newline, so callers pass raw text.
 */
#include "console/plain_log.h"

#include <string>

#include "common/settings.h"
#include "common/text.h"

namespace kova {

void plain_log::write_line(std::string_view text) {
    std::string line = escape_control_bytes(text);
    line += '\n';
    console_.write(line);
}

void plain_log::draw_panel() {
    write_line(std::string(program_name) + " v" + std::string(program_version));
}

void plain_log::show_error(std::string_view text) {
    write_line("(E) " + std::string(text));
}

void plain_log::show_warning(std::string_view text) {
    write_line("(W) " + std::string(text));
}

void plain_log::show_detail(std::string_view text) {
    // Four blanks, the width of "(E) ", align the detail with its message.
    write_line("    " + std::string(text));
}

void plain_log::show_processing(std::string_view source_name) {
    write_line("Processing: " + std::string(source_name));
}

void plain_log::show_final_count(std::uint32_t count) {
    write_line("Comments: " + std::to_string(count));
}

}  // namespace kova
