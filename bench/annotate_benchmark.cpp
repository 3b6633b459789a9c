// The annotator alone, over an in-memory source of the shape the benchmark project has: 20
// registered string files, a few aliases, 5% of the lines calling for a string.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "annotate/annotator.h"
#include "platform/memory_file_system.h"

namespace {

constexpr int string_files = 20;
constexpr int records = 2000;

std::string string_file(int slot) {
    std::string bytes;
    for (int n = 1; n <= records; ++n) {
        std::string text = "String " + std::to_string(n) + " of file " + std::to_string(slot);
        text.resize(161, '\0');
        bytes += text;
    }
    return bytes;
}

std::string source(std::size_t lines) {
    std::mt19937 random(7);
    const char* const aliases[] = {"MSG3(", "TXT7(", "menu_text("};
    const int alias_slots[] = {3, 7, 12};
    std::string text = "/* A module. */\n#include <stdio.h>\n\n";
    for (std::size_t line = 0; line < lines; ++line) {
        const auto kind = random() % 100;
        if (kind < 5) {
            const int pick = static_cast<int>(random() % 10);
            const int record = static_cast<int>(random() % records) + 1;
            if (pick < 3) {
                text += "    show(" + std::string(aliases[pick]) + std::to_string(record) + "));\n";
                (void)alias_slots;
            } else {
                text += "    puts(get_stringx(" + std::to_string(random() % string_files) + ", " +
                        std::to_string(record) + "));\n";
            }
        } else if (kind < 8) {
            text += "    /* A block comment over\n       two lines. */\n";
        } else if (kind < 12) {
            text += "\n";
        } else {
            text += "    value_" + std::to_string(random() % 100) + " = compute(value_" +
                    std::to_string(random() % 100) + ", " + std::to_string(random() % 1000) +
                    ");\n";
        }
    }
    return text;
}

void annotate_source(benchmark::State& state) {
    kova::platform::memory_file_system files;
    kova::string_store store(files);
    kova::slot_table slots{};
    for (int slot = 0; slot < string_files; ++slot) {
        const std::string name = "TEXT" + std::to_string(slot) + ".STR";
        files.add_file(name, string_file(slot));
        slots[slot].name = name;
        store.open_string_file(slot, "", name);
    }
    slots[3].alias = "MSG3(";
    slots[7].alias = "TXT7(";
    slots[12].alias = "menu_text(";
    const std::string text = source(static_cast<std::size_t>(state.range(0)));
    const kova::source_annotator annotator({slots, store, string_files}, {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(annotator.annotate(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(annotate_source)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
