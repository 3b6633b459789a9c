// Any bytes as a source, with a catalogue, options and aliases taken from the input too. Checks
// the properties that must hold for every source, not only that nothing crashes:
//  - a second annotation of the result gives the same bytes, and a sink gets them too;
//  - the result is the source, byte for byte, with lines of the annotation shape taken out and
//    put in, and nothing else changed but a line end added to a last line where an annotation
//    followed it; exactly as many lines are put in as annotations were written;
//  - from the first 0x1A on the source's bytes end the result, and no 0x1A comes before;
//  - a source that gets no annotation and holds no line of that shape comes out unchanged;
//  - annotated in pieces (of a size from the input), with or without a sink, the source gets
//    the same bytes, annotations, dangling references and calls.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "annotate/annotation_line.h"
#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "common/dos_text.h"
#include "common/text.h"
#include "platform/memory_file_system.h"

namespace {
// Reports the broken property; with KOVA_FUZZ_DUMP=DIR the source and its result are written
// there, to look at.
[[noreturn]] void fail(const char* property, std::string_view source, std::string_view result) {
    std::fprintf(stderr, "property broken: %s\n", property);
    if (const char* directory = std::getenv("KOVA_FUZZ_DUMP")) {
        for (const auto& [name, bytes] : {std::pair{"/source", source}, {"/result", result}}) {
            if (FILE* file = std::fopen((std::string(directory) + name).c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), file);
                std::fclose(file);
            }
        }
    }
    std::abort();
}

bool annotation_shaped(std::string_view line) {
    std::string read;
    for (const char c : line) {
        if (c != '\r') {
            read += c;
        }
    }
    return kova::is_earlier_annotation(read);
}

// Whether `after` is `before` with lines of annotation shape taken out and put in and nothing
// else changed (a last line may have gained a line end): the most lines kept in place, by
// dynamic programming. `put_in` is set to the fewest lines put in that explain the change.
bool only_annotation_lines_differ(std::string_view before, std::string_view after,
                                  std::size_t& put_in) {
    const auto old_lines = kova::lines_of(before);
    const auto new_lines = kova::lines_of(after);
    const std::size_t n = old_lines.size(), m = new_lines.size();
    const auto same = [&](std::size_t i, std::size_t j) {
        if (old_lines[i] == new_lines[j]) {
            return true;
        }
        const std::string_view old_line = old_lines[i];
        if (i + 1 != n || old_line.ends_with('\n')) {
            return false;
        }
        return new_lines[j] == std::string(old_line) + "\n" ||
               (!old_line.ends_with('\r') && new_lines[j] == std::string(old_line) + "\r\n");
    };
    // kept[i][j]: the most lines kept in place in the tails from i and j; -1 when impossible.
    std::vector<std::vector<int>> kept(n + 1, std::vector<int>(m + 1, -1));
    kept[n][m] = 0;
    for (std::size_t i = n + 1; i-- > 0;) {
        for (std::size_t j = m + 1; j-- > 0;) {
            int best = kept[i][j];
            if (i < n && j < m && same(i, j) && kept[i + 1][j + 1] >= 0) {
                best = std::max(best, kept[i + 1][j + 1] + 1);
            }
            if (i < n && annotation_shaped(old_lines[i]) && kept[i + 1][j] >= 0) {
                best = std::max(best, kept[i + 1][j]);
            }
            if (j < m && annotation_shaped(new_lines[j]) && kept[i][j + 1] >= 0) {
                best = std::max(best, kept[i][j + 1]);
            }
            kept[i][j] = best;
        }
    }
    if (kept[0][0] < 0) {
        return false;
    }
    put_in = m - static_cast<std::size_t>(kept[0][0]);
    return true;
}

std::string string_file(FuzzedDataProvider& input) {
    std::string bytes;
    const int records = input.ConsumeIntegralInRange<int>(1, 6);
    for (int n = 0; n < records; ++n) {
        std::string text = input.ConsumeRandomLengthString(40);
        text.resize(161, '\0');
        bytes += text;
    }
    return bytes;
}
bool same_calls(const std::vector<kova::string_call_site>& a,
                const std::vector<kova::string_call_site>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.slot == y.slot && x.record == y.record && x.line == y.line;
    });
}

bool same_dangling(const std::vector<kova::dangling_reference>& a,
                   const std::vector<kova::dangling_reference>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.line == y.line && x.call == y.call && x.why == y.why && x.slot == y.slot &&
               x.record == y.record;
    });
}

// Runs the tasks last to first: each piece must stand on its own until it is put in place.
const kova::task_runner backwards = [](std::size_t count, const auto& task) {
    for (std::size_t i = count; i-- > 0;) {
        task(i);
    }
};

// The pieces are taken last to first: each must stand on its own until it is put in place.
bool same_in_pieces(const kova::source_annotator& annotator, const std::string& source,
                    const kova::annotation_result& whole, std::size_t piece_size,
                    std::size_t window) {
    const auto held = annotator.annotate_in_pieces(source, backwards, window, nullptr, piece_size);
    std::string sunk;
    const kova::output_sink sink = [&](std::string_view piece) { sunk += piece; };
    const auto streamed =
        annotator.annotate_in_pieces(source, backwards, window, &sink, piece_size);
    const bool changed = whole.bytes != source;
    return held.changed == changed && streamed.changed == changed &&
           (changed ? held.annotated.bytes == whole.bytes : held.annotated.bytes.empty()) &&
           sunk == whole.bytes && streamed.annotated.bytes.empty() &&
           held.annotated.annotations == whole.annotations &&
           streamed.annotated.annotations == whole.annotations &&
           same_dangling(held.annotated.dangling, whole.dangling) &&
           same_dangling(streamed.annotated.dangling, whole.dangling) &&
           same_calls(held.annotated.calls, whole.calls) &&
           same_calls(streamed.annotated.calls, whole.calls);
}

