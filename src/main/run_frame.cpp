#include "main/run_frame.h"

#include <variant>

#include "common/settings.h"
#include "console/panel.h"

namespace kova {

namespace {
// Registration and the listfile walk come in later stages; for now every run ends as one
// without BBSUTL.C does.
bool load_string_file_names(panel& status) {
    status.show_error("Cannot open BBSUTL.C");
    return false;
}

void run_stages(const run_settings&, platform_services, panel& status) {
    if (!load_string_file_names(status)) {
        return;
    }
}
}  // namespace

int run(const std::vector<std::string>& arguments, platform_services services) {
    const command_line parsed = parse_command_line(arguments);
    if (std::holds_alternative<usage_request>(parsed)) {
        services.console.write(usage_text());
        services.console.show_cursor();
        return 0;
    }
    const auto& settings = std::get<run_settings>(parsed);
    const auto status = make_panel(services.console);
    status->draw_panel();
    run_stages(settings, services, *status);
    status->shut_down();
    return 0;
}

}  // namespace kova
