/*
 * Draws the status box and keeps its four values current on a terminal. Show calls first ask
 * follow_screen_change whether the panel can still be used, then store the new text in fields_,
 * and draw_fields writes what differs from drawn_. Messages are also collected in messages_ and
 * listed by shut_down. Once the panel no longer fits, plain_ is set and later events go to that
 * log for the rest of the run.
 */
#include "console/terminal_panel.h"

#include <array>

#include "common/settings.h"
#include "common/text.h"

namespace kova {

namespace {
// The box starts here, and the field positions in panel.h depend on it: the "Processing:" line is
// the seventh, so it lands on row 5 + 6 = 11, and its label ends in column 15, ahead of the value
// at column 19. Moving the box means moving those fields too.
constexpr int panel_column = 3;
constexpr int panel_top_row = 5;

// One byte per character, so string lengths equal screen columns while the box is put together;
// box_line converts only afterwards.
constexpr char top_left = '\xda', top_right = '\xbf', bottom_left = '\xc0', bottom_right = '\xd9';
constexpr char horizontal = '\xc4', vertical = '\xb3', tee_left = '\xc3', tee_right = '\xb4';

std::string framed(char left, std::string_view inside, char right) {
    std::string line(1, left);
    line += inside;
    line += right;
    return line;
}

std::string centred_label(std::string_view label) {
    // An odd remainder goes to the right: 5 characters get 27 blanks before and 28 after. The
    // label must not exceed 60 characters, as the subtraction is unsigned.
    const std::size_t left = (60 - label.size()) / 2;
    return std::string(left, ' ') + std::string(label) + std::string(60 - left - label.size(), ' ');
}

// The eleven lines of the box, each 62 code page 437 characters.
std::array<std::string, 11> panel_lines() {
    const std::string rule(60, horizontal);
    const std::string banner = "KOVA v" + fit_to_width(program_version, 5);
    // Labels must have 11 characters to fill the box: 1 + 11 + 48 = 60.
    const auto field_label = [](std::string_view label) {
        return " " + std::string(label) + std::string(48, ' ');
    };
    return {
        framed(top_left, rule, top_right),
        framed(vertical, std::string(25, ' ') + banner + std::string(24, ' '), vertical),
        framed(vertical, centred_label("by"), vertical),
        framed(vertical, centred_label("Quelvaranthe"), vertical),
        framed(tee_left, rule, tee_right),
        framed(vertical, std::string(60, ' '), vertical),
        framed(vertical, field_label("Processing:"), vertical),
        framed(vertical, field_label("Comments  :"), vertical),
        framed(vertical, field_label("Last .STR :"), vertical),
        framed(vertical, field_label("Last Msg  :"), vertical),
        framed(bottom_left, rule, bottom_right),
    };
}

// The box character in ASCII, for a terminal that shows neither Unicode nor code page 437.
char ascii_box_character(char cp437) {
    switch (cp437) {
        case horizontal:
            return '-';
        case vertical:
            return '|';
        case top_left:
        case top_right:
        case bottom_left:
        case bottom_right:
        case tee_left:
        case tee_right:
            return '+';
        default:
            return cp437;
    }
}

std::string_view unicode_box_character(char cp437) {
    switch (cp437) {
        case top_left:
            return "\u250c";
        case top_right:
            return "\u2510";
        case bottom_left:
            return "\u2514";
        case bottom_right:
            return "\u2518";
        case horizontal:
            return "\u2500";
        case vertical:
            return "\u2502";
        case tee_left:
            return "\u251c";
        case tee_right:
            return "\u2524";
        default:
            // Empty means the byte is no box character, and box_line then copies it unchanged.
            return {};
    }
}
}  // namespace

std::string terminal_panel::box_line(std::string_view cp437_line) const {
    switch (console_.character_set()) {
        case platform::character_set::cp437:
            return std::string(cp437_line);
        case platform::character_set::other: {
            std::string line(cp437_line);
            for (char& c : line) {
                c = ascii_box_character(c);
            }
            return line;
        }
        case platform::character_set::utf8:
            break;
    }
    std::string line;
    for (const char c : cp437_line) {
        const auto unicode = unicode_box_character(c);
        if (unicode.empty()) {
            line += c;
        } else {
            line += unicode;
        }
    }
    return line;
}

void terminal_panel::draw_panel() {
    console_.clear_screen();
    int row = panel_top_row;
    for (const auto& line : panel_lines()) {
        console_.move_to(panel_column, row++);
        console_.write(box_line(line) + "\r\n");
    }
}

// Returns true when the caller may draw on the panel and false when it must use plain_, which is
// then set. Nothing resets plain_, so the switch to the log is final even if the terminal grows
// again.
bool terminal_panel::follow_screen_change() {
    if (plain_) {
        return false;
    }
    if (!console_.take_screen_change()) {
        return true;
    }
    if (!panel_fits(console_)) {
        console_.show_cursor();
        console_.move_to(shut_down_position.column, shut_down_position.row);
        console_.write("\r\n");
        plain_ = make_plain_log(console_);
        return false;
    }
    draw_panel();
    // The redrawn box has empty fields. Forgetting what was drawn makes draw_fields write each
    // value again; otherwise unchanged values would be skipped and stay blank.
    drawn_ = {};
    draw_fields(true);
    return true;
}

void terminal_panel::set_field(panel_field field, std::string text) {
    for (std::size_t i = 0; i < field_places.size(); ++i) {
        // The row alone identifies a field, so no two fields may share one. Only the stored text
        // changes here, not the screen.
        if (field_places[i].row == field.row) {
            fields_[i] = std::move(text);
        }
    }
}

void terminal_panel::draw_fields(bool now) {
    const auto time = now_();
    // No timer draws a value that is held back; it waits for the next call that is due or forced.
    // After a drawing at 0 ms, a change at 30 ms is only stored, and a call at 60 ms draws it or
    // whatever has replaced it.
    if (!now && last_frame_ && time - *last_frame_ < frame) {
        return;
    }
    last_frame_ = time;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] != drawn_[i]) {
            console_.move_to(field_places[i].column, field_places[i].row);
            console_.write(fields_[i]);
            drawn_[i] = fields_[i];
        }
    }
}

