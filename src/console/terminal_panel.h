#pragma once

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
    void show_processing(std::string_view source_name) override;
    void show_comments(std::uint32_t count) override;
    void show_final_count(std::uint32_t count) override;
    void show_last_string_file(std::string_view name) override;
    void shut_down() override;

private:
    void write_at(panel_field field, std::string_view text);
    // Box characters are code page 437 bytes; a UTF-8 terminal gets their Unicode forms.
    std::string box_line(std::string_view cp437_line) const;

    platform::console& console_;
};

}  // namespace kova
