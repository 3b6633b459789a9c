// The status panel: a box with the banner and four value fields that the stages update as they
// work. On a terminal it is drawn at fixed screen positions; when standard output is not a
// terminal the same events become a plain log, one line each.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/failure.h"
#include "platform/console.h"

namespace kova {

struct panel_field {
    int column;
    int row;
};

inline constexpr panel_field processing_field{19, 11};   // "%-13.13s", the source name
inline constexpr panel_field comments_field{19, 12};     // "%lu", the annotation count
inline constexpr panel_field last_str_field{19, 13};     // "%-15.15s", the string file name
inline constexpr panel_field last_msg_field{19, 14};     // "(E) %s" or "(W) %s"
inline constexpr panel_field shut_down_position{1, 20};  // where the cursor is left

class panel {
public:
    virtual ~panel() = default;

    virtual void draw_panel() = 0;
    virtual void show_error(std::string_view text) = 0;
    virtual void show_warning(std::string_view text) = 0;
    // A failure as its error or warning; the panel has room for the message alone, the plain
    // log adds a detail line for an error with the file it concerns and the system's reason.
    void show(const failure& failed);
    virtual void show_detail(std::string_view) {}
    // A word on what the run is doing, neither an error nor a warning, in the message field.
    virtual void show_note(std::string_view text) = 0;
    // The source being processed, as it is to be shown (already upper-cased).
    virtual void show_processing(std::string_view source_name) = 0;
    // The annotation count after each annotation line.
    virtual void show_comments(std::uint32_t count) = 0;
    // The annotation count at the end of the listfile walk.
    virtual void show_final_count(std::uint32_t count) = 0;
    virtual void show_last_string_file(std::string_view name) = 0;
    // Leaves the console as it was found: the cursor shown, below the panel.
    virtual void shut_down() = 0;
};

// The room the panel needs: the box, and the row where the cursor is left.
inline constexpr int panel_columns = 64;
inline constexpr int panel_rows = 20;

// Whether the panel is drawn: on a terminal (a tty with a usable TERM) of at least that size.
bool panel_fits(const platform::console& console);

// The terminal panel where it fits, the plain log otherwise.
std::unique_ptr<panel> make_panel(platform::console& console);

// The plain log, also on a terminal.
std::unique_ptr<panel> make_plain_log(platform::console& console);

// Passes everything on to another panel and remembers whether an error was shown.
class error_watch final : public panel {
public:
    explicit error_watch(panel& shown) : shown_(shown) {}

    bool error_shown() const { return error_shown_; }

    void draw_panel() override { shown_.draw_panel(); }
    void show_error(std::string_view text) override {
        error_shown_ = true;
        shown_.show_error(text);
    }
    void show_warning(std::string_view text) override { shown_.show_warning(text); }
    void show_detail(std::string_view text) override { shown_.show_detail(text); }
    void show_note(std::string_view text) override { shown_.show_note(text); }
    void show_processing(std::string_view name) override { shown_.show_processing(name); }
    void show_comments(std::uint32_t count) override { shown_.show_comments(count); }
    void show_final_count(std::uint32_t count) override { shown_.show_final_count(count); }
    void show_last_string_file(std::string_view name) override {
        shown_.show_last_string_file(name);
    }
    void shut_down() override { shown_.shut_down(); }

private:
    panel& shown_;
    bool error_shown_ = false;
};

}  // namespace kova
