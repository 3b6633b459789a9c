// The annotator alone, in one thread, over in-memory sources of the shape the benchmark project
// has: 20 registered string files, a few aliases, about 5% of the lines calling for a string,
// with LF and CR LF line ends, with and without the stale annotations of an earlier run.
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

// A module of the benchmark project's shape: about 5% of the lines call for a string (each
// followed by the annotation of an earlier run where `stale`), block comments, blank lines,
// assignments; LF or CR LF line ends.
std::string source(std::size_t lines, bool crlf, bool stale) {
    std::mt19937 random(7);
    const char* const aliases[] = {"MSG3(", "TXT7(", "menu_text("};
    const char* const end = crlf ? "\r\n" : "\n";
    std::string text = std::string("/* A module. */") + end + "#include <stdio.h>" + end + end;
    for (std::size_t line = 0; line < lines; ++line) {
        const auto kind = random() % 100;
        if (kind < 5) {
            const int pick = static_cast<int>(random() % 10);
            const int record = static_cast<int>(random() % records) + 1;
            if (pick < 3) {
                text += "    show(" + std::string(aliases[pick]) + std::to_string(record) + "));";
            } else {
                text += "    puts(get_stringx(" + std::to_string(random() % string_files) + ", " +
                        std::to_string(record) + "));";
            }
            if (stale) {
                text += end;
                text += "  // KOVA (" + std::to_string(record) + "): an older text";
            }
        } else if (kind < 8) {
            text += std::string("    /* A block comment over") + end + "       two lines. */";
        } else if (kind < 12) {
        } else {
            text += "    value_" + std::to_string(random() % 100) + " = compute(value_" +
                    std::to_string(random() % 100) + ", " + std::to_string(random() % 1000) + ");";
        }
        text += end;
    }
    return text;
}

// The catalogue of the benchmark project: 20 string files of 2,000 records, three aliases.
struct catalogue {
    kova::platform::memory_file_system files;
    kova::string_store store{files};
    kova::slot_table slots{};

    catalogue() {
        for (int slot = 0; slot < string_files; ++slot) {
            const std::string name = "TEXT" + std::to_string(slot) + ".STR";
            files.add_file(name, string_file(slot));
            slots[slot].name = name;
            store.open_string_file(slot, "", name);
        }
        slots[3].alias = "MSG3(";
        slots[7].alias = "TXT7(";
        slots[12].alias = "menu_text(";
    }
};

// Arguments: the number of lines, CR LF line ends (1) or LF (0), stale annotations (1) or none.
void annotate_source(benchmark::State& state) {
    const catalogue project;
    const std::string text =
        source(static_cast<std::size_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    state.SetLabel(std::string(state.range(1) != 0 ? "CR LF" : "LF") +
                   (state.range(2) != 0 ? ", stale annotations" : ", no earlier annotations"));
    const kova::source_annotator annotator({project.slots, project.store, string_files}, {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(annotator.annotate(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Making the annotator, once per run: each looked-for record's shown text is worked out then.
void prepare_annotator(benchmark::State& state) {
    const catalogue project;
    for (auto _ : state) {
        const kova::source_annotator annotator({project.slots, project.store, string_files}, {});
        benchmark::DoNotOptimize(&annotator);
    }
    state.SetLabel("20 string files of 2,000 records");
}

BENCHMARK(prepare_annotator);

BENCHMARK(annotate_source)
    ->ArgNames({"lines", "crlf", "stale"})
    ->ArgsProduct({{1000, 100000}, {0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
