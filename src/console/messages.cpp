/*
 * Turns failures, dangling references and configuration traps into the English text the user
 * reads. The functions hold no state and write nothing themselves; they build strings from the
 * members of their argument, mostly chosen by the kind it carries. message_text and
 * dangling_reason return bare text, neither escaped nor ended with a newline, so whoever prints it
 * has to do both. The two warnings and the notice return whole lines with their newline.
 */
#include "console/messages.h"

#include "common/text.h"

namespace kova {

namespace {
// Sets number and name between two fixed parts that bring their own blanks: number 3 and name
// MAIN.STR give "Cannot access string file 3 (MAIN.STR) - Not Processing!".
std::string string_file_message(const failure& failed, std::string_view before,
                                std::string_view after) {
    return std::string(before) + std::to_string(failed.number) + " (" + failed.name + ")" +
           std::string(after);
}
}  // namespace

std::string dangling_reason(const dangling_reference& reference) {
    const std::string file = "string file " + std::to_string(reference.slot);
    // Without a default, a compiler that checks enum switches can point out a kind that has no
    // text. A value matching no case ends in the empty string below.
    switch (reference.why) {
        case dangling_reference::kind::missing_record:
            return "record " + std::to_string(reference.record) + " does not exist, " + file +
                   " (" + reference.name + ") has " + std::to_string(reference.record_count) +
                   " records";
        // The name is left out here, and the range is fixed text that does not follow a changed
        // limit.
        case dangling_reference::kind::no_such_number:
            return file + " cannot exist (0 to 19)";
        case dangling_reference::kind::not_looked_for:
            return file + " (" + reference.name + ") is not looked for: BBSUTL.C has " +
                   std::to_string(reference.registrations) + " registrations";
        case dangling_reference::kind::not_registered:
            return file + " is not registered or was dropped";
    }
    return {};
}

std::string dangling_warning(std::string_view source, const dangling_reference& reference) {
    // The reason carries the string file name unescaped, so it is escaped here as a whole; the
    // newline is added last to stay a real line end.
    return escape_control_bytes(source) + ":" + std::to_string(reference.line) +
           ": warning: " + escape_control_bytes(reference.call) + ": " +
           escape_control_bytes(dangling_reason(reference)) + "\n";
}

std::string out_of_date_notice(std::string_view source) {
    return escape_control_bytes(source) + ": annotations out of date\n";
}

std::string configuration_warning(const configuration_trap& trap) {
    // The quotes make blanks at the end of the text visible, which is the whole point of the first
    // warning below.
    const std::string quoted = "\"" + escape_control_bytes(trap.text) + "\"";
    const std::string file = "string file " + std::to_string(trap.number);
    std::string says;
    switch (trap.why) {
        case configuration_trap::kind::alias_ends_in_blanks:
            says = "the alias " + quoted + " of " + file +
                   " ends in blanks or tabs, which no call holds";
            break;
        case configuration_trap::kind::alias_number_missing:
            says = "the line is read as the alias " + quoted + " of " + file +
                   ": its first word is no number";
            break;
        case configuration_trap::kind::registered_name_suspect:
            says = file + " is registered as " + quoted +
                   ": the name holds a bracket, a semicolon, a quote or a blank";
            break;
        case configuration_trap::kind::registration_in_comment:
            says = "the registration of " + file + " (" + quoted +
                   ") stands in a comment and still counts";
            break;
    }
    return trap.file + ":" + std::to_string(trap.line) + ": warning: " + says + "\n";
}

std::string message_text(const failure& failed) {
    switch (failed.kind) {
        case failure_kind::cannot_open_bbsutl:
            return "Cannot open BBSUTL.C";
        case failure_kind::no_string_file_names:
            return "No string file names found to process.";
        case failure_kind::cannot_access_listfile:
            return "Cannot access make listfile!";
        case failure_kind::cannot_create_backup:
            return "Cannot create backup file!";
        case failure_kind::cannot_create_output:
            return "Cannot create output file!";
        case failure_kind::cannot_write_output:
            return "Cannot write output file!";
        case failure_kind::out_of_memory:
            return "Not enough memory!";
        // These two kinds name the file alone; the similar pair further down goes through
        // string_file_message and gives the number as well.
        case failure_kind::cannot_read_string_file:
            return "Cannot access string file " + failed.name;
        case failure_kind::not_a_string_file:
            return "String file " + failed.name + " has 0 strings";
        case failure_kind::cannot_open_configuration:
            return "Cannot open KOVA.CFG";
        case failure_kind::cannot_access_string_file:
            return string_file_message(failed, "Cannot access string file ", " - Not Processing!");
        case failure_kind::string_file_is_empty:
            return string_file_message(failed, "String file ", " has 0 strings - Not Processing!");
        case failure_kind::source_changed:
            return "Source changed during the run - not rewritten!";
    }
    return {};
}

}  // namespace kova
