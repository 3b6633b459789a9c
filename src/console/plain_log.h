#pragma once

#include "console/panel.h"

namespace kova {

// The panel's events as lines of plain text, without escape sequences, for make's log:
//   KOVA v1.00
//   Processing: MAIN.C
//   (W) Cannot open KOVA.CFG
//   (E) Cannot write output file!
//       main.c: No space left on device
//   Comments: 12
class plain_log final : public panel {
public:
    explicit plain_log(platform::console& console) : console_(console) {}

    void draw_panel() override;
    void show_error(std::string_view text) override;
    void show_warning(std::string_view text) override;
    void show_note(std::string_view text) override { write_line(text); }
    void show_detail(std::string_view text) override;
    void show_processing(std::string_view source_name) override;
    void show_comments(std::uint32_t) override {}
    void show_final_count(std::uint32_t count) override;
    void show_last_string_file(std::string_view) override {}
    // Shows the cursor again: a terminal too small for the panel gets the plain log.
    void shut_down() override { console_.show_cursor(); }

private:
    void write_line(std::string_view text);

    platform::console& console_;
};

}  // namespace kova
