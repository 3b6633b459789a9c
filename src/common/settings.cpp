/*
 * Turns the command-line words into run settings, or into a usage request when help is asked for
 * or a word is missing. Option words are taken from the front up to the first other word, which is
 * the directory; the word behind it is the listfile. The words must come without the program's own
 * name, since the first one is already examined as an argument. The pipeline options keep their
 * defaults here.
 */
#include "common/settings.h"

#include "common/text.h"

namespace kova {

namespace {
// The question mark counts as first or second character, so "?", "-?" and "/?" ask for the usage;
// later words are not searched for it.
bool asks_for_usage(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        return true;
    }
    const std::string& first = arguments.front();
    return (!first.empty() && first[0] == '?') || (first.size() > 1 && first[1] == '?');
}

// Applies an option word ("-B", "/b", ...) to the flags; false when the word is no option.
bool apply_option(std::string_view word, run_flags& flags) {
    // Options cannot be combined: "-BC" has three characters, so it is no option and is taken as
    // the directory.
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

std::string normalised_directory(std::string_view typed) {
    std::string directory = ascii_upper(typed);
    if (directory.empty() || directory.back() != '\\') {
        directory += '\\';
    }
    return directory;
}
}  // namespace

command_line parse_command_line(const std::vector<std::string>& arguments) {
    if (asks_for_usage(arguments)) {
        return usage_request{};
    }
    run_settings settings;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (apply_option(arguments[i], settings.flags)) {
            continue;
        }
        // The first word that is no option is the directory; the listfile must follow it.
        if (i + 1 >= arguments.size()) {
            return usage_request{};
        }
        // Parsing ends with these two words: behind the directory even "-B" is the listfile's
        // name, and further words are ignored.
        settings.string_directory = normalised_directory(arguments[i]);
        settings.listfile_name = arguments[i + 1];
        return settings;
    }
    return usage_request{};  // nothing but option words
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
