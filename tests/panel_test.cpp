/*
 * Tests the console status display by what ends up on the screen, not only by the bytes sent. The
 * panel writes into an in-memory console, and screen_model replays that collected output onto a
 * grid, so that rows, cells and the cursor can be compared. The fixture also supplies a clock that
 * tests can hold, because some fields are drawn at most once a frame. Tests without the fixture
 * look at the raw output for the choice between panel and plain log, the character sets, small
 * screens and the log's exact text.
 */
#include "console/panel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include <vector>

#include "console/plain_log.h"
#include "console/terminal_panel.h"
#include "platform/memory_console.h"

namespace kova {
namespace {

// Plays console output onto a grid of cells, as a terminal with automatic margins would:
// clear, cursor positioning, cursor visibility, CR, LF and wrapping at the right edge.
class screen_model {
public:
    // The grid starts blank with the cursor at the top left, so whatever a test finds in it came
    // from the bytes it played.
    screen_model(int columns, int rows)
        : columns_(columns), rows_(rows), cells_(rows, std::vector<std::string>(columns, " ")) {}

    // Consumes the bytes from left to right; each branch must move `i` on past what it handled.
    // The cursor and the cells stay as they are between calls, so output can be played in pieces,
    // as long as no sequence is split.
    void play(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            if (bytes[i] == '\x1b') {
                // Goes on right behind the final letter of the sequence, so none of its bytes land
                // in a cell.
                i = play_escape(bytes, i);
            } else if (bytes[i] == '\r') {
                column_ = 0;
                ++i;
            } else if (bytes[i] == '\n') {
                line_feed();
                ++i;
            } else {
                std::size_t length = 1;  // one cell per UTF-8 sequence or per other byte
                // The box-drawing characters take three bytes in UTF-8 (0xe2 0x94 0x80 for the
                // horizontal line), yet fill one column. Counting them by bytes would push the
                // right border out of place.
                if ((static_cast<unsigned char>(bytes[i]) & 0xe0) == 0xe0 && uses_utf8) {
                    length = 3;
                }
                put(std::string(bytes.substr(i, length)));
                i += length;
            }
        }
    }

    // A cell can hold several bytes, so the result may be longer in bytes than the screen is wide.
    std::string row(int number) const {  // counted from 1
        std::string text;
        for (const auto& cell : cells_[number - 1]) {
            text += cell;
        }
        return text;
    }
    // `width` cells of a row from `column` on (both counted from 1).
    std::string cells(int row_number, int column, int width) const {
        std::string text;
        // Counts cells, not bytes: cells(13, 64, 1) gives the whole three-byte border character.
        // The range must lie inside the row, as it does not run on into the next one.
        for (int c = column - 1; c < column - 1 + width; ++c) {
            text += cells_[row_number - 1][c];
        }
        return text;
    }
    int cursor_column() const { return column_ + 1; }
    int cursor_row() const { return row_ + 1; }
    // Starts as true, so a test that wants to see the cursor shown again has to have it hidden
    // first.
    bool cursor_visible = true;
    bool uses_utf8 = true;

private:
    // Handles the sequence that starts at `at` and returns the index behind it. The sequence must
    // end in one of the four letters looked for. For "\x1b[5;3H" the body, without the ESC and the
    // bracket, is "5;3", which sets row_ to 4 and column_ to 2.
    std::size_t play_escape(std::string_view bytes, std::size_t at) {
        const auto end = bytes.find_first_of("HJlh", at);
        const std::string body(bytes.substr(at + 2, end - at - 2));
        switch (bytes[end]) {
            case 'H': {
                const auto semicolon = body.find(';');
                // Without a semicolon the position is taken as home, the top left cell.
                row_ =
                    semicolon == std::string::npos ? 0 : std::stoi(body.substr(0, semicolon)) - 1;
                column_ =
                    semicolon == std::string::npos ? 0 : std::stoi(body.substr(semicolon + 1)) - 1;
                break;
            }
            // Blanks the whole grid whatever the parameter is, and leaves the cursor where it was.
            case 'J':
                for (auto& r : cells_) {
                    std::fill(r.begin(), r.end(), " ");
                }
                break;
            case 'l':
                cursor_visible = false;
                break;
            case 'h':
                cursor_visible = true;
                break;
        }
        return end + 1;
    }
    // Keeps the column, as a bare LF does; only CR goes back to the first one. On the last row
    // nothing moves and nothing scrolls, so rows checked by number keep their content.
    void line_feed() {
        if (row_ + 1 < rows_) {
            ++row_;
        }
    }
    void put(std::string cell) {
        // The wrap waits for the next character: after the 80th cell of an 80-column row column_
        // is 80 and the cursor is still on that row. A CR LF behind a full row therefore moves
        // down one row, not two.
        if (column_ >= columns_) {
            column_ = 0;
            line_feed();
        }
        cells_[row_][column_++] = std::move(cell);
    }

