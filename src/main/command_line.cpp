#include "main/command_line.h"

#include "common/text.h"

namespace kova {

namespace {
// A question mark as the first or second character of the first argument: "/?", "-?", "?".
bool asks_for_usage(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return false;
    }
    const std::string& first = arguments.front();
    return (!first.empty() && first[0] == '?') || (first.size() > 1 && first[1] == '?');
}

// Applies an option word ("-B", "/b", ...) to the flags; false when the word is no option.
bool apply_option(std::string_view word, run_flags& flags) {
    if (word.size() != 2 || (word[0] != '-' && word[0] != '/')) {
        return false;
    }
    switch (ascii_upper(word[1])) {
        case 'B':
            flags.backup = false;
            return true;
        case 'C':
            flags.c_comments = true;
            return true;
        case 'Q':
            flags.quote_text = true;
            return true;
        case 'F':
            flags.show_file = true;
            return true;
        default:
            return false;
    }
}

}  // namespace

command_line parse_command_line(const std::vector<std::string>& arguments) {
    // Long options ("--...") count wherever they stand, also behind the listfile name; the
    // rest of the command line is read as if they were not there.
    std::vector<std::string> rest;
    pipeline_options pipeline;
    bool help = false, version = false, dump = false, lsp = false;
    std::string unknown;
    for (const auto& argument : arguments) {
        if (!argument.starts_with("--")) {
            rest.push_back(argument);
        } else if (argument == "--check") {
            pipeline.check = true;
        } else if (argument == "--strict") {
            pipeline.strict = true;
        } else if (argument == "--utf8") {
            pipeline.utf8 = true;
        } else if (argument == "--plain") {
            pipeline.plain = true;
        } else if (argument == "--report" || argument == "--report=text") {
            pipeline.report = report_format::text;
        } else if (argument == "--report=json") {
            pipeline.report = report_format::json;
        } else if (argument == "--lsp") {
            lsp = true;
        } else if (argument == "--dump") {
            dump = true;
        } else if (argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (unknown.empty()) {
            unknown = argument;
        }
    }
    if (!unknown.empty()) {
        return usage_request{false, "Unknown option: " + unknown};
    }
    if (help) {
        return help_request{};
    }
    if (version) {
        return version_request{};
    }
    if (asks_for_usage(rest)) {
        return usage_request{true, {}};
    }
    if (lsp) {
        if (dump || pipeline.check || pipeline.strict || pipeline.report != report_format::none ||
            rest.size() > 2) {
            return usage_request{false, "--lsp takes a string directory and a listfile at most"};
        }
        lsp_request server;
        server.utf8 = pipeline.utf8;
        if (!rest.empty()) {
            server.string_directory = rest[0];
        }
        if (rest.size() > 1) {
            server.listfile = rest[1];
        }
        return server;
    }
    if (dump) {
        if (pipeline.check || pipeline.strict || pipeline.report != report_format::none) {
            return usage_request{false, "--dump cannot be combined with --check or --report"};
        }
        if (rest.size() != 1) {
            return usage_request{false, "--dump takes one string file"};
        }
        return dump_request{rest.front(), pipeline.utf8};
    }
    run_settings settings;
    settings.pipeline = pipeline;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (apply_option(rest[i], settings.flags)) {
            continue;
        }
        // The first word that is no option is the directory; the listfile must follow it. A
        // make line whose listfile variable came out empty ends here, and make must stop.
        if (i + 1 >= rest.size()) {
            break;
        }
        // --strict changes only what a check or a report exits with: a writing run with it
        // would do what the user meant to check.
        if (pipeline.strict && !pipeline.check && pipeline.report == report_format::none) {
            return usage_request{false, "--strict needs --check or --report"};
        }
        settings.string_directory = normalised_string_directory(rest[i]);
        settings.listfile_name = rest[i + 1];
        return settings;
    }
    return usage_request{};  // too few arguments: nothing, or no listfile name
}

std::string usage_text() {
    std::string text = "Usage: ";
    text += program_name;
    text +=
        " [-B] [-C] [-Q] [-F] path file\n\n"
        "       -B  Do NOT create backup files\n"
        "       -C  Use C style comments instead of C++\n"
        "       -Q  Surround string with single quotes\n"
        "       -F  Include string filename on comment line\n"
        "     path  Location of string files\n"
        "     file  Listfile created by make (files to process)\n\n";
    return text;
}

}  // namespace kova

namespace kova {

std::string help_text() {
    return usage_text() +
           "Long options, anywhere on the command line:\n"
           "  --check    Write nothing; report the sources whose annotations are out of date\n"
           "             (exit status 1), their dangling string references, and errors (2)\n"
           "  --strict   With --check or --report, dangling string references count as out\n"
           "             of date\n"
           "  --utf8     Take record texts as code page 437 and write them as UTF-8\n"
           "  --plain    The plain log, one line an event, also on a terminal\n"
           "  --report   Write nothing; list which records of each string file the sources\n"
           "             call, which they never call, calls of missing records and records\n"
           "             with the same text (--report=json: the same as JSON)\n"
           "  --dump     KOVA --dump [--utf8] FILE.STR: write every record of a string file\n"
           "             as NUMBER: TEXT, after a line with its layout\n"
           "  --lsp      KOVA --lsp [path [file]]: a language server for editors (the\n"
           "             Language Server Protocol over standard input and output)\n"
           "  --help     Show this text\n"
           "  --version  Show the version\n";
}

std::string version_text() {
    return std::string(program_name) + " " + std::string(program_version) + "\n";
}

}  // namespace kova