void terminal_panel::show_message(std::string shown) {
    // The list takes its copy first, because the next line moves the text away.
    messages_.push_back(shown);
    set_field(last_msg_field, std::move(shown));
    draw_fields(true);
}

void terminal_panel::show_error(std::string_view text) {
    if (follow_screen_change()) {
        show_message("(E) " + escape_control_bytes(text));
    } else {
        plain_->show_error(text);
    }
}

void terminal_panel::show_warning(std::string_view text) {
    if (follow_screen_change()) {
        show_message("(W) " + escape_control_bytes(text));
    } else {
        plain_->show_warning(text);
    }
}

void terminal_panel::show_note(std::string_view text) {
    if (follow_screen_change()) {
        show_message(escape_control_bytes(text));
    } else {
        plain_->show_note(text);
    }
}

void terminal_panel::show_detail(std::string_view text) {
    // Does not check for a screen change, so the detail goes the same way as the message before
    // it. On the panel it is only kept for the list that shut_down writes.
    if (plain_) {
        plain_->show_detail(text);
    } else {
        messages_.push_back("    " + escape_control_bytes(text));
    }
}

void terminal_panel::show_processing(std::string_view source_name) {
    if (follow_screen_change()) {
        // Escaping comes before fitting, so the 13 columns count the characters really shown.
        set_field(processing_field, fit_to_width(escape_control_bytes(source_name), 13));
        draw_fields(false);
    } else {
        plain_->show_processing(source_name);
    }
}

void terminal_panel::show_comments(std::uint32_t count) {
    // There is no else branch because the plain log ignores running counts and reports only the
    // final one.
    if (follow_screen_change()) {
        set_field(comments_field, std::to_string(count));
        draw_fields(false);
    }
}

void terminal_panel::show_final_count(std::uint32_t count) {
    if (follow_screen_change()) {
        set_field(comments_field, std::to_string(count));
        draw_fields(true);
    } else {
        plain_->show_final_count(count);
    }
}

void terminal_panel::show_last_string_file(std::string_view name) {
    if (follow_screen_change()) {
        set_field(last_str_field, fit_to_width(escape_control_bytes(name), 15));
        draw_fields(false);
    }
}

// The panel's last values are drawn; below it, from the row where the cursor is left, every
// message of the run whole and in order, so that none is lost to the next.
void terminal_panel::shut_down() {
    if (plain_) {
        plain_->shut_down();
        return;
    }
    // Draws values still held back by the frame limit. This has to precede the cursor move, since
    // drawing a field moves the cursor into the box.
    draw_fields(true);
    console_.show_cursor();
    console_.move_to(shut_down_position.column, shut_down_position.row);
    for (const auto& line : messages_) {
        console_.write(line + "\r\n");
    }
}

}  // namespace kova
