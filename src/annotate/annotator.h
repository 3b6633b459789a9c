// The engine: a C source's bytes in, its annotated bytes out. The annotation lines of an
// earlier run are dropped, and behind every scanned line that calls for a string an
// annotation line shows its text.
//
// A line is scanned when it starts with a space or a tab, is outside a comment and holds no
// "/*". It calls for a string of file s with "get_stringx(s," followed by the record number, or
// with the alias of slot s followed by the record number.
//
// Annotating is a pure function of the source, the catalogue and the options: the annotator
// touches no file and no console, and one annotator may serve several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/annotation_line.h"
#include "annotate/occurrences.h"
#include "catalogue/registration.h"
#include "catalogue/string_store.h"
#include "common/dangling_reference.h"

namespace kova {

// What the engine reads of the catalogue: the slots, the string files, and how many slots are
// looked for. It must outlive the annotator and stay as it is while the annotator is used.
// The record number of a call where it is written as the annotations read it: a plain decimal
// number (see annotator.cpp); nothing for anything else.
std::optional<int> plain_record(std::string_view argument);

struct catalogue_view {
    const slot_table& slots;
    const string_store& store;
    int name_count;
};

// Why get_stringx(N, names no usable string file: N is past the 20 numbers, at or past the
// registrations, or names no (or a dropped) string file. Nothing where N names a usable one.
// The reference has its kind, number and name; its place is the caller's.
std::optional<dangling_reference> unusable_file_number(int number, const catalogue_view& catalogue);

// A call for a string as the scan took it: its slot, and its record where the record is written
// as a plain decimal number (none where a variable or an expression names it).
struct string_call_site {
    int slot;
    std::optional<int> record;
    std::size_t line = 0;  // counted from 1
};

struct annotation_result {
    std::string bytes;             // the annotated source
    std::vector<int> annotations;  // the slot of each annotation line written, in order
    std::vector<dangling_reference> dangling;
    // With `list_calls`: every call taken, in the order of its annotation.
    std::vector<string_call_site> calls;
};

// Takes the annotated bytes piece by piece, in order.
using output_sink = std::function<void(std::string_view)>;

// Runs task(0) to task(count - 1), each once, on whatever threads it has, and returns when all
// have run.
using task_runner =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

// A source annotated with only its changes held: `annotated.bytes` holds the annotated source
// only where it differs from the source (and, in pieces, no sink took it).
struct pieced_annotation {
    annotation_result annotated;
    bool changed = false;
};

// Reads up to `size` bytes of a source from `offset` into `into`: how many were read, fewer only
// where the source ends sooner; -1 where reading failed.
using range_reader =
    std::function<std::int64_t(std::uint64_t offset, char* into, std::size_t size)>;

// Pieces of a large source: small, so that the pieces the workers hold at once stay small
// beside the source.
inline constexpr std::size_t annotation_piece_size = std::size_t{256} << 10;

class source_annotator {
public:
    source_annotator(catalogue_view catalogue, const annotation_options& options);

    // With a sink the annotated bytes go to it, in pieces of about a mebibyte, and the result
    // holds none: a large source need not be held twice.
    annotation_result annotate(std::string_view source, const output_sink* sink = nullptr) const;
    // The same annotation, where the annotated source is written only from its first byte that
    // differs: a source that stays as it is costs no copy and no comparison.
    pieced_annotation annotate_changes(std::string_view source) const;

    // The same annotation, made in pieces that start at line starts, by `workers` tasks of the
    // runner, which hold at most two pieces more than there are workers. A piece is
    // annotated as if the line before it ended outside any comment; where the piece before it
    // ends otherwise, it is annotated again from there, so the result is always that of
    // `annotate`. With a sink the annotated bytes go to it in order (a piece that stays as it
    // was as a view of the source itself), and none are held.
    pieced_annotation annotate_in_pieces(std::string_view source, const task_runner& run,
                                         std::size_t workers, const output_sink* sink = nullptr,
                                         std::size_t piece_size = annotation_piece_size) const;

