// Any bytes as make's listfile: the names derived from its words, and a whole walk over an
// in-memory project whose sources some of the words name.
#include <cstdlib>

#include "common/dos_text.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"
#include "walk/jobs.h"
#include "walk/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string listfile(reinterpret_cast<const char*>(data), size);
    kova::text_reader words(kova::decode_dos_text(listfile));
    // Suffixes count in any case, and only in the word's own file name.
    const auto lower = [](std::string_view text) {
        std::string folded(text);
        for (char& c : folded) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return folded;
    };
    while (const auto word = words.read_word(kova::separates_listfile_words)) {
        if (word->find_first_of("+, \t\n\r\v\f") != std::string_view::npos) {
            std::abort();  // a separator inside a word
        }
        const std::string source = kova::source_name_of(*word);
        const std::string name = lower(word->substr(word->find_last_of("\\/") + 1));
        const bool object = name.find(".obj") != std::string::npos || name.ends_with(".o");
        if (object &&
            (!lower(source).ends_with(".c") || source.find_first_of("\\/") != std::string::npos)) {
            std::abort();
        }
        const std::string backup = kova::backup_name_of(source).value_or("");
        if (!backup.empty() &&
            (!backup.ends_with(".bak") || backup.find_first_of("\\/") != std::string::npos)) {
            std::abort();
        }
        if (backup.empty() &&
            lower(source.substr(source.find_last_of("\\/") + 1)).find(".c") != std::string::npos) {
            std::abort();  // a ".c" in the file name always gives a backup name
        }
    }
    kova::platform::memory_file_system files;
    files.add_file("LIST", listfile);
    files.add_file("S/M.STR", std::string("Hello") + std::string(156, '\0'));
    files.add_file("a.c", "  get_stringx(0, 1);\n");
    files.add_file("b.c", "  x();\n");
    kova::platform::memory_console console(false);
    const auto status = kova::make_panel(console);
    kova::string_store store(files);
    kova::slot_table slots{};
    slots[0].name = "M.STR";
    store.open_string_file(0, "S", "M.STR");
    kova::run_settings settings;
    settings.flags.name_count = 1;
    settings.flags.backup = size % 2 == 0;
    settings.listfile_name = "LIST";
    const kova::source_annotator annotator({slots, store, settings.flags.name_count}, {});
    kova::run_listfile(settings, files, annotator, slots, *status);
    // A source holds its old or its annotated content, never anything else.
    const auto& a = files.files["a.c"];
    if (a != "  get_stringx(0, 1);\n" && a != "  get_stringx(0, 1);\n  // KOVA (1): Hello\n") {
        std::abort();
    }
    if (files.files["b.c"] != "  x();\n") {
        std::abort();
    }
    return 0;
}
