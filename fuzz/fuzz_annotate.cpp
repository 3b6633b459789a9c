// Any bytes as a source, with a catalogue, options and aliases taken from the input too. Checks
// the properties that must hold for every source, not only that nothing crashes:
//  - a second annotation of the result gives the same bytes;
//  - without its annotation lines the result is the source without its earlier annotation
//    lines (CR bytes dropped where the source has a CR that is not part of a CR LF);
//  - the result holds exactly as many lines recognised as annotations as were written, and no
//    0x1A before the source's own;
//  - a source that gets no annotation and held none comes out unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "annotate/annotation_line.h"
#include "annotate/annotator.h"
#include "common/dos_text.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"

namespace {
std::size_t annotation_lines(std::string_view text, std::string* without) {
    std::size_t count = 0;
    kova::text_reader reader{std::string(text)};
    while (const auto line = reader.read_line()) {
        if (kova::is_earlier_annotation(*line)) {
            ++count;
        } else if (without != nullptr) {
            without->append(*line);
        }
    }
    return count;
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kova::run_flags flags;
    flags.c_comments = input.ConsumeBool();
    flags.quote_text = input.ConsumeBool();
    flags.show_file = input.ConsumeBool();
    flags.name_count = input.ConsumeIntegralInRange<int>(0, 3);
    kova::platform::memory_file_system files;
    kova::slot_table slots{};
    kova::string_store store(files);
    for (int slot = 0; slot < 3; ++slot) {
        slots[slot].name = input.ConsumeBool() ? "F" + std::to_string(slot) + ".STR" : "";
        slots[slot].alias = input.ConsumeBool() ? input.ConsumeRandomLengthString(6) : "";
        files.add_file("F" + std::to_string(slot) + ".STR", string_file(input));
        if (!slots[slot].name.empty()) {
            store.open_string_file(slot, "", slots[slot].name, 0);
        }
    }
    const std::string source = input.ConsumeRemainingBytesAsString();
    kova::platform::memory_console console(false);
    const auto status = kova::make_panel(console);
    kova::source_annotator annotator(flags, slots, store, *status);
    if (input.ConsumeBool()) {
        annotator.collect_dangling_references();  // as a check does: the result is the same
    }

    const std::string once = annotator.annotate_source(source);
    const std::uint32_t written = annotator.comment_count();
    if (annotator.annotate_source(once) != once) {
        std::abort();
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
    // A source with any CR is read as DOS text and written with CR LF line ends throughout.
    const bool uses_cr = text.find('\r') != std::string_view::npos;
    if (uses_cr && kova::encode_dos_text(kova::decode_dos_text(once_text)) != once_text) {
        std::abort();
    }
    std::string kept, kept_once;
    const std::size_t earlier =
        annotation_lines(uses_cr ? kova::decode_dos_text(text) : std::string(text), &kept);
    const std::size_t now = annotation_lines(
        uses_cr ? kova::decode_dos_text(once_text) : std::string(once_text), &kept_once);
    if (now != written) {
        std::abort();
    }
    // The source's own lines, in order; the result may end its last line where an annotation
    // followed it.
    if (kept_once != kept && kept_once != kept + "\n") {
        std::abort();
    }
    const bool normalised = uses_cr && kova::encode_dos_text(kova::decode_dos_text(text)) != text;
    if (written == 0 && earlier == 0 && !normalised && once != source) {
        std::abort();
    }
    return 0;
}