// Read in ranges, a source that stays as it is (and holds no 0x1A) gets what it gets whole, one
// that changes gets nothing; the pieces are taken last to first here too.
bool same_in_ranges(const kova::source_annotator& annotator, const std::string& source,
                    const kova::annotation_result& whole, std::size_t piece_size,
                    std::size_t window) {
    const kova::range_reader read = [&](std::uint64_t offset, char* into,
                                        std::size_t size) -> std::int64_t {
        if (offset > source.size()) {
            return -1;
        }
        return static_cast<std::int64_t>(source.copy(into, size, static_cast<std::size_t>(offset)));
    };
    const auto ranged =
        annotator.annotate_unchanged_in_ranges(source.size(), read, backwards, window, piece_size);
    const bool given = whole.bytes == source && source.find('\x1a') == std::string::npos;
    return ranged.has_value() == given &&
           (!ranged || (ranged->annotations == whole.annotations &&
                        same_dangling(ranged->dangling, whole.dangling) &&
                        same_calls(ranged->calls, whole.calls)));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kova::annotation_options options;
    options.c_comments = input.ConsumeBool();
    options.quote_text = input.ConsumeBool();
    options.show_file = input.ConsumeBool();
    options.list_calls = input.ConsumeBool();
    const std::size_t piece_size = input.ConsumeIntegralInRange<std::size_t>(1, 80);
    const std::size_t window = input.ConsumeIntegralInRange<std::size_t>(1, 4);
    const int name_count = input.ConsumeIntegralInRange<int>(0, 3);
    kova::platform::memory_file_system files;
    kova::slot_table slots{};
    kova::string_store store(files);
    // Aliases come from KOVA.CFG as the run reads it (a DOS text: no CR, no LF in an alias).
    std::string configuration;
    for (int slot = 0; slot < 3; ++slot) {
        slots[slot].name = input.ConsumeBool() ? "F" + std::to_string(slot) + ".STR" : "";
        if (input.ConsumeBool()) {
            configuration += std::to_string(slot) + " " + input.ConsumeRandomLengthString(6) + "\n";
        }
        files.add_file("F" + std::to_string(slot) + ".STR", string_file(input));
        if (!slots[slot].name.empty()) {
            store.open_string_file(slot, "", slots[slot].name);
        }
    }
    files.add_file("KOVA.CFG", configuration);
    kova::load_aliases(files, slots);
    const std::string source = input.ConsumeRemainingBytesAsString();
    const kova::source_annotator annotator({slots, store, name_count}, options);
    const auto result = annotator.annotate(source);
    const std::string& once = result.bytes;
    const std::size_t written = result.annotations.size();
    if (annotator.annotate(once).bytes != once) {
        fail("a second annotation changes nothing", source, once);
    }
    std::string pieces;
    const kova::output_sink sink = [&](std::string_view piece) { pieces += piece; };
    if (annotator.annotate(source, &sink).annotations != result.annotations || pieces != once) {
        fail("a sink gets the same bytes", source, once);
    }

    if (!same_in_pieces(annotator, source, result, piece_size, window)) {
        fail("annotated in pieces, a source gets the same result", source, once);
    }
    for (const std::string* given : {&source, &once}) {
        const auto whole = given == &source ? result : annotator.annotate(*given);
        if (!same_in_ranges(annotator, *given, whole, 81 + piece_size, window)) {
            fail("read in ranges, a source that stays gets the same result", *given, once);
        }
    }
    // Written only from the first byte that differs, on the source and on its annotation (which
    // stays as it is).
    for (const std::string* given : {&source, &once}) {
        const auto changes = annotator.annotate_changes(*given);
        const auto whole = given == &source ? result : annotator.annotate(*given);
        const bool changed = whole.bytes != *given;
        if (changes.changed != changed ||
            changes.annotated.bytes != (changed ? whole.bytes : std::string()) ||
            changes.annotated.annotations != whole.annotations ||
            !same_dangling(changes.annotated.dangling, whole.dangling) ||
            !same_calls(changes.annotated.calls, whole.calls)) {
            fail("annotated with only its changes written, a source gets the same result", source,
                 once);
        }
    }

    const auto end = source.find(kova::end_of_text);
    const std::string_view text = std::string_view(source).substr(0, end);
    const std::string_view tail =
        end == std::string::npos ? std::string_view{} : std::string_view(source).substr(end);
    if (once.size() < tail.size() ||
        std::string_view(once).substr(once.size() - tail.size()) != tail) {
        std::abort();
    }
    const std::string_view once_text = std::string_view(once).substr(0, once.size() - tail.size());
    if (once_text.find(kova::end_of_text) != std::string_view::npos) {
        std::abort();
    }
    // Each annotation written is a line put in, unless an equal earlier one stood there.
    std::size_t put_in = 0;
    if (!only_annotation_lines_differ(text, once_text, put_in) || put_in > written) {
        fail("only annotation lines are taken out and put in", source, once);
    }
    bool any_shaped = false;
    for (const auto line : kova::lines_of(text)) {
        any_shaped |= annotation_shaped(line);
    }
    std::size_t shaped_after = 0;
    for (const auto line : kova::lines_of(once_text)) {
        shaped_after += annotation_shaped(line) ? 1 : 0;
    }
    if (shaped_after < written || (!any_shaped && put_in != written)) {
        fail("every annotation written is a line of its own", source, once);
    }
    if (written == 0 && !any_shaped && once != source) {
        fail("a source without annotations stays as it is", source, once);
    }
    return 0;
}