    // Whether a source of `size` bytes, read through `read` in ranges by `workers` tasks of the
    // runner (each into a buffer of its own, never the whole source), stays as it is: its
    // annotation (no bytes) where every piece does; nothing where any piece changes, the text
    // ends before the source does (a 0x1A), no line start to cut at is found near a piece's
    // place, or a read fails. The answer is always `annotate`'s where it is given.
    std::optional<annotation_result> annotate_unchanged_in_ranges(
        std::uint64_t size, const range_reader& read, const task_runner& run, std::size_t workers,
        std::size_t piece_size = annotation_piece_size) const;

private:
    struct string_call {
        int slot;
        int record;
    };
    struct pass;  // the state of one annotation
    class line_loop;
    // What a line loop takes the text for, without having looked: nothing, or a text without
    // CRs and 0x1A; from its first CR on, where that is a CR LF's, one whose CRs all stand in
    // CR LFs, without 0x1A.
    enum class assumed_text { nothing, no_cr_or_end, no_lone_cr_or_end };
    struct line_start_state;  // the comment trackers' states where a piece starts
    struct piece;             // one piece of a source annotated in pieces
    class piece_taker;        // takes the pieces in order into one result
    struct ranged_piece;      // a piece of a source read in ranges
    // With `assumed`, the text is taken as run_line_loop takes one (`part.crs` then as
    // taken): false where it is not so, the piece then to be annotated as it is.
    bool annotate_piece(std::string_view text, carriage_returns crs, piece& part,
                        assumed_text assumed = assumed_text::nothing) const;
    std::vector<piece> annotate_pieces_at_once(std::string_view source, const task_runner& run,
                                               std::size_t workers, std::size_t piece_size) const;
    void annotate_pieces_in_order(std::string_view text, carriage_returns crs,
                                  const task_runner& run, std::size_t workers,
                                  std::size_t piece_size, piece_taker& taker) const;
    static void put_together(std::string_view source, std::size_t text_size,
                             std::vector<piece>& pieces, pieced_annotation& out);
    // The places in a line of one kind of byte, as many as there is room for.
    struct byte_places {
        std::uint32_t at[16];
        std::size_t count = 0;
        void add(std::size_t place) {
            if (count < std::size(at)) {
                at[count] = static_cast<std::uint32_t>(place);
            }
            ++count;
        }
        bool all_kept() const { return count <= std::size(at); }
    };
    // Adds the calls of a scanned line, in the order of their annotations. `name_bytes`: every
    // place of the call name's rarest byte in the line, where the caller knows them.
    void scan_line(std::string_view line, std::uint32_t looks, std::size_t line_start, pass& state,
                   std::vector<string_call>& calls, const byte_places* name_bytes = nullptr) const;
    void note_dangling_call(std::string_view line, std::size_t at, std::size_t line_start, int slot,
                            int record, pass& state) const;
    void note_unusable_files(std::string_view line, std::size_t line_start, pass& state) const;
    // A whole source annotated without a sink: the pass, where its text ends (npos: at the
    // source's end) and whether the output is still the text itself (with `only_changes`).
    struct whole_annotation;
    whole_annotation annotate_whole(std::string_view source, bool only_changes) const;
    // Runs the line loop over `whole.state`, its text (and CRs) set. With `assumed`, the text
    // is taken, without having looked, for one without CRs and 0x1A or for one whose CRs all
    // stand in CR LFs, without 0x1A: false where it is neither, `first_cr_or_end` then the
    // place of its first CR or 0x1A (npos: none).
    bool run_line_loop(whole_annotation& whole, bool only_changes, assumed_text assumed,
                       std::size_t& first_cr_or_end) const;
    void prepare_slot(int slot);
    // Whether a file number written behind the call name is one that no call form takes: a
    // reference to an unusable string file (negative: no number was written).
    bool takes_no_call_form(int number) const {
        return number >= 0 && (number >= string_file_numbers || (call_slots_ >> number & 1U) == 0);
    }
    // Whether the slot's string file has the record: only such calls are annotated.
    bool holds_record(int slot, int record) const {
        return record >= 1 && record <= record_counts_[slot];
    }
    shown_text shown_record(const string_call& call, std::string& scratch) const;
    shown_text first_shown_record(const string_call& call, std::string& scratch) const;

    catalogue_view catalogue_;
    annotation_options options_;
    // The keys looked for, by slot: "get_stringx(s," and the alias. A slot's call form is
    // looked for before its alias, and the slots in increasing order.
    std::array<std::string, string_file_numbers> call_keys_;
    std::array<std::string, string_file_numbers> alias_keys_;
    std::uint32_t call_slots_ = 0;  // the slots with a call form, one bit each
    std::uint32_t alias_slots_ = 0;
    // The aliases that hold the byte a found key is defaced with.
    std::uint32_t defaced_aliases_ = 0;
    // Each looked-for string file's stem as -F shows it, its record count, and the form of each
    // record's annotation, worked out where a record is first annotated.
    std::array<shown_text, string_file_numbers> shown_stems_;
    std::array<std::unique_ptr<std::string>, string_file_numbers> escaped_stems_;
    std::array<int, string_file_numbers> record_counts_{};
    std::array<std::unique_ptr<std::atomic<std::uint8_t>[]>, string_file_numbers> record_forms_;
    // The bytes that a line needing a look holds, for a text without and with lone CRs.
    byte_set_finder look_{""};
    byte_set_finder look_with_lone_crs_{""};
    byte_set_finder look_with_crs_and_end_{""};       // and the 0x1A that ends a text
    byte_set_finder look_with_lone_crs_and_end_{""};  // only lone CRs, and the 0x1A
    // A bit for each look byte: the look bytes of a line tell which needles it may hold (each
    // holds its rarest byte), whether it holds a '/' and whether a CR.
    std::array<std::uint32_t, 256> look_bit_{};
    std::uint32_t alias_look_bits_ = 0;  // the look bits of the aliases' rarest bytes
    std::array<std::uint32_t, 32> aliases_of_look_bit_{};  // by bit: the slots of those aliases
    std::uint32_t call_name_look_bit_ = 0;
    std::uint32_t cr_or_end_look_bits_ = 0;
    bool aliases_hold_line_ends_ = false;
};

}  // namespace kova
