// Annotates one file the way a run would, for tests that drive the annotator from outside:
//     annotate_tool [-C] [-Q] [-F] STRING_DIRECTORY INPUT OUTPUT
// BBSUTL.C and KOVA.CFG are read from the current directory; messages go to standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "common/settings.h"
#include "platform/memory_console.h"
#include "platform/posix_file_system.h"

int main(int argc, char** argv) {
    kova::run_flags flags;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string option = argv[first];
        flags.c_comments |= option == "-C";
        flags.quote_text |= option == "-Q";
        flags.show_file |= option == "-F";
    }
    if (argc - first != 3) {
        std::cerr << "usage: annotate_tool [-C] [-Q] [-F] STRING_DIRECTORY INPUT OUTPUT\n";
        return 2;
    }
    kova::platform::posix_file_system files;
    kova::platform::memory_console console(false);
    const auto status = kova::make_panel(console);
    kova::slot_table slots{};
    kova::load_aliases(files, slots, *status);
    if (!kova::load_string_file_names(files, slots, flags, *status)) {
        std::cerr << console.output;
        return 2;
    }
    kova::string_store store(files);
    kova::check_string_files(store, slots, argv[first], *status);
    std::cerr << console.output;

    std::ifstream input(argv[first + 1], std::ios::binary);
    std::stringstream source;
    source << input.rdbuf();
    kova::source_annotator annotator(flags, slots, store, *status);
    std::ofstream(argv[first + 2], std::ios::binary) << annotator.annotate_source(source.str());
    return 0;
}
