#include "console/panel.h"
#include "main/run_frame.h"
#include "platform/break_handler.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/standard_streams.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    // Before any file is opened: a closed standard output would otherwise be the first file
    // opened, and the log would be written into it.
    kova::platform::prepare_process();
    int status = 0;
    {
        const auto console = kova::platform::make_native_console();
        const auto files = kova::platform::make_native_file_system();

        console->hide_cursor();
        kova::platform::install_break_handler(*console, kova::shut_down_position.column,
                                              kova::shut_down_position.row);

        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        status =
            kova::run(arguments, {*console, *files, &kova::platform::native_standard_streams()});
    }
    // Everything is cleaned up: a break that came meanwhile still ends the process as a break.
    kova::platform::end_process(status);
}
