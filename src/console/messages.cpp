#include "console/messages.h"

namespace kova {

namespace {
std::string string_file_message(const failure& failed, std::string_view before,
                                std::string_view after) {
    return std::string(before) + std::to_string(failed.number) + " (" + failed.name + ")" +
           std::string(after);
}
}  // namespace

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
