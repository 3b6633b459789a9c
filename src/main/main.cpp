#include "console/panel.h"
#include "main/run_frame.h"
#include "platform/break_handler.h"
#include "platform/posix_console.h"
#include "platform/posix_file_system.h"

int main(int argc, char** argv) {
    kova::platform::posix_console console;
    kova::platform::posix_file_system files;

    console.hide_cursor();
    kova::platform::install_break_handler(console.show_cursor_at_sequence(
        kova::shut_down_position.column, kova::shut_down_position.row));

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kova::run(arguments, {console, files});
}
