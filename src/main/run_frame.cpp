#include "main/run_frame.h"

#include <new>
#include <variant>

#include "annotate/annotator.h"
#include "annotate/string_file_dump.h"
#include "catalogue/registration.h"
#include "catalogue/string_store.h"
#include "common/settings.h"
#include "common/text.h"
#include "console/messages.h"
#include "console/panel.h"
#include "lsp/serve.h"
#include "main/command_line.h"
#include "platform/memory_console.h"
#include "platform/system.h"
#include "walk/check.h"
#include "walk/report.h"
#include "walk/walk.h"

namespace kova {

namespace {
// The stages of a run; what a check found, in check mode.
// The error and warning lines of a plain log, with their detail lines.
std::vector<std::string> messages_of(std::string_view log) {
    std::vector<std::string> messages;
    for (const auto line : lines_of(log)) {
        const std::string_view text = without_line_end(line);
        if (text.starts_with("(E) ") || text.starts_with("(W) ") ||
            (text.starts_with("    ") && !messages.empty())) {
            messages.emplace_back(text);
        }
    }
    return messages;
}

// With `captured_log` (a report) the run's own log is held there and its messages go into the
// report.
check_result run_stages(run_settings settings, platform_services services, panel& status,
                        const platform::memory_console* captured_log = nullptr,
                        bool* reported = nullptr) {
    // Runs in one directory do not overlap: a run that writes holds it alone, checks and reports
    // share it. Where no lock can be had at all (a file system without locks) the run goes on.
    const bool writes = !settings.pipeline.check && settings.pipeline.report == report_format::none;
    int lock_error = 0;
    auto lock = services.files.lock_current_directory(!writes, false, lock_error);
    if (!lock && lock_error == 0) {
        status.show_note("Waiting for another KOVA run in this directory...");
        lock = services.files.lock_current_directory(!writes, true, lock_error);
    }
    slot_table slots{};
    if (const auto warning = load_aliases(services.files, slots)) {
        status.show(*warning);
    }
    if (const auto error =
            load_string_file_names(services.files, slots, settings.flags.name_count)) {
        status.show(*error);
        return {};
    }
    // The check and the report say where the configuration is read in a way its author cannot
    // have meant.
    std::vector<std::string> traps;
    if (settings.pipeline.check || settings.pipeline.report != report_format::none) {
        for (const auto& trap : configuration_traps(services.files)) {
            traps.push_back(configuration_warning(trap));
        }
    }
    if (settings.pipeline.check && settings.pipeline.report == report_format::none) {
        for (const auto& line : traps) {
            services.console.write(line);
        }
    }
    string_store store(services.files);
    for (const auto& warning : check_string_files(store, slots, settings.string_directory)) {
        status.show(warning);
    }
    // With every registered file dropped (a mistyped string directory, say) a run would only
    // strip the annotations of every source.
    if (!any_string_file(slots)) {
        status.show(failure{failure_kind::no_string_file_names});
        return {};
    }
    // A run that writes reports no dangling reference: the engine lists none for it.
    const source_annotator annotator(
        {slots, store, settings.flags.name_count},
        {settings.flags.c_comments, settings.flags.quote_text, settings.flags.show_file,
         settings.pipeline.utf8, settings.pipeline.report != report_format::none, !writes});
    if (settings.pipeline.report != report_format::none) {
        const usage_report report =
            report_listfile(settings, services.files, annotator, slots, store, status);
        auto messages = messages_of(captured_log->output);
        for (auto& line : traps) {
            line.pop_back();  // its line end: a message is one line
            messages.push_back(std::move(line));
        }
        services.console.write(settings.pipeline.report == report_format::json
                                   ? report_json(report, store, messages, settings.pipeline.utf8)
                                   : report_text(report, store, messages, settings.pipeline.utf8));
        *reported = true;
        return {report.out_of_date, !report.missing.empty()};
    }
    if (settings.pipeline.check) {
        return check_listfile(settings, services.files, annotator, slots, status, services.console);
    }
    run_listfile(settings, services.files, annotator, slots, status);
    return {};
}

// The exit status: 2 after an error (the walk stopped short or never started); in check mode 1
// when a source is out of date (or, with --strict, holds a dangling reference); 0 otherwise.
constexpr int status_done = 0;
constexpr int status_out_of_date = 1;
constexpr int status_error = 2;

int exit_status(const check_result& result, const pipeline_options& pipeline, bool error_shown) {
    if (error_shown) {
        return status_error;
    }
    const bool out_of_date = result.out_of_date || (pipeline.strict && result.dangling);
    const bool compares = pipeline.check || pipeline.report != report_format::none;
    return compares && out_of_date ? status_out_of_date : status_done;
}

void write_usage(platform::console& console, const usage_request& usage) {
    console.write(usage_text());
    if (!usage.problem.empty()) {
        console.write(usage.problem + "\n");
    }
    console.show_cursor();
}
// --lsp: the protocol on standard input and output; nothing else is written there.
int run_language_server(const lsp_request& request, platform_services& services) {
    if (services.streams == nullptr) {
        return status_error;
    }
    lsp::language_server server(services.files,
                                {platform::current_directory(), platform::change_directory,
                                 request.string_directory, request.listfile, request.utf8});
    return lsp::serve(server, *services.streams);
}

// --dump: the records as text, or the plain log's error why the file is no string file.
int run_dump(const dump_request& dump, platform_services& services) {
    string_store store(services.files);
    auto opened = store.open_string_file(0, "", dump.file);
    if (opened) {
        opened->kind = failure_kind::cannot_read_string_file;
    }
    const expected<std::string> text =
        opened ? expected<std::string>(*opened)
               : dump_string_file(store.descriptor(0), dump.file, dump.utf8);
    if (text) {
        services.console.write(*text);
    } else {
        const auto log = make_plain_log(services.console);
        error_watch(*log).show(text.error());
    }
    services.console.show_cursor();  // main hid it
    return text ? status_done : status_error;
}
}  // namespace

int run(const std::vector<std::string>& arguments, platform_services services) {
    const command_line parsed = parse_command_line(arguments);
    if (const auto* usage = std::get_if<usage_request>(&parsed)) {
        write_usage(services.console, *usage);
        // Asking for the usage text is no failure; a command line that cannot be run is.
        return usage->asked ? status_done : status_error;
    }
    if (std::holds_alternative<help_request>(parsed) ||
        std::holds_alternative<version_request>(parsed)) {
        services.console.write(std::holds_alternative<help_request>(parsed) ? help_text()
                                                                            : version_text());
        services.console.show_cursor();
        return 0;
    }
    if (const auto* server = std::get_if<lsp_request>(&parsed)) {
        return run_language_server(*server, services);
    }
    if (const auto* dump = std::get_if<dump_request>(&parsed)) {
        return run_dump(*dump, services);
    }
    const auto& settings = std::get<run_settings>(parsed);
    if (settings.pipeline.report != report_format::none) {
        // The report is all that is written: the run's own log is held and its messages go
        // into the report.
        platform::memory_console captured(false);
        const auto shown = make_plain_log(captured);
        error_watch status(*shown);
        bool reported = false;
        const auto found = run_stages(settings, services, status, &captured, &reported);
        if (!reported) {
            // An error before the walk: there is no report, only its messages.
            for (const auto& message : messages_of(captured.output)) {
                services.console.write(message + "\n");
            }
        }
        services.console.show_cursor();  // main hid it
        return exit_status(found, settings.pipeline, status.error_shown());
    }
    // A check reports in the plain log, also on a terminal.
    const auto shown = settings.pipeline.check || settings.pipeline.plain
                           ? make_plain_log(services.console)
                           : make_panel(services.console);
    error_watch status(*shown);
    status.draw_panel();
    check_result found;
    try {
        found = run_stages(settings, services, status);
    } catch (const std::bad_alloc&) {
        // What was staged is dropped with the file system; the sources stay as they were.
        status.show(failure{failure_kind::out_of_memory});
    }
    status.shut_down();
    return exit_status(found, settings.pipeline, status.error_shown());
}

}  // namespace kova