    int columns_, rows_;
    // Both count from 0, while the sequences and the public methods count from 1.
    int column_ = 0, row_ = 0;
    // Strings rather than chars, since one cell may hold a three-byte character.
    std::vector<std::vector<std::string>> cells_;
};

// Entry 0 belongs on screen row 5 and entry 10 on row 15. The two leading blanks put the left
// border in column 3, and the 62 cells of the box end in column 64. The labels leave column 19 as
// the first one of the values, which is why the tests read cells from there.
const std::vector<std::string> expected_box = {
    "  ┌────────────────────────────────────────────────────────────┐",
    "  │                         KOVA v1.00                         │",
    "  │                             by                             │",
    "  │                        Quelvaranthe                        │",
    "  ├────────────────────────────────────────────────────────────┤",
    "  │                                                            │",
    "  │ Processing:                                                │",
    "  │ Comments  :                                                │",
    "  │ Last .STR :                                                │",
    "  │ Last Msg  :                                                │",
    "  └────────────────────────────────────────────────────────────┘",
};

// Rows of the model are 80 cells wide and the expected texts are not, so the blanks at the end are
// dropped before comparing. Blanks at the front stay, as they show the column.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

struct terminal_fixture : ::testing::Test {
    // The order of the members matters: `status` is built from the console and a lambda that reads
    // `time` and `clock_held`, so these three must be initialised before it.
    platform::memory_console console{true, platform::screen_size{80, 25}};
    // The clock moves on by more than a frame at every look, unless a test holds it.
    std::chrono::steady_clock::time_point time{};
    bool clock_held = false;
    terminal_panel status{console, [this] {
                              if (!clock_held) {
                                  time += terminal_panel::frame + std::chrono::milliseconds(1);
                              }
                              return time;
                          }};

