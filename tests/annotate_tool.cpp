// Annotates one file the way a run would, for tests that drive the annotator from outside:
//     annotate_tool [-C] [-Q] [-F] [--times N [--changes]] STRING_DIRECTORY INPUT OUTPUT
// BBSUTL.C and KOVA.CFG are read from the current directory; messages go to standard error.
// With --times the same annotator annotates the input N times, as it would N sources of a run
// (for instruction counts): N - 1 times before the output is written, or with --changes N times
// as a run and a check have a source annotated, holding only what changes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "console/panel.h"
#include "platform/file_system.h"
#include "platform/memory_console.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    kova::annotation_options options;
    int first = 1;
    int times = 1;
    bool only_changes = false;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string option = argv[first];
        if (option == "--times" && first + 1 < argc) {
            times = std::max(1, std::atoi(argv[++first]));
            continue;
        }
        if (option == "--changes") {
            only_changes = true;
            continue;
        }
        options.c_comments |= option == "-C";
        options.quote_text |= option == "-Q";
        options.show_file |= option == "-F";
    }
    if (argc - first != 3) {
        std::cerr << "usage: annotate_tool [-C] [-Q] [-F] [--times N [--changes]] "
                     "STRING_DIRECTORY INPUT OUTPUT\n";
        return 2;
    }
    const auto native_files = kova::platform::make_native_file_system();
    kova::platform::file_system& files = *native_files;
    kova::platform::memory_console console(false);
    const auto status = kova::make_panel(console);
    kova::slot_table slots{};
    int name_count = 0;
    if (const auto warning = kova::load_aliases(files, slots)) {
        status->show(*warning);
    }
    if (const auto error = kova::load_string_file_names(files, slots, name_count)) {
        status->show(*error);
        std::cerr << console.output;
        return 2;
    }
    kova::string_store store(files);
    for (const auto& warning : kova::check_string_files(store, slots, argv[first])) {
        status->show(warning);
    }
    std::cerr << console.output;

    std::ifstream input(argv[first + 1], std::ios::binary);
    std::stringstream source;
    source << input.rdbuf();
    const kova::source_annotator annotator({slots, store, name_count}, options);
    const std::string text = source.str();
    for (int i = only_changes ? 0 : 1; i < times; ++i) {
        if (only_changes) {
            annotator.annotate_changes(text);
        } else {
            annotator.annotate(text);
        }
    }
    std::ofstream(argv[first + 2], std::ios::binary) << annotator.annotate(text).bytes;
    return 0;
}
