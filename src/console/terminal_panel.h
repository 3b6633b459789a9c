#pragma once

#include <array>
#include <memory>
#include <string>

#include "console/panel.h"

namespace kova {

class terminal_panel final : public panel {
public:
    explicit terminal_panel(platform::console& console) : console_(console) {}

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
    void write_at(panel_field field, std::string_view text);
    // After a resize or a stop the screen may have lost the panel: it is drawn again with what
    // it showed, or, where it no longer fits, the run goes on in the plain log below it.
    bool follow_screen_change();
    // Box characters are code page 437 bytes; a UTF-8 terminal gets their Unicode forms.
    std::string box_line(std::string_view cp437_line) const;

    platform::console& console_;
    std::array<std::string, 4> fields_;  // what each field shows now
    std::unique_ptr<panel> plain_;       // the plain log, once the panel no longer fits
};

}  // namespace kova
