#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/panel.h"

namespace kova {

// The panel on a terminal. The fields that change with every source and annotation are drawn
// at most once a frame (50 ms), messages and the final values at once; what the message field
// showed is listed below the panel when the run ends, each message whole with its detail line.
class terminal_panel final : public panel {
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds frame{50};

    explicit terminal_panel(platform::console& console, clock now = std::chrono::steady_clock::now)
        : console_(console), now_(std::move(now)) {}

    void draw_panel() override;
    void show_error(std::string_view text) override;
    void show_warning(std::string_view text) override;
    void show_note(std::string_view text) override;
    void show_detail(std::string_view text) override;
    void show_processing(std::string_view source_name) override;
    void show_comments(std::uint32_t count) override;
    void show_final_count(std::uint32_t count) override;
    void show_last_string_file(std::string_view name) override;
    void shut_down() override;

private:
    // The fields in the order of `fields_`.
    static constexpr std::array<panel_field, 4> field_places{processing_field, comments_field,
                                                             last_str_field, last_msg_field};
    void set_field(panel_field field, std::string text);
    // Draws the fields that changed since they were last drawn: at once when `now`, else only
    // when a frame has passed since the last drawing.
    void draw_fields(bool now);
    // A message in the message field (written over what was there, as the panel always did)
    // and in the list that shut_down writes below the panel.
    void show_message(std::string shown);
    // After a resize or a stop the screen may have lost the panel: it is drawn again with what
    // it showed, or, where it no longer fits, the run goes on in the plain log below it.
    bool follow_screen_change();
    // Box characters are code page 437 bytes; a UTF-8 terminal gets their Unicode forms.
    std::string box_line(std::string_view cp437_line) const;

    platform::console& console_;
    clock now_;
    std::array<std::string, 4> fields_;  // what each field is to show
    std::array<std::string, 4> drawn_;   // what each field shows on the screen
    std::optional<std::chrono::steady_clock::time_point> last_frame_;  // none: never drawn
    std::vector<std::string> messages_;  // every message shown, with its detail lines
    std::unique_ptr<panel> plain_;       // the plain log, once the panel no longer fits
};

}  // namespace kova
