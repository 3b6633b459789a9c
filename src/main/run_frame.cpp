#include "main/run_frame.h"

#include <variant>

#include "annotate/annotator.h"
#include "annotate/listfile.h"
#include "catalogue/registration.h"
#include "catalogue/string_store.h"
#include "common/settings.h"
#include "console/panel.h"

namespace kova {

namespace {
void run_stages(run_settings settings, platform_services services, panel& status) {
    slot_table slots{};
    load_aliases(services.files, slots, status);
    if (!load_string_file_names(services.files, slots, settings.flags, status)) {
        return;
    }
    string_store store(services.files);
    check_string_files(store, slots, settings.string_directory, status);
    source_annotator annotator(settings.flags, slots, store, status);
    process_listfile(settings, services.files, annotator, store, status);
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
