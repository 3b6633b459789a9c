// Any bytes as KOVA.CFG and BBSUTL.C.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "catalogue/registration.h"
#include "console/panel.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"

// Feeds one input, split into two files, through the registration steps in the order a run needs:
// aliases, string file names, then the check of the string files. All three share the slot table,
// and their messages go to a panel over an in-memory console. Wrong counts, slot texts or console
// bytes abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kova::platform::memory_file_system files;
    // At most 4096 bytes become the aliases' file; what is left becomes the other.
    const std::string config = input.ConsumeRandomLengthString(4096);
    const std::string bbsutl = input.ConsumeRemainingBytesAsString();
    files.add_file("KOVA.CFG", config);
    files.add_file("BBSUTL.C", bbsutl);
    // Two records of 161 bytes, so a registration of A.STR can find a usable file.
    files.add_file("STR/A.STR", std::string(161 * 2, 'a'));
    kova::platform::memory_console console(true);
    const auto status = kova::make_panel(console);
    kova::slot_table slots{};
    int name_count = 0;
    if (const auto warning = kova::load_aliases(files, slots)) {
        status->show(*warning);
    }
    const auto error = kova::load_string_file_names(files, slots, name_count);
    if (error) {
        status->show(*error);
    }
    const bool loaded = !error;
    // Success needs 1 to 20 names, and an error must leave the count at 0.
    if (name_count < 0 || name_count > 20 || loaded != (name_count > 0)) {
        std::abort();
    }
    for (const auto& slot : slots) {
        // Every name and alias comes from its file's text.
        if (slot.alias.size() > config.size() || slot.name.size() > bbsutl.size() ||
            slot.alias.find('\n') != std::string::npos ||
            slot.alias.find('\r') != std::string::npos) {
            std::abort();
        }
    }
    if (loaded) {
        kova::string_store store(files);
        // Must run before the counts are read: a slot still named afterwards must hold a record.
        for (const auto& warning : kova::check_string_files(store, slots, "STR\\")) {
            status->show(warning);
        }
        for (int number = 0; number < kova::string_file_numbers; ++number) {
            if (!slots[number].name.empty() && store.string_count(number) < 1) {
                std::abort();  // a kept slot can always be used
            }
        }
    }
    // Nothing from the files reaches the terminal as a control byte.
    for (std::size_t at = console.output.find('\x1b'); at != std::string::npos;
         at = console.output.find('\x1b', at + 1)) {
        // An ESC as the last byte compares as one character against two, so it aborts too.
        if (console.output.compare(at, 2, "\x1b[") != 0) {
            std::abort();
        }
    }
    return 0;
}