    // Replays everything in console.output on a fresh grid at each call. A test that replaces or
    // clears the output thereby also drops what had been drawn before.
    screen_model screen() const {
        screen_model model(80, 25);
        model.play(console.output);
        return model;
    }
};

TEST_F(terminal_fixture, DrawsTheBoxAtColumnThreeRowsFiveToFifteen) {
    // Would still show in row 1 if drawing the panel did not clear the screen first.
    console.output = "garbage left on the screen";
    status.draw_panel();
    const auto shown = screen();
    for (int row = 1; row <= 25; ++row) {
        const std::string expected = row >= 5 && row <= 15 ? expected_box[row - 5] : "";
        EXPECT_EQ(trimmed(shown.row(row)), expected) << "row " << row;
    }
}

TEST_F(terminal_fixture, FieldsArePaddedCutAndOverwritten) {
    status.draw_panel();
    // The longer names go first, so that any tail they leave behind the shorter ones would show.
    status.show_processing("A_VERY_LONG_NAME.C");
    status.show_processing("MAIN.C");
    status.show_last_string_file("A_VERY_LONG_NAME.STR");
    status.show_last_string_file("MAIN.STR");
    status.show_comments(9);
    status.show_comments(10);
    const auto shown = screen();
    EXPECT_EQ(trimmed(shown.row(11)),
              "  │ Processing:   MAIN.C                                       │");
    EXPECT_EQ(shown.cells(12, 19, 3), "10 ");
    EXPECT_EQ(shown.cells(13, 19, 16), "MAIN.STR        ");
    // The right border of the row must survive the long name.
    EXPECT_EQ(shown.cells(13, 64, 1), "│");
}

TEST_F(terminal_fixture, MessagesKeepTheTailOfALongerOneAndLongOnesWrap) {
    status.draw_panel();
    // 67 characters from column 19 on: 62 fit up to column 80, and the last five, "sing!", wrap
    // into row 15.
    status.show_warning("Cannot access string file 12 (MENU_TEXTS.STR) - Not Processing!");
    // 32 characters, so the warning's text from its 33rd character on stays visible behind it.
    status.show_error("Cannot access make listfile!");
    const auto shown = screen();
    EXPECT_EQ(trimmed(shown.row(14)),
              "  │ Last Msg  :   (E) Cannot access make listfile! (MENU_TEXTS.STR) - Not Proces");
    // The warning ran past the box's border and on into row 15 from column 1, over the corner.
    EXPECT_EQ(shown.cells(15, 1, 6), "sing!─");
}

TEST_F(terminal_fixture, ControlBytesInAMessageAreShownEscaped) {
    status.draw_panel();
    // Sent raw, the sequence would clear the model's screen and the line feed would move the
    // cursor; escaped, they take up 9 ordinary cells.
    status.show_warning("name\x1b[2J\n");
    EXPECT_EQ(screen().cells(14, 19, 22), "(W) name\\x1b[2J\\n     ");
}

TEST_F(terminal_fixture, ShutDownShowsTheCursorAtColumnOneRowTwenty) {
    // Hidden beforehand, so that a visible cursor at the end is the work of shut_down.
    console.hide_cursor();
    status.draw_panel();
    status.shut_down();
    const auto shown = screen();
    EXPECT_TRUE(shown.cursor_visible);
    EXPECT_EQ(shown.cursor_column(), 1);
    EXPECT_EQ(shown.cursor_row(), 20);
}

// After a resize, or when the run goes on after Ctrl-Z, the panel is drawn again with what it
// showed; on a screen it no longer fits the run goes on in the plain log below it.
TEST_F(terminal_fixture, AChangedScreenGetsThePanelAgainOrThePlainLog) {
    status.draw_panel();
    status.show_processing("MAIN.C");
    status.show_comments(7);
    status.show_warning("Cannot open KOVA.CFG");
    // Replaces the recorded output, so the box and the earlier values can be found below only if
    // they were drawn a second time.
    console.output = "\x1b[2Jthe shell cleared the screen";
    // The same size again still counts as a change; the redraw is expected by the time the next
    // field has been shown.
    console.resize(platform::screen_size{80, 25});
    status.show_last_string_file("MAIN.STR");
    const auto redrawn = screen();
    EXPECT_EQ(trimmed(redrawn.row(5)), expected_box[0]);
    EXPECT_EQ(redrawn.cells(11, 19, 6), "MAIN.C");
    EXPECT_EQ(redrawn.cells(12, 19, 1), "7");
    EXPECT_EQ(redrawn.cells(13, 19, 8), "MAIN.STR");
    EXPECT_EQ(redrawn.cells(14, 19, 24), "(W) Cannot open KOVA.CFG");

    // Too small both ways for the box, which needs 64 columns and 20 rows.
    console.resize(platform::screen_size{40, 12});
    console.output.clear();
    status.show_processing("MENU.C");
    status.show_final_count(9);
    status.shut_down();
    // Compares from the first "Processing" on, leaving open what is written before the log's
    // lines.
    EXPECT_EQ(console.output.substr(console.output.find("Processing")),
              "Processing: MENU.C\nComments: 9\n\x1b[?25h");
}

// The fields that change with every source and annotation are drawn at most once a frame;
// messages and the final values at once, with whatever is pending.
TEST_F(terminal_fixture, FieldsAreDrawnOnceAFrameAndMessagesAtOnce) {
    // Time now moves only where the test adds to it, so all calls up to that point fall into one
    // frame.
    clock_held = true;
    status.draw_panel();
    status.show_processing("A.C");  // the first is drawn
    for (std::uint32_t count = 1; count <= 500; ++count) {
        status.show_processing("B.C");
        status.show_comments(count);
    }
    EXPECT_EQ(screen().cells(11, 19, 3), "A.C");
    EXPECT_EQ(trimmed(screen().cells(12, 19, 3)), "");
    const std::size_t drawn = console.output.size();
    status.show_comments(501);
    EXPECT_EQ(console.output.size(), drawn);  // nothing new within the frame
    // Exactly one frame is enough. The next call draws both waiting fields: B.C, held back since
    // the loop, and the count 502, the latest one.
    time += terminal_panel::frame;
    status.show_comments(502);
    EXPECT_EQ(screen().cells(11, 19, 3), "B.C");
    EXPECT_EQ(screen().cells(12, 19, 3), "502");
    status.show_comments(503);
    status.show_warning("Cannot open KOVA.CFG");  // at once, and the pending count with it
    EXPECT_EQ(screen().cells(12, 19, 3), "503");
    EXPECT_EQ(screen().cells(14, 19, 24), "(W) Cannot open KOVA.CFG");
    status.show_comments(504);
    // Drawn without waiting for the frame to end, in place of the pending 504.
    status.show_final_count(505);
    EXPECT_EQ(screen().cells(12, 19, 3), "505");
}

// The message field is written over as the panel always did; below the panel, once the run
// ends, every message is listed whole and in order, with its detail line.
TEST_F(terminal_fixture, EveryMessageIsListedBelowThePanelAtTheEnd) {
    status.draw_panel();
    status.show_warning("Cannot access string file 12 (MENU_TEXTS.STR) - Not Processing!");
    status.show_error("Cannot create output file!");
    status.show_detail("main.c: Permission denied");
    status.shut_down();
    const auto shown = screen();
    // The field still holds the error: the detail line that came after it is left to the list
    // below.
    EXPECT_EQ(shown.cells(14, 19, 30), "(E) Cannot create output file!");
    EXPECT_EQ(trimmed(shown.row(20)),
              "(W) Cannot access string file 12 (MENU_TEXTS.STR) - Not Processing!");
    EXPECT_EQ(trimmed(shown.row(21)), "(E) Cannot create output file!");
    EXPECT_EQ(trimmed(shown.row(22)), "    main.c: Permission denied");
    // Three lines from row 20 on leave the cursor on row 23, below the list.
    EXPECT_EQ(shown.cursor_row(), 23);
    EXPECT_TRUE(shown.cursor_visible);
}

TEST(TerminalPanel, TheBoxIsDrawnInTheTerminalsCharacterSet) {
    const struct {
        platform::character_set characters;
        std::string top, tee_row, bottom;
    } cases[] = {
        {platform::character_set::cp437, "\xda" + std::string(60, '\xc4') + "\xbf",
         "\xc3" + std::string(60, '\xc4') + "\xb4", "\xc0" + std::string(60, '\xc4') + "\xd9"},
        {platform::character_set::other, "+" + std::string(60, '-') + "+",
         "+" + std::string(60, '-') + "+", "+" + std::string(60, '-') + "+"},
    };
    for (const auto& c : cases) {
        platform::memory_console console(true, platform::screen_size{80, 25}, c.characters);
        terminal_panel(console).draw_panel();
        // Looks at raw bytes, since the model's cells are made for UTF-8. Rows 5, 9 and 15 are the
        // top, the divider and the bottom of the box.
        EXPECT_NE(console.output.find("\x1b[5;3H" + c.top + "\r\n"), std::string::npos);
        EXPECT_NE(console.output.find("\x1b[9;3H" + c.tee_row + "\r\n"), std::string::npos);
        EXPECT_NE(console.output.find("\x1b[15;3H" + c.bottom + "\r\n"), std::string::npos);
        if (c.characters == platform::character_set::other) {
            EXPECT_NE(console.output.find("\x1b[11;3H| Processing:"), std::string::npos);
            // Without a known character set the whole output has to stay within ASCII, not just
            // the borders.
            for (const char byte : console.output) {
                EXPECT_LT(static_cast<unsigned char>(byte), 0x80);
            }
        }
    }
}

// The panel is drawn only where it fits: 64 columns for the box, 20 rows for the final cursor.
TEST(MakePanel, ThePanelNeedsATerminalOfItsSizeElseThePlainLog) {
    const struct {
        bool terminal;
        std::optional<platform::screen_size> size;
        bool panel;
    } cases[] = {
        {true, platform::screen_size{80, 24}, true},
        {true, platform::screen_size{64, 20}, true},
        {true, std::nullopt, true},  // a size that cannot be read
        {true, platform::screen_size{63, 25}, false},
        {true, platform::screen_size{80, 19}, false},
        {true, platform::screen_size{50, 12}, false},
        {false, platform::screen_size{80, 25}, false},
    };
    for (const auto& c : cases) {
        platform::memory_console console(c.terminal, c.size);
        const auto status = make_panel(console);
        status->draw_panel();
        status->shut_down();
        // The first bytes tell the two apart: the panel begins by clearing the screen, the log
        // with its title line.
        EXPECT_EQ(console.output.starts_with("\x1b[2J"), c.panel) << console.output;
        EXPECT_EQ(console.output.starts_with("KOVA v1.00\n"), !c.panel) << console.output;
        // On a terminal the cursor is shown again at the end either way.
        EXPECT_EQ(console.output.find("\x1b[?25h") != std::string::npos, c.terminal);
    }
}

TEST(TerminalPanel, PositionsOutsideTheScreenAreIgnored) {
    // Built directly, because make_panel would choose the plain log for this size. Rows up to 12
    // are still drawn, while moves to rows 13 and 20 must send nothing.
    platform::memory_console console(true, platform::screen_size{40, 12});
    terminal_panel status(console);
    status.draw_panel();
    status.shut_down();
    EXPECT_NE(console.output.find("\x1b[5;3H"), std::string::npos);
    EXPECT_EQ(console.output.find("\x1b[13;3H"), std::string::npos);  // row 13 of 12
    EXPECT_EQ(console.output.find("\x1b[20;1H"), std::string::npos);
    EXPECT_NE(console.output.find("\x1b[?25h"), std::string::npos);
}

TEST(PlainLog, OneLinePerEventAndNoEscapeSequence) {
    // Not a terminal, so make_panel gives the plain log.
    platform::memory_console console(false);
    const auto status = make_panel(console);
    status->draw_panel();
    status->show_warning("Cannot open KOVA.CFG");
    status->show_processing("MAIN.C");
    // Neither this nor the running count gets a line in the log; only the final count is printed.
    status->show_last_string_file("MAIN.STR");
    status->show_comments(1);
    status->show_error("String file 1 (X\n) has 0 strings - Not Processing!");
    // An error number adds a detail line with the system's text for it. The next failure has 0
    // there and gives its own text instead, and the one after has no detail, so its message stands
    // alone.
    status->show(failure{failure_kind::cannot_write_output, "main.c", ENOSPC});
    status->show(failure{failure_kind::cannot_create_backup, "MAIN.C", 0, "no \".c\""});
    status->show(failure{failure_kind::no_string_file_names});
    // The message names the file as X.STR, the detail line gives the path. This kind is reported
    // as a warning, (W), unlike the three failures before it.
    status->show(failure::of_string_file(failure_kind::cannot_access_string_file, 3, "X.STR",
                                         "S\\X.STR", ENOENT));
    status->show_final_count(1);
    status->shut_down();
    // Called on the console itself: when it is not a terminal, these must add nothing to the
    // output compared below.
    console.hide_cursor();
    console.clear_screen();
    console.move_to(1, 1);
    EXPECT_EQ(console.output,
              "KOVA v1.00\n"
              "(W) Cannot open KOVA.CFG\n"
              "Processing: MAIN.C\n"
              "(E) String file 1 (X\\n) has 0 strings - Not Processing!\n"
              "(E) Cannot write output file!\n"
              "    main.c: No space left on device\n"
              "(E) Cannot create backup file!\n"
              "    MAIN.C: no \".c\"\n"
              "(E) No string file names found to process.\n"
              "(W) Cannot access string file 3 (X.STR) - Not Processing!\n"
              "    S\\X.STR: No such file or directory\n"
              "Comments: 1\n");
}

}  // namespace
}  // namespace kova
