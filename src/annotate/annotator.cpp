#include "annotate/annotator.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <numeric>

#include "annotate/comment_tracking.h"
#include "annotate/occurrences.h"
#include "common/dos_text.h"
#include "common/text.h"

namespace kova {

namespace {
constexpr std::string_view call_name = "get_stringx(";
constexpr char defaced = '\xfe';

// The bytes of `text` from `at`, which is inside it or at its end, `count` of them at most: a
// substr without the range check, for the places every call line passes.
inline std::string_view part_of(std::string_view text, std::size_t at,
                                std::size_t count = std::string_view::npos) {
    return {text.data() + at, std::min(count, text.size() - at)};
}

bool starts_indented(std::string_view line) {
    return !line.empty() && is_blank(line.front());
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The length of a C integer suffix at the start of `text`: u or U, l, L, ll or LL, or one of
// each kind in either order; 0 when there is none.
std::size_t integer_suffix_length(std::string_view text) {
    const auto unsigned_part = [&](std::size_t at) -> std::size_t {
        return at < text.size() && (text[at] == 'u' || text[at] == 'U') ? 1 : 0;
    };
    const auto long_part = [&](std::size_t at) -> std::size_t {
        if (at >= text.size() || (text[at] != 'l' && text[at] != 'L')) {
            return 0;
        }
        return at + 1 < text.size() && text[at + 1] == text[at] ? 2 : 1;
    };
    if (const std::size_t u = unsigned_part(0)) {
        return u + long_part(u);
    }
    if (const std::size_t l = long_part(0)) {
        return l + unsigned_part(l);
    }
    return 0;
}

// The record number of a call where it is written as a plain decimal integer: after spaces or
// tabs and at most one '+', digits without a leading zero (a lone 0 is a number too), an
// optional C integer suffix, then only spaces or tabs up to the token's end or up to a comma
// (the line end that a token at the end of its line holds counts as its end). Anything else (an
// expression, an octal or hexadecimal number, a name) names no record that can be known.
std::optional<int> plain_record_number(std::string_view token) {
    std::size_t at = 0;
    while (at < token.size() && is_blank(token[at])) {
        ++at;
    }
    if (at < token.size() && token[at] == '+') {
        ++at;
    }
    const std::size_t digits = at;
    // Only the low 16 bits are kept, as for every number read from a text (decimal_value).
    std::uint16_t value = 0;
    while (at < token.size() && is_digit(token[at])) {
        value = static_cast<std::uint16_t>(value * 10U + static_cast<unsigned>(token[at] - '0'));
        ++at;
    }
    if (at == digits || (token[digits] == '0' && at - digits > 1)) {
        return std::nullopt;
    }
    at += integer_suffix_length(part_of(token, at));
    while (at < token.size() && is_blank(token[at])) {
        ++at;
    }
    if (at < token.size() && token[at] != ',') {
        for (; at < token.size(); ++at) {
            if (token[at] != '\r' && token[at] != '\n') {
                return std::nullopt;
            }
        }
    }
    return static_cast<std::int16_t>(value);
}

// Where the next ')' of a line stands, found once for a whole stretch: every call between a
// search's start and the ')' it found has that ')' as its end, so a line of many calls without
// one is searched once, not once per call.
class next_close {
public:
    // `line` is the line as it is now, bytes changed at most where changed_at says.
    std::size_t from(std::string_view line, std::size_t start) {
        if (searched_from_ == std::string_view::npos || start < searched_from_ ||
            (found_ != std::string_view::npos && start > found_)) {
            searched_from_ = start;
            found_ = close_from(line, start);
        }
        return found_;
    }
    // The line's bytes changed at `at`: a ')' there is no longer one.
    void changed_at(std::size_t at) {
        if (at == found_) {
            searched_from_ = std::string_view::npos;
        }
    }

private:
    // A record number is a few bytes long: its ')' is looked for among the next bytes first.
    static std::size_t close_from(std::string_view line, std::size_t start) {
        const std::size_t near_end = std::min(line.size(), start + 16);
        for (std::size_t at = start; at < near_end; ++at) {
            if (line[at] == ')') {
                return at;
            }
        }
        return find_byte(line, ')', near_end);
    }

    std::size_t searched_from_ = std::string_view::npos;
    std::size_t found_ = std::string_view::npos;
};

// The record number behind a call, from the text that follows its key (at `behind` in
// `line`): the token that skips leading ')' and ends at the next ')' or at the line's end.
std::optional<int> record_number(std::string_view line, std::size_t behind, next_close& closes) {
    std::size_t start = behind;
    while (start < line.size() && line[start] == ')') {
        ++start;
    }
    if (start == line.size()) {
        return std::nullopt;
    }
    const std::size_t close = std::min(closes.from(line, start), line.size());
    return plain_record_number(part_of(line, start, close - start));
}
}  // namespace

namespace {
// How common a byte is in C code, lowest for the rarest: a line is looked at for a needle only
// where the needle's rarest byte stands, so that few lines need a closer look.
int commonness(char c) {
    if (std::string_view("qjzxkvQJZXKV").find(c) != std::string_view::npos) {
        return 0;
    }
    if (c >= 'A' && c <= 'Z') {
        return 1;
    }
    if (c == '_') {
        return 2;
    }
    if (c >= '0' && c <= '9') {
        return 3;
    }
    if (c >= 'a' && c <= 'z') {
        return 4;
    }
    return 5;
}

char rarest_byte(std::string_view needle) {
    return *std::min_element(needle.begin(), needle.end(),
                             [](char a, char b) { return commonness(a) < commonness(b); });
}

// The call name's rarest byte, a look byte of every line that holds a call name; the name holds
// it once ('x' of "get_stringx("), so each place of that byte in a line is the place of at most
// one call name.
const char call_name_byte = rarest_byte(call_name);
const std::size_t call_name_byte_at = call_name.find(call_name_byte);

// The bytes of which a line needs one to need a look: the '/' of every comment mark and of
// every earlier annotation, the rarest byte of each needle, and with `lone_crs` the CR.
std::string look_bytes(const std::vector<std::string_view>& needles, bool lone_crs) {
    std::string bytes = lone_crs ? "/\r" : "/";
    for (const auto needle : needles) {
        if (!needle.empty()) {
            bytes += rarest_byte(needle);
        }
    }
    return bytes;
}

// Whether a line holds a CR that is not the first half of a CR LF and not its end: a CR that
// ends the text ends its line, as an LF would (the annotations of the line make it CR LF, and
// a second run must see that line as the first did).
bool holds_lone_cr(std::string_view line) {
    for (std::size_t at = find_byte(line, '\r', 0); at != std::string_view::npos;
         at = find_byte(line, '\r', at + 1)) {
        if (at + 1 < line.size() && line[at + 1] != '\n') {
            return true;
        }
    }
    return false;
}
}  // namespace

source_annotator::source_annotator(catalogue_view catalogue, const annotation_options& options)
    : catalogue_(catalogue), options_(options) {
    // Only the slots below the number of registrations are looked for: first each slot's call
    // form, then its alias.
    const slot_table& slots = catalogue.slots;
    // The texts without one of which a line holds no call: the call name and the aliases.
    std::vector<std::string_view> hit_needles;
    for (int slot = 0; slot < catalogue.name_count && slot < string_file_numbers; ++slot) {
        if (!slots[slot].name.empty()) {
            call_keys_[slot] = std::string(call_name) + std::to_string(slot) + ",";
            call_slots_ |= std::uint32_t{1} << slot;
        }
        if (!slots[slot].alias.empty()) {
            alias_keys_[slot] = slots[slot].alias;
            alias_slots_ |= std::uint32_t{1} << slot;
            hit_needles.push_back(alias_keys_[slot]);
        }
        if ((call_slots_ | alias_slots_) >> slot & 1U) {
            prepare_slot(slot);
        }
    }
    // The call name is looked for also where no call form is: a call of a file that is not
    // there is a dangling reference.
    hit_needles.push_back(call_name);
    look_ = byte_set_finder(look_bytes(hit_needles, false));
    const std::string looks_with_lone_crs = look_bytes(hit_needles, true);
    look_with_lone_crs_ = byte_set_finder(looks_with_lone_crs);
    const std::string looks_with_crs_and_end = looks_with_lone_crs + end_of_text;
    look_with_crs_and_end_ = byte_set_finder(looks_with_crs_and_end);
    look_with_lone_crs_and_end_ =
        byte_set_finder(look_bytes(hit_needles, false) + end_of_text, /*lone_crs=*/true);
    int bits_used = 0;  // at most 24: '/', CR, 0x1A and a byte for each needle
    for (const char c : looks_with_crs_and_end) {
        std::uint32_t& bit = look_bit_[static_cast<unsigned char>(c)];
        if (bit == 0) {
            bit = std::uint32_t{1} << bits_used++;
        }
    }
    for (int slot = 0; slot < string_file_numbers; ++slot) {
        if ((alias_slots_ >> slot & 1U) != 0) {
            const std::uint32_t bit =
                look_bit_[static_cast<unsigned char>(rarest_byte(alias_keys_[slot]))];
            alias_look_bits_ |= bit;
            aliases_of_look_bit_[static_cast<std::size_t>(std::countr_zero(bit))] |=
                std::uint32_t{1} << slot;
            if (alias_keys_[slot].find(defaced) != std::string::npos) {
                defaced_aliases_ |= std::uint32_t{1} << slot;
            }
        }
    }
    call_name_look_bit_ = look_bit_[static_cast<unsigned char>(call_name_byte)];
    cr_or_end_look_bits_ = look_bit_['\r'] | look_bit_[static_cast<unsigned char>(end_of_text)];
    // A line is scanned as it stands, its CR before the LF included, only while no alias holds
    // a line-end byte (aliases read from KOVA.CFG never do); else every line with a CR is
    // scanned without its CRs, as the DOS reader sees it.
    aliases_hold_line_ends_ = std::any_of(
        alias_keys_.begin(), alias_keys_.end(),
        [](const std::string& alias) { return alias.find_first_of("\r\n") != std::string::npos; });
}

namespace {
// A call name in a line, and the file number written behind it: decimal digits followed by a
// comma, or none (-1).
struct call_name_place {
    std::size_t at;
    int number;
    bool leading_zero;
};

void take_call_name(std::string_view line, std::size_t at, std::vector<call_name_place>& places) {
    if (!stands_alone(line, at, call_name)) {
        return;  // the end of a longer name: old_get_stringx(0, 1) calls nothing of ours
    }
    const std::string_view rest = line.substr(at + call_name.size());
    std::size_t digits = 0;
    while (digits < rest.size() && digits <= 4 && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    const bool numbered = digits > 0 && digits <= 4 && digits < rest.size() && rest[digits] == ',';
    int number = -1;
    if (numbered) {
        number = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            number = number * 10 + (rest[i] - '0');
        }
    }
    places.push_back({at, number, numbered && digits > 1 && rest[0] == '0'});
}

// The call names of a line, found where `name_bytes` (every place of the call name's rarest byte
// in the line) says they may stand, or by a search of the line without it.
void find_call_names(std::string_view line, std::vector<call_name_place>& places,
                     const std::uint32_t* name_bytes, std::size_t count) {
    places.clear();
    if (name_bytes == nullptr) {
        for (auto at = line.find(call_name); at != std::string_view::npos;
             at = line.find(call_name, at + 1)) {
            take_call_name(line, at, places);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t byte_at = name_bytes[i];
        if (byte_at >= call_name_byte_at &&
            line.substr(byte_at - call_name_byte_at).starts_with(call_name)) {
            take_call_name(line, byte_at - call_name_byte_at, places);
        }
    }
}

}  // namespace

// The state of one annotation: its result, the scratch space of the scan, and the count of
// lines up to a position, taken only where a dangling reference needs its line number.
struct source_annotator::pass {
    std::string_view text;
    std::string escaped;  // a record text with control bytes, as shown
    carriage_returns crs;
    annotation_result result;
    std::string working_copy;
    std::vector<call_name_place> call_names;
    std::size_t counted_to = 0;  // line feeds before this position are counted
    std::size_t lines_before = 0;

    // The number (from 1) of the line that starts at `line_start`.
    std::size_t line_number(std::size_t line_start) {
        // Only up to the line's start: the line itself may be long, and asked about often.
        const std::string_view before = text.substr(0, std::max(line_start, counted_to));
        for (std::size_t at = find_byte(before, '\n', counted_to); at != std::string_view::npos;
             at = find_byte(before, '\n', at + 1)) {
            ++lines_before;
        }
        counted_to = std::max(counted_to, line_start);
        return lines_before + 1;
    }
};

namespace {
// A record's form as kept between annotations: worked out at its first annotation.
constexpr std::uint8_t form_known = 1U << 0;
constexpr std::uint8_t form_opens = 1U << 1;
constexpr std::uint8_t form_closes = 1U << 2;
constexpr std::uint8_t form_splices = 1U << 3;
constexpr std::uint8_t form_escaped = 1U << 4;  // not kept: shown anew each time (rare)
constexpr std::uint8_t form_trimmed = 1U << 5;  // the text read has line-end bytes to trim
}  // namespace

void source_annotator::prepare_slot(int slot) {
    std::string escaped;
    shown_stems_[slot] = show_text(file_stem(catalogue_.slots[slot].name), escaped, options_.utf8);
    if (!escaped.empty()) {
        escaped_stems_[slot] = std::make_unique<std::string>(std::move(escaped));
        shown_stems_[slot].text = *escaped_stems_[slot];
    }
    const int count = catalogue_.store.string_count(slot);
    record_counts_[slot] = std::max(count, 0);
    record_forms_[slot] = std::make_unique<std::atomic<std::uint8_t>[]>(
        static_cast<std::size_t>(record_counts_[slot]));
}

inline shown_text source_annotator::shown_record(const string_call& call,
                                                 std::string& scratch) const {
    // Acquired: the form known, the record's text was read by whichever thread stored it.
    const std::uint8_t form =
        record_forms_[call.slot][static_cast<std::size_t>(call.record - 1)].load(
            std::memory_order_acquire);
    if ((form & (form_known | form_escaped)) != form_known) {
        return first_shown_record(call, scratch);
    }
    std::string_view text = catalogue_.store.read_string_read_before(call.slot, call.record);
    if ((form & form_trimmed) != 0) {
        text = trimmed_record_text(text);
    }
    return {text, (form & form_opens) != 0, (form & form_closes) != 0, (form & form_splices) != 0};
}

// Threads that meet a record for the first time at once work out the same form; each form is
// one atomic byte, so whichever store lands is right. Released: a thread that finds the form
// finds the texts the store read for it.
shown_text source_annotator::first_shown_record(const string_call& call,
                                                std::string& scratch) const {
    const std::string_view read = catalogue_.store.read_string(call.slot, call.record);
    const std::string_view text = trimmed_record_text(read);
    scratch.clear();
    const shown_text shown = show_text(text, scratch, options_.utf8);
    record_forms_[call.slot][static_cast<std::size_t>(call.record - 1)].store(
        static_cast<std::uint8_t>(
            form_known | (shown.holds_open ? form_opens : 0) |
            (shown.holds_close ? form_closes : 0) | (shown.ends_in_splice ? form_splices : 0) |
            (scratch.empty() ? 0 : form_escaped) | (text.size() == read.size() ? 0 : form_trimmed)),
        std::memory_order_release);
    return shown;
}

namespace {
// The call as written: from its start to the first ')' behind it, or to the line's end; a
// long one is cut, so that a line of many unclosed calls costs no more than its length.
std::string call_as_written(std::string_view from_call) {
    constexpr std::size_t longest = 160;
    const auto close = find_byte(from_call.substr(0, longest + 1), ')', 0);
    if (close == std::string_view::npos && from_call.size() > longest) {
        return std::string(from_call.substr(0, longest)) + "...";
    }
    return std::string(without_line_end(
        close == std::string_view::npos ? from_call : from_call.substr(0, close + 1)));
}
}  // namespace

// A call of a record that its string file does not hold.
void source_annotator::note_dangling_call(std::string_view line, std::size_t at,
                                          std::size_t line_start, int slot, int record,
                                          pass& state) const {
    const std::string& name = catalogue_.slots[slot].name;
    if (!options_.list_dangling || name.empty()) {
        return;  // nothing listed, or an alias of a slot without a string file: nothing missing
    }
    dangling_reference missing;
    missing.line = state.line_number(line_start);
    missing.call = call_as_written(line.substr(at));
    missing.why = dangling_reference::kind::missing_record;
    missing.slot = slot;
    missing.name = name;
    missing.record = record;
    missing.record_count = catalogue_.store.string_count(slot);
    state.result.dangling.push_back(std::move(missing));
}

// get_stringx(N, ...) with a decimal N that names no usable string file.
void source_annotator::note_unusable_files(std::string_view line, std::size_t line_start,
                                           pass& state) const {
    if (!options_.list_dangling) {
        return;
    }
    for (const auto& place : state.call_names) {
        // A usable number is the call form's to take (a leading zero keeps it from matching).
        if (!takes_no_call_form(place.number)) {
            continue;
        }
        auto unusable = unusable_file_number(place.number, catalogue_);
        if (!unusable) {
            continue;
        }
        unusable->line = state.line_number(line_start);
        unusable->call = call_as_written(line.substr(place.at));
        state.result.dangling.push_back(std::move(*unusable));
    }
}

std::optional<dangling_reference> unusable_file_number(int number,
                                                       const catalogue_view& catalogue) {
    dangling_reference unusable;
    unusable.slot = number;
    if (number >= string_file_numbers) {
        unusable.why = dangling_reference::kind::no_such_number;
        return unusable;
    }
    const string_slot& slot = catalogue.slots[number];
    if (slot.name.empty()) {
        unusable.why = dangling_reference::kind::not_registered;
        return unusable;
    }
    if (number >= catalogue.name_count) {
        unusable.why = dangling_reference::kind::not_looked_for;
        unusable.name = slot.name;
        unusable.registrations = catalogue.name_count;
        return unusable;
    }
    return std::nullopt;
}

void source_annotator::scan_line(std::string_view line, std::uint32_t looks, std::size_t line_start,
                                 pass& state, std::vector<string_call>& calls,
                                 const byte_places* name_bytes) const {
    if ((looks & call_name_look_bit_) != 0) {
        find_call_names(line, state.call_names, name_bytes == nullptr ? nullptr : name_bytes->at,
                        name_bytes == nullptr ? 0 : name_bytes->count);
    } else {
        state.call_names.clear();
    }
    // The calls are taken key by key in the order of their annotations; each occurrence found
    // is defaced in a working copy of the line, so that no later key finds it again. Until a
    // later key is looked for, the copy is the line itself (a key's own search goes on behind
    // its last find and never sees it again), and most lines hold one call.
    std::string& working_copy = state.working_copy;
    std::string_view copy = line;
    std::size_t defacings = 0;
    std::size_t defaced_at[4];  // found since the copy was brought up to date
    next_close closes;
    const auto bring_copy_up_to_date = [&] {
        if (defacings == 0) {
            return;
        }
        if (copy.data() == line.data()) {
            working_copy.assign(line);
            copy = working_copy;
        }
        for (std::size_t i = 0; i < defacings; ++i) {
            closes.changed_at(defaced_at[i]);
            working_copy[defaced_at[i]] = defaced;
        }
        defacings = 0;
    };
    // A call form "get_stringx(s," can stand only where a call name is followed by s and a
    // comma without a leading zero.
    std::uint32_t numbered_slots = 0;
    bool unusable_numbers = false;  // numbers of no call form: dangling references, first
    for (const auto& place : state.call_names) {
        if (place.number >= 0 && place.number < string_file_numbers && !place.leading_zero) {
            numbered_slots |= std::uint32_t{1} << place.number;
        }
        unusable_numbers = unusable_numbers || takes_no_call_form(place.number);
    }
    if (unusable_numbers) {
        note_unusable_files(line, line_start, state);
    }
    const auto take = [&](int slot, std::string_view key, std::size_t found) {
        // The call form's key ends with the comma behind the slot number: the record follows.
        const auto record = record_number(copy, found + key.size(), closes);
        if (options_.list_calls) {
            state.result.calls.push_back({slot, record, state.line_number(line_start)});
        }
        if (record) {
            calls.push_back({slot, *record});
            if (!holds_record(slot, *record)) {
                note_dangling_call(line, found, line_start, slot, *record, state);
            } else {
                // The record's text and its form are read at the line's end: fetched from
                // memory meanwhile (they are many and read at random, and the source streaming
                // through the caches pushes them out).
                __builtin_prefetch(&record_forms_[slot][static_cast<std::size_t>(*record - 1)]);
                __builtin_prefetch(catalogue_.store.read_string(slot, *record).data());
            }
        }
        if (defacings == std::size(defaced_at)) {
            bring_copy_up_to_date();
        }
        defaced_at[defacings++] = found;
    };
    const std::uint32_t call_forms = numbered_slots & call_slots_;
    // The aliases whose rarest byte the line holds: only they can be in it.
    std::uint32_t looked_aliases = 0;
    for (std::uint32_t bits = looks & alias_look_bits_; bits != 0; bits &= bits - 1) {
        looked_aliases |= aliases_of_look_bit_[static_cast<std::size_t>(std::countr_zero(bits))];
    }
    // The copy is brought up to date only for a key that is looked for: the aliases whose
    // rarest byte the line lacks are not.
    for (std::uint32_t pending = call_forms | looked_aliases; pending != 0;
         pending &= pending - 1) {
        const int slot = std::countr_zero(pending);
        if ((call_forms >> slot & 1U) != 0) {
            bring_copy_up_to_date();
            // An alias taken before may have defaced any byte of the key.
            const std::string_view key = call_keys_[slot];
            // Each place holds the key in the line itself (a call name, the slot, a comma): only
            // a copy that an alias defaced can lack it.
            for (const auto& place : state.call_names) {
                if (place.number == slot && !place.leading_zero &&
                    (copy.data() == line.data() || copy.compare(place.at, key.size(), key) == 0)) {
                    take(slot, key, place.at);
                }
            }
        }
        if ((looked_aliases >> slot & 1U) != 0) {
            const std::string_view alias = alias_keys_[slot];
            // The copy differs from the line only in defaced bytes: an alias without one is
            // in the copy only where it is in the line, so a line without it needs no copy.
            if ((defaced_aliases_ >> slot & 1U) == 0 &&
                line.find(alias) == std::string_view::npos) {
                continue;
            }
            bring_copy_up_to_date();
            // The byte before an alias is looked at in the line itself: an occurrence
            // defaced in the copy still stands before it.
            for (auto found = copy.find(alias); found != std::string_view::npos;
                 found = copy.find(alias, found + 1)) {
                if (stands_alone(line, found, alias)) {
                    take(slot, alias, found);
                }
            }
        }
    }
}

namespace {
// The line without its CR bytes, as the DOS reader returns it.
std::string without_carriage_returns(std::string_view line) {
    std::string read;
    read.reserve(line.size());
    for (const char c : line) {
        if (c != '\r') {
            read += c;
        }
    }
    return read;
}

// Whether dropping an earlier annotation's line cannot change the program: no continuation
// joins it to its neighbours, no lone CR splits it, and its comment is whole where it stands.
bool annotation_line_is_removable(std::string_view line, bool in_block_comment) {
    if (continues_on_next_line(line)) {
        return false;
    }
    std::size_t at = 0;
    while (is_blank(line[at])) {
        ++at;  // the line holds a '/' behind its blanks
    }
    const bool line_form = line[at + 1] == '/';
    if (line_form) {
        return !in_block_comment || line.find("*/") == std::string_view::npos;
    }
    if (in_block_comment) {
        return false;
    }
    // The block form must close on its line with nothing but blanks behind.
    const auto close = line.find("*/", at + 2);
    return close != std::string_view::npos &&
           std::all_of(line.begin() + static_cast<std::ptrdiff_t>(close + 2), line.end(),
                       [](char c) { return is_blank(c) || c == '\r' || c == '\n'; });
}

}  // namespace

// What the annotation of a line carries over from the lines before it, where the line before
// ends a logical line: the comment trackers.
struct source_annotator::line_start_state {
    marker_comment_tracker markers;
    c_comment_state c_state;
    bool operator==(const line_start_state&) const = default;
};

// The line loop over one text: the cursors that find the lines needing a look, C's view of
// the written output, and the calls of the logical line being read.
class source_annotator::line_loop {
public:
    // `assumed`: see met_cr_or_end.
    line_loop(const source_annotator& engine, pass& state,
              assumed_text assumed = assumed_text::nothing)
        : engine_(engine),
          state_(state),
          text_(state.text),
          output_(state.result.bytes),
          crs_(state.crs),
          looks_(assumed == assumed_text::no_cr_or_end ? &engine.look_with_crs_and_end_
                 : crs_.lone                           ? &engine.look_with_lone_crs_
                                                       : &engine.look_),
          assumed_(assumed),
          stop_bits_(assumed == assumed_text::nothing ? 0 : engine.cr_or_end_look_bits_),
          end_(text_.size()) {}

    // Annotates only the lines from `begin` to `end` (each at a line start), the comment
    // trackers as `entry` says at `begin`.
    void bound_to(std::size_t begin, std::size_t end, const line_start_state& entry);
    // The comment trackers' states behind the last line annotated.
    line_start_state exit_state();

    void run() {
        if (sink_ == nullptr && !as_source_) {
            reserve_output();
        }
        for (std::size_t start = begin_; start < end_;) {
            if (calls_.empty()) {
                start = next_line_needing_a_look(start);
                if (start == std::string_view::npos) {
                    break;
                }
            }
            const std::size_t line_feed = find_byte(text_, '\n', start);
            const std::size_t end =
                line_feed == std::string_view::npos ? text_.size() : line_feed + 1;
            const std::string_view line = part_of(text_, start, end - start);
            std::uint32_t looks = looks_in_line(start, end);
            if ((looks & stop_bits_) != 0 && goes_on_as_cr_lf_text(start)) {
                looks = looks_in_line(start, end);
            }
            if ((looks & stop_bits_) != 0) {
                stopped_at_ = start;  // the text is not what the loop took it for
                return;
            }
            const bool has_lone_cr =
                crs_.lone && (looks & engine_.look_bit_['\r']) != 0 && holds_lone_cr(line);
            // An earlier annotation holds a '/' behind its blanks.
            const bool holds_slash = (looks & engine_.look_bit_['/']) != 0;
            if (holds_slash && !has_lone_cr && drops_earlier_annotation(start, end, line)) {
                start = end;
                continue;
            }
            if (holds_slash) {
                take_line_holding_a_slash(start, end);
            }
            scan(start, line, looks, has_lone_cr, holds_slash);
            start = end;
            if (!calls_.empty() && !line_continues(end)) {
                start = write_annotations(end, line);
            }
        }
        emit(text_.substr(copied_, end_ - copied_));
        copied_ = end_;
        if (as_source_ && as_source_size_ != end_ - begin_) {
            write_out();  // a proper start of the text: an annotation at its end was dropped
        }
        flush();
    }

    void set_sink(const output_sink* sink) { sink_ = sink; }

    // With `assumed` the loop takes the text for one without CRs (or, with CR LFs, without lone
    // CRs) and without a 0x1A, so that no pass over the whole text need tell that first: it
    // looks for them among the bytes a line needs a look for, and stops at the line of the first
    // (`met_cr_or_end`), its result then of no use. Every line is either read, its look bytes
    // taken, or passed over for holding none, or for being the very annotation lines the loop
    // writes (their control bytes escaped, their line ends those of the call's line, which was
    // read): a text that gets to its end holds none. Where the first CR is a CR LF's, the loop
    // goes on with the text taken for one with CR LFs (goes_on_as_cr_lf_text). The text's CRs
    // as taken at the end (`crs`), and where it stopped, its first CR or 0x1A.
    bool met_cr_or_end() const { return stopped_at_ != std::string_view::npos; }
    carriage_returns crs() const { return crs_; }
    std::size_t first_cr_or_end() const { return first_cr_or_end_; }

    // Writes nothing while the output is the text itself: the output is then a stretch of the
    // text from `begin_` on, and only once it differs is it written out. Whether it still is,
    // once the loop has run (then the result holds no bytes).
    void write_only_changes() { as_source_ = sink_ == nullptr; }
    bool output_is_the_text() const { return as_source_; }

private:
    // Where a text taken for one without CRs holds its first CR or 0x1A in the line at `start`
    // and it is a CR of a CR LF, the text is taken from this line on for one whose CRs all
    // stand in CR LFs: the lines before hold no CR, so nothing they gave depends on the CRs (a
    // CR counts only in its own line, and in the last line's annotations, not yet written).
    bool goes_on_as_cr_lf_text(std::size_t start) {
        if (assumed_ != assumed_text::no_cr_or_end) {
            return false;
        }
        first_cr_or_end_ = find_either_byte(text_, '\r', end_of_text, start);
        if (first_cr_or_end_ == std::string_view::npos || first_cr_or_end_ + 1 >= text_.size() ||
            text_[first_cr_or_end_] != '\r' || text_[first_cr_or_end_ + 1] != '\n') {
            return false;  // a lone CR or a 0x1A first
        }
        assumed_ = assumed_text::no_lone_cr_or_end;
        looks_ = &engine_.look_with_lone_crs_and_end_;
        crs_ = {true, true, false};
        next_look_known_ = false;
        return true;
    }

    // Between one line that needs a look and the next there is nothing to do: no mark of a
    // comment, no call, no earlier annotation, no lone CR. The start of the line that holds
    // the next such place, or npos.
    std::size_t next_line_needing_a_look(std::size_t start) {
        const std::size_t next = nearest_look_from(start);
        if (next == std::string_view::npos || next >= end_) {
            return std::string_view::npos;
        }
        if (next <= start) {
            return start;
        }
        const std::size_t line_feed = find_last_byte(text_, '\n', start, next);
        return line_feed == std::string_view::npos ? start : line_feed + 1;
    }

    // The look bytes of the line from `start` to `end`, one bit each. The nearest look byte
    // is then the first behind the line, as the search for the next line needing a look has it.
    // The places of the line's '/' bytes and of the call name's rarest byte (look bytes both)
    // are kept for the marker tracker and the scan, as many as there is room for.
    std::uint32_t looks_in_line(std::size_t start, std::size_t end) {
        std::uint32_t looks = 0;
        slashes_.count = 0;
        name_bytes_.count = 0;
        for (nearest_look_from(start); next_look_ != std::string_view::npos && next_look_ < end;
             next_look_ = looks_->find(text_, next_look_ + 1)) {
            const char look = text_[next_look_];
            looks |= engine_.look_bit_[static_cast<unsigned char>(look)];
            if (look == '/') {
                slashes_.add(next_look_ - start);
            } else if (look == call_name_byte) {
                name_bytes_.add(next_look_ - start);
            }
        }
        return looks;
    }

    // The nearest look byte at or behind `start`, searched for only where the last one found
    // is passed.
    std::size_t nearest_look_from(std::size_t start) {
        if (!next_look_known_ || (next_look_ != std::string_view::npos && next_look_ < start)) {
            next_look_known_ = true;
            next_look_ = looks_->find(text_, start);
        }
        return next_look_;
    }

    // C's view of the text, taken up to `lexed_to_`: the text as written, without the earlier
    // annotations dropped and without KOVA's own lines (they never change it). Only a line that
    // holds a '/' can open or close a comment, and at the end of a logical line C is in code or
    // in a block comment (a literal ends with its line at the latest): a line that holds one is
    // taken as soon as it is kept, and the lines without one are passed over where a logical
    // line ends, C's state as it was. `position` ends a logical line.
    const c_comment_state& c_state_at(std::size_t position) {
        lex_up_to(position, [] { return true; });
        return c_state_;
    }
    void take_line_holding_a_slash(std::size_t start, std::size_t end) {
        lex_up_to(start, [&] { return !line_continues(start); });
        c_state_.take(text_.substr(start, end - start));
        lexed_to_ = end;
    }
    // The text from `lexed_to_` to `position` holds no '/'.
    template <class ends_a_logical_line>
    void lex_up_to(std::size_t position, const ends_a_logical_line& logical_line_ends) {
        if (lexed_to_ >= position) {
            return;
        }
        if (!c_state_.kept_by_lines_without_a_slash() || text_[position - 1] != '\n' ||
            !logical_line_ends()) {
            c_state_.take(text_.substr(lexed_to_, position - lexed_to_));
        }
        lexed_to_ = position;
    }
    // Lines of the text that the output leaves out are not C's to see.
    void pass_over_left_out(std::size_t end) { lexed_to_ = end; }

    std::size_t output_size() const { return as_source_ ? as_source_size_ : output_.size(); }
    void reserve_output() { output_.reserve(end_ - begin_ + (end_ - begin_) / 8 + 64); }
    void write_out() {
        reserve_output();
        output_.assign(text_.substr(begin_, as_source_size_));
        as_source_ = false;
    }
    // Bytes of KOVA's own (annotation lines, a line end) into the output.
    void append_written(std::string_view bytes) {
        if (as_source_) {
            if (text_.substr(begin_ + as_source_size_, bytes.size()) == bytes) {
                as_source_size_ += bytes.size();
                return;
            }
            write_out();
        }
        output_ += bytes;
    }

    void copy_up_to(std::size_t position) {
        emit(text_.substr(copied_, position - copied_));
        copied_ = position;
    }

    // Source text into the output. With a sink, the output goes out in pieces of about a
    // mebibyte, and a long span of source text is handed on without a copy.
    static constexpr std::size_t piece = std::size_t{1} << 20;
    // While the output is the text itself (every line of an up-to-date source) a span goes on
    // from where it stands: kept small, so that every caller has it inline.
    void emit(std::string_view span) {
        if (as_source_ &&
            (span.empty() || span.data() == text_.data() + begin_ + as_source_size_)) {
            as_source_size_ += span.size();
            return;
        }
        emit_written(span);
    }
    void emit_written(std::string_view span) {
        if (as_source_) {
            write_out();
        }
        if (sink_ == nullptr || span.size() < piece) {
            output_.append(span);
            if (sink_ != nullptr && output_.size() >= piece) {
                flush();
            }
            return;
        }
        flush();
        (*sink_)(span);
    }
    void flush() {
        if (sink_ == nullptr || output_.empty()) {
            return;
        }
        (*sink_)(output_);
        output_.clear();
    }

    // Whether the line that ends at `end` continues on the next. The last answer is kept: the
    // line behind a call's line, often an earlier annotation, asks it again.
    bool line_continues(std::size_t end) {
        if (end != continuation_asked_at_) {
            continuation_asked_at_ = end;
            continuation_ = continues_on_next_line(text_.substr(0, end));
        }
        return continuation_;
    }

    // Drops the line when it is an earlier annotation that can go without changing the program.
    bool drops_earlier_annotation(std::size_t start, std::size_t end, std::string_view line) {
        if (!is_earlier_annotation(line) || (start > 0 && line_continues(start))) {
            return false;
        }
        copy_up_to(start);
        if (!annotation_line_is_removable(line, c_state_at(start).in_block_comment())) {
            return false;
        }
        copied_ = end;
        pass_over_left_out(end);
        return true;
    }

    // The marker test, the comment tracking and the scan see the line as the DOS reader returns
    // it, without CRs; a line whose only CR is that of its CR LF is read as it stands, the CR
    // taken for the line end's.
    void scan(std::size_t start, std::string_view line, std::uint32_t looks, bool has_lone_cr,
              bool holds_slash) {
        const bool read_as_is = !has_lone_cr && !(engine_.aliases_hold_line_ends_ &&
                                                  line.find('\r') != std::string_view::npos);
        if (read_as_is) {
            const bool outside_comments =
                holds_slash && slashes_.all_kept()
                    ? markers_.take_line(line, slashes_.at, slashes_.count)
                    : markers_.take_line(line, holds_slash);
            if (outside_comments && starts_indented(line)) {
                engine_.scan_line(line, looks, start, state_, calls_,
                                  name_bytes_.all_kept() ? &name_bytes_ : nullptr);
            }
            return;
        }
        read_line_ = without_carriage_returns(line);
        if (markers_.take_line(read_line_, holds_slash) && starts_indented(read_line_)) {
            engine_.scan_line(read_line_, looks, start, state_, calls_);
        }
    }

    // The annotations of the logical line that ends at `end`, behind it. An annotation line ends
    // like the line it follows; a last line without a line end gets one: an LF behind a final
    // CR (making CR LF), else the source's kind. Where the text goes on with these very lines,
    // they are passed over: each would be dropped as an earlier annotation (they are lines that
    // can go, in the same state of C), so the loop goes on behind them.
    std::size_t write_annotations(std::size_t end, std::string_view line) {
        copy_up_to(end);
        const char last = text_[end - 1];  // the last byte written
        const bool last_without_line_end = last != '\n';
        const bool crlf =
            last_without_line_end ? last == '\r' || crs_.in_crlf : line.ends_with("\r\n");
        const bool in_block_comment = c_state_at(end).in_block_comment();
        const std::string_view line_end = crlf ? "\r\n" : "\n";
        // Where the text goes on with exactly these lines, they are matched where they stand,
        // so an up-to-date line costs no annotation written out; from the first that differs,
        // they are written.
        bool matching =
            !last_without_line_end && may_begin_annotation_line(part_of(text_, end, end_ - end));
        std::vector<int>& written = state_.result.annotations;
        const std::size_t written_before = written.size();
        std::size_t matched_to = end;
        annotations_.clear();
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            const string_call& call = calls_[i];
            if (!engine_.holds_record(call.slot, call.record)) {
                continue;
            }
            shown_text shown = engine_.shown_record(call, state_.escaped);
            if (matching) {
                const auto length = matching_annotation_line(
                    part_of(text_, matched_to, end_ - matched_to), engine_.shown_stems_[call.slot],
                    call.record, shown, engine_.options_, in_block_comment, line_end);
                if (length) {
                    if (*length != 0) {
                        written.push_back(call.slot);
                    }
                    matched_to += *length;
                    continue;
                }
                matching = false;
                if (i != 0) {  // the lines matched so far are written after all (rare)
                    written.resize(written_before);
                    for (std::size_t earlier = 0; earlier < i; ++earlier) {
                        write_annotation(calls_[earlier], in_block_comment, line_end);
                    }
                    shown = engine_.shown_record(call, state_.escaped);
                }
            }
            write_annotation(call, shown, in_block_comment, line_end);
        }
        calls_.clear();
        if (matching && matched_to != end) {
            copy_up_to(matched_to);  // copied as the text they are: compared once
            pass_over_left_out(copied_);
            return copied_;
        }
        if (!annotations_.empty() && last_without_line_end) {
            append_written(last == '\r' ? "\n" : (crlf ? "\r\n" : "\n"));
        }
        append_written(annotations_);
        if (sink_ != nullptr && output_.size() >= piece) {
            flush();
        }
        return end;
    }

    void write_annotation(const string_call& call, bool in_block_comment,
                          std::string_view line_end) {
        if (engine_.holds_record(call.slot, call.record)) {
            write_annotation(call, engine_.shown_record(call, state_.escaped), in_block_comment,
                             line_end);
        }
    }
    void write_annotation(const string_call& call, const shown_text& shown, bool in_block_comment,
                          std::string_view line_end) {
        if (append_annotation_line(annotations_, engine_.shown_stems_[call.slot], call.record,
                                   shown, engine_.options_, in_block_comment, line_end)) {
            state_.result.annotations.push_back(call.slot);
        }
    }

    const source_annotator& engine_;
    pass& state_;
    std::string_view text_;
    std::string& output_;
    carriage_returns crs_;
    const byte_set_finder* looks_;
    assumed_text assumed_;
    std::uint32_t stop_bits_;  // the look bits at which the loop stops
    std::size_t stopped_at_ = std::string_view::npos;
    std::size_t first_cr_or_end_ = std::string_view::npos;
    std::size_t begin_ = 0;  // the lines annotated: from begin_ to end_
    std::size_t end_;
    std::size_t next_look_ = std::string_view::npos;  // the nearest look byte not yet passed
    bool next_look_known_ = false;
    marker_comment_tracker markers_;
    // Where the '/' bytes and the call name's rarest bytes of the line last looked at are.
    byte_places slashes_;
    byte_places name_bytes_;
    c_comment_state c_state_;
    std::size_t lexed_to_ = 0;
    // The calls of a logical line: its annotations go behind its last physical line. Those of
    // a source's last line, when it ends in a continuation, have no place and are left out.
    std::vector<string_call> calls_;
    std::string annotations_;
    std::size_t copied_ = 0;  // text before this position is in the output already (or is
                              // not annotated here)
    std::string read_line_;   // a line with a lone CR, as the DOS reader returns it
    const output_sink* sink_ = nullptr;
    std::size_t continuation_asked_at_ = std::string_view::npos;
    bool continuation_ = false;
    bool as_source_ = false;  // the output is text_ from begin_, as_source_size_ bytes of it
    std::size_t as_source_size_ = 0;
};

void source_annotator::line_loop::bound_to(std::size_t begin, std::size_t end,
                                           const line_start_state& entry) {
    begin_ = begin;
    end_ = end;
    copied_ = begin;
    markers_ = entry.markers;
    c_state_ = entry.c_state;
    lexed_to_ = begin;
}

source_annotator::line_start_state source_annotator::line_loop::exit_state() {
    lex_up_to(end_, [&] { return !line_continues(end_); });
    return {markers_, c_state_};
}

// One piece of a source annotated in pieces: where it is, how the lines before it were taken
// to end, and what came of it.
struct source_annotator::piece {
    std::size_t begin = 0, end = 0;
    line_start_state entry;
    line_start_state exit;
    annotation_result result;  // line numbers counted from the piece's start
    bool changed = false;
    carriage_returns crs;  // what CRs the text holds, as the piece is annotated
};

bool source_annotator::annotate_piece(std::string_view text, carriage_returns crs, piece& part,
                                      assumed_text assumed) const {
    pass state;
    state.text = text;
    state.crs = crs;
    state.counted_to = part.begin;
    state.result.bytes = std::move(part.result.bytes);  // a buffer of an earlier piece, reused
    state.result.bytes.clear();
    line_loop loop(*this, state, assumed);
    loop.bound_to(part.begin, part.end, part.entry);
    loop.write_only_changes();
    loop.run();
    if (loop.met_cr_or_end()) {
        part.result.bytes = std::move(state.result.bytes);
        return false;
    }
    part.crs = loop.crs();
    part.exit = loop.exit_state();
    part.result = std::move(state.result);
    part.changed = !loop.output_is_the_text() &&
                   part.result.bytes != text.substr(part.begin, part.end - part.begin);
    if (!part.changed) {
        part.result.bytes.clear();
    }
    return true;
}

namespace {
// Where the pieces of a text start: the first line start at least `piece_size` behind the
// last one, where the line before does not go on and the line is no earlier annotation (the
// annotations of a line are written in the piece that holds it, and replace those behind it).
std::vector<std::size_t> piece_starts(std::string_view text, std::size_t piece_size) {
    std::vector<std::size_t> starts{0};
    std::size_t at = piece_size;
    while (at < text.size()) {
        const std::size_t line_feed = find_byte(text, '\n', at);
        if (line_feed == std::string_view::npos || line_feed + 1 >= text.size()) {
            break;
        }
        const std::size_t next_end = find_byte(text, '\n', line_feed + 1);
        const std::string_view next_line = text.substr(
            line_feed + 1, next_end == std::string_view::npos ? next_end : next_end - line_feed);
        if (!continues_on_next_line(text.substr(0, line_feed + 1)) &&
            !is_earlier_annotation(next_line)) {
            starts.push_back(line_feed + 1);
            at = line_feed + 1 + piece_size;
        } else {
            at = line_feed + 1;
        }
    }
    return starts;
}
}  // namespace

namespace {
// The end of a text (its first 0x1A, DOS's end of text: from there on, bytes are kept as they
// are and not read) and the CRs before it.
struct text_survey {
    std::size_t end_of_text = std::string_view::npos;
    carriage_returns crs;
};

// One pass over the text where it holds neither a CR nor a 0x1A.
// Where the first CR or 0x1A of the text is known to be at `first` (npos: it holds none).
text_survey text_of_from(std::string_view text, std::size_t first) {
    text_survey found;
    if (first == std::string_view::npos) {
        return found;
    }
    if (text[first] == kova::end_of_text) {
        found.end_of_text = first;
        return found;
    }
    found.end_of_text = find_byte(text, kova::end_of_text, first);
    found.crs = carriage_returns_from(text.substr(0, found.end_of_text), first);
    return found;
}

text_survey text_of(std::string_view text) {
    return text_of_from(text, find_either_byte(text, '\r', kova::end_of_text, 0));
}

// The passes over every byte that come before the pieces, shared out in stretches. A stretch
// ends behind an LF, so that no CR is parted from an LF behind it.
text_survey survey_text(std::string_view source, const task_runner& run, std::size_t workers,
                        std::size_t least_stretch) {
    const std::size_t stretch_size =
        std::max(source.size() / std::max<std::size_t>(workers, 1) + 1, least_stretch);
    std::vector<std::size_t> ends;
    for (std::size_t at = stretch_size; at < source.size();) {
        const std::size_t line_feed = find_byte(source, '\n', at);
        if (line_feed == std::string_view::npos) {
            break;
        }
        ends.push_back(line_feed + 1);
        at = line_feed + 1 + stretch_size;
    }
    ends.push_back(source.size());
    std::vector<text_survey> stretches(ends.size());
    run(ends.size(), [&](std::size_t index) {
        const std::size_t begin = index == 0 ? 0 : ends[index - 1];
        const std::string_view stretch = source.substr(begin, ends[index] - begin);
        stretches[index] = text_of(stretch);
        if (stretches[index].end_of_text != std::string_view::npos) {
            stretches[index].end_of_text += begin;
        }
    });
    text_survey whole;
    for (const auto& stretch : stretches) {
        whole.crs.any = whole.crs.any || stretch.crs.any;
        whole.crs.in_crlf = whole.crs.in_crlf || stretch.crs.in_crlf;
        whole.crs.lone = whole.crs.lone || stretch.crs.lone;
        if (stretch.end_of_text != std::string_view::npos) {
            whole.end_of_text = stretch.end_of_text;
            break;
        }
    }
    return whole;
}
}  // namespace

// The annotated source from its pieces, where any changed. Pieces that changed may still make
// up the source again (an annotation written at the end of one piece that the next one
// dropped): the whole decides.
void source_annotator::put_together(std::string_view source, std::size_t text_size,
                                    std::vector<piece>& pieces, pieced_annotation& out) {
    if (!out.changed) {
        return;
    }
    const std::string_view text = source.substr(0, text_size);
    const std::string_view after_text = source.substr(text_size);
    std::string& whole = out.annotated.bytes;
    std::size_t size = after_text.size();
    for (const auto& part : pieces) {
        size += part.changed ? part.result.bytes.size() : part.end - part.begin;
    }
    whole.reserve(size);
    for (auto& part : pieces) {
        if (part.changed) {
            whole += part.result.bytes;
            part.result.bytes = std::string();
        } else {
            whole += text.substr(part.begin, part.end - part.begin);
        }
    }
    whole += after_text;
    out.changed = whole != source;
    if (!out.changed) {
        whole = std::string();
    }
}

// Takes the pieces of a source in order into one result: a piece is annotated again where the
// piece before it ends otherwise than it was taken to, its line numbers are counted from the
// source's start, and with a sink its bytes go out.
class source_annotator::piece_taker {
public:
    piece_taker(const source_annotator& engine, pieced_annotation& out, const output_sink* sink)
        : engine_(engine), out_(out), sink_(sink) {}

    void set_text(std::string_view text) { text_ = text; }

    void take(piece& part) {
        if (part.entry != before_) {
            part.entry = before_;  // the lines before it end otherwise than it was taken
            engine_.annotate_piece(text_, part.crs, part);
        }
        before_ = part.exit;
        annotation_result& result = part.result;
        if (!result.dangling.empty() || !result.calls.empty()) {
            const std::size_t offset = lines_up_to(part.begin);
            for (auto& reference : result.dangling) {
                reference.line += offset;
            }
            for (auto& call : result.calls) {
                call.line += offset;
            }
        }
        annotation_result& whole = out_.annotated;
        make_room_for_annotations(whole.annotations, result.annotations.size(), part.end);
        whole.annotations.insert(whole.annotations.end(), result.annotations.begin(),
                                 result.annotations.end());
        std::move(result.dangling.begin(), result.dangling.end(),
                  std::back_inserter(whole.dangling));
        std::move(result.calls.begin(), result.calls.end(), std::back_inserter(whole.calls));
        out_.changed = out_.changed || part.changed;
        if (sink_ != nullptr) {
            (*sink_)(part.changed ? std::string_view(result.bytes)
                                  : text_.substr(part.begin, part.end - part.begin));
        }
    }

private:
    // Grown by doubling, the list of a large source's annotations would take up to twice its
    // entries, and while it grows the old list and the new at once: it is grown to what the
    // text up to `taken_to` makes of the whole text, and a sixteenth more. First pieces denser
    // than the rest only reserve room that is never touched (and so costs no memory).
    void make_room_for_annotations(std::vector<int>& annotations, std::size_t more,
                                   std::size_t taken_to) const {
        const std::size_t wanted = annotations.size() + more;
        if (wanted <= annotations.capacity() || taken_to == 0) {
            return;
        }
        const double whole_text = static_cast<double>(text_.size()) / static_cast<double>(taken_to);
        annotations.reserve(std::max(
            wanted, static_cast<std::size_t>(static_cast<double>(wanted) * whole_text * 1.0625)));
    }

    std::size_t lines_up_to(std::size_t position) {
        const std::string_view before = text_.substr(0, position);
        for (std::size_t at = find_byte(before, '\n', lines_counted_to_);
             at != std::string_view::npos; at = find_byte(before, '\n', at + 1)) {
            ++lines_before_;
        }
        lines_counted_to_ = position;
        return lines_before_;
    }

    const source_annotator& engine_;
    pieced_annotation& out_;
    const output_sink* sink_;
    std::string_view text_;
    line_start_state before_;  // behind the last piece taken
    std::size_t lines_counted_to_ = 0;
    std::size_t lines_before_ = 0;
};

pieced_annotation source_annotator::annotate_in_pieces(std::string_view source,
                                                       const task_runner& run, std::size_t workers,
                                                       const output_sink* sink,
                                                       std::size_t piece_size) const {
    piece_size = std::max<std::size_t>(piece_size, 1);
    workers = std::max<std::size_t>(workers, 1);
    pieced_annotation out;
    piece_taker taker(*this, out, sink);
    if (sink == nullptr) {
        // The whole source is cut: each piece finds the text's end (a 0x1A) itself.
        std::vector<piece> pieces = annotate_pieces_at_once(source, run, workers, piece_size);
        const std::size_t text_size = pieces.empty() ? 0 : pieces.back().end;
        taker.set_text(source.substr(0, text_size));
        for (auto& part : pieces) {
            taker.take(part);
            if (!part.changed) {
                part.result.bytes = std::string();  // annotated again, and as it was
            }
        }
        put_together(source, text_size, pieces, out);
        return out;
    }
    // Pieces that go out as they are taken need the text's end and its CRs first.
    const text_survey survey = survey_text(source, run, workers, piece_size);
    const std::string_view text = source.substr(0, survey.end_of_text);
    taker.set_text(text);
    annotate_pieces_in_order(text, survey.crs, run, workers, piece_size, taker);
    if (survey.end_of_text != std::string_view::npos) {
        (*sink)(source.substr(survey.end_of_text));
    }
    return out;
}

// Every piece of the source annotated, as if each began outside any comment, and then again
// where the piece before it ends inside one (all such at once): the pieces of the text, up to
// the first 0x1A. Nothing waits for the pieces in order: each worker annotates the next piece
// into a buffer of its own, which it keeps where the piece stays as it was.
std::vector<source_annotator::piece> source_annotator::annotate_pieces_at_once(
    std::string_view source, const task_runner& run, std::size_t workers,
    std::size_t piece_size) const {
    std::string_view text = source;
    const std::vector<std::size_t> starts = piece_starts(text, piece_size);
    const std::size_t count = starts.size();
    std::vector<piece> pieces(count);
    for (std::size_t index = 0; index < count; ++index) {
        pieces[index].begin = starts[index];
        pieces[index].end = index + 1 < count ? starts[index + 1] : text.size();
    }
    // Each piece looks for the end of the text and its CRs as it comes to it, in its own bytes:
    // a CR's LF is in the piece with it, since a piece ends behind an LF.
    std::vector<std::size_t> ends_of_text(count, std::string_view::npos);
    const auto annotate_all = [&](const std::vector<std::size_t>& indexes, bool first) {
        std::atomic<std::size_t> next{0};
        run(std::max<std::size_t>(std::min(workers, indexes.size()), 1), [&](std::size_t) {
            std::string buffer;
            for (std::size_t at = next++; at < indexes.size(); at = next++) {
                piece& part = pieces[indexes[at]];
                if (first) {
                    const std::string_view bytes = text.substr(part.begin, part.end - part.begin);
                    const auto [end, crs] = text_of(bytes);
                    if (end != std::string_view::npos) {
                        ends_of_text[indexes[at]] = part.begin + end;
                        continue;  // annotated once the text's end is known
                    }
                    part.crs = crs;
                }
                part.result.bytes = std::move(buffer);
                annotate_piece(text, part.crs, part);
                if (!part.changed) {
                    buffer = std::move(part.result.bytes);
                    part.result.bytes = std::string();
                }
            }
        });
    };
    std::vector<std::size_t> indexes(count);
    std::iota(indexes.begin(), indexes.end(), std::size_t{0});
    annotate_all(indexes, true);
    indexes.clear();
    // The text ends at the first 0x1A: the piece that holds it ends there, later ones go.
    if (const auto first_end =
            std::find_if(ends_of_text.begin(), ends_of_text.end(),
                         [](std::size_t end) { return end != std::string_view::npos; });
        first_end != ends_of_text.end()) {
        const auto index = static_cast<std::size_t>(first_end - ends_of_text.begin());
        text = source.substr(0, *first_end);
        pieces.resize(index + 1);
        pieces[index].end = text.size();
        pieces[index].crs = carriage_returns_of(
            text.substr(pieces[index].begin, pieces[index].end - pieces[index].begin));
        indexes.push_back(index);
    }
    // Only a last line without a line end asks whether the text holds CR LFs anywhere.
    if (!pieces.empty() && !text.ends_with('\n')) {
        piece& last = pieces.back();
        const bool in_crlf = std::any_of(pieces.begin(), pieces.end(),
                                         [](const piece& part) { return part.crs.in_crlf; });
        if (last.crs.in_crlf != in_crlf) {
            last.crs.in_crlf = in_crlf;
            if (indexes.empty() || indexes.back() != pieces.size() - 1) {
                indexes.push_back(pieces.size() - 1);
            }
        }
    }
    if (!indexes.empty()) {
        annotate_all(indexes, false);
    }
    // A piece that starts inside a comment is annotated again from where the piece before it
    // ended; the rare piece whose piece before changed its end too then is annotated a third
    // time as it is taken.
    indexes.clear();
    for (std::size_t index = 1; index < pieces.size(); ++index) {
        if (pieces[index - 1].exit != pieces[index].entry) {
            indexes.push_back(index);
        }
    }
    std::vector<line_start_state> entries;
    for (const std::size_t index : indexes) {
        entries.push_back(pieces[index - 1].exit);
    }
    for (std::size_t at = 0; at < indexes.size(); ++at) {
        pieces[indexes[at]].entry = entries[at];
    }
    if (!indexes.empty()) {
        annotate_all(indexes, false);
    }
    return pieces;
}

// Every worker claims the next piece while fewer than `window` wait to be taken, and takes the
// pieces in order, one worker at a time, as they become ready. A piece's slot (and its output
// buffer: a fresh one each time would cost its pages anew) serves the piece `window` places
// behind it once it is taken.
void source_annotator::annotate_pieces_in_order(std::string_view text, carriage_returns crs,
                                                const task_runner& run, std::size_t workers,
                                                std::size_t piece_size, piece_taker& taker) const {
    const std::vector<std::size_t> starts = piece_starts(text, piece_size);
    const std::size_t count = starts.size();
    const std::size_t window = std::min(workers + 2, count);
    std::vector<piece> slots(window);
    std::vector<bool> ready(window, false);
    std::mutex board;
    std::condition_variable changed_board;
    std::size_t claimed = 0, taken = 0;
    bool taking = false;
    std::exception_ptr failure;
    const auto work = [&](std::size_t) {
        std::unique_lock lock(board);
        for (;;) {
            if (failure || taken == count) {
                return;
            }
            const std::size_t next = claimed;
            const bool may_take = !taking && ready[taken % window];
            const bool may_claim = next < count && next < taken + window;
            if (!may_take && !may_claim) {
                changed_board.wait(lock);
                continue;
            }
            const std::size_t index = may_take ? taken : next;
            piece& part = slots[index % window];
            if (may_take) {
                taking = true;
            } else {
                ++claimed;
                part.begin = starts[index];
                part.end = index + 1 < count ? starts[index + 1] : text.size();
                part.entry = {};
                part.crs = crs;
            }
            lock.unlock();
            try {
                if (may_take) {
                    taker.take(part);
                } else {
                    annotate_piece(text, part.crs, part);
                }
            } catch (...) {
                lock.lock();
                failure = failure ? failure : std::current_exception();
                changed_board.notify_all();
                return;
            }
            lock.lock();
            if (may_take) {
                ready[index % window] = false;
                taking = false;
                ++taken;
            } else {
                ready[index % window] = true;
            }
            changed_board.notify_all();
        }
    };
    run(workers, work);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

namespace {
// A piece of a source read in ranges is cut at a line start that is decided from the bytes
// around it alone, so that the worker on the piece before and the one on the piece itself cut
// at the same place: the line before must not go on (its end, at most this many blanks and a
// backslash or ??/ before its line end, is looked at), and the line behind, at most this long,
// must be no earlier annotation.
constexpr std::size_t most_blanks_before_cut = 64;
constexpr std::size_t cut_look_back = most_blanks_before_cut + 16;
constexpr std::size_t longest_line_behind_cut = 4096;
// How far behind its place a cut is looked for before the source is given up on (it is then
// annotated whole).
constexpr std::size_t farthest_cut = std::size_t{1} << 20;

enum class cut_verdict { cut, no_cut, needs_more };

// Whether the source may be cut at `at`, a line start in `window` (which holds at least
// cut_look_back bytes before it; `to_the_end`: the window reaches the source's end).
cut_verdict cut_at(std::string_view window, std::size_t at, bool to_the_end) {
    std::size_t line_end = at - 1;  // the LF
    if (line_end > 0 && window[line_end - 1] == '\r') {
        --line_end;
    }
    std::size_t blanks = 0;
    while (blanks <= most_blanks_before_cut && is_blank(window[line_end - 1 - blanks])) {
        ++blanks;
    }
    if (blanks > most_blanks_before_cut ||
        continues_on_next_line(window.substr(at - cut_look_back, cut_look_back))) {
        return cut_verdict::no_cut;
    }
    if (at >= window.size()) {
        return to_the_end ? cut_verdict::no_cut : cut_verdict::needs_more;  // none at the end
    }
    const std::string_view behind = window.substr(at, longest_line_behind_cut + 1);
    const std::size_t next_end = find_byte(behind, '\n', 0);
    if (next_end == std::string_view::npos) {
        if (behind.size() > longest_line_behind_cut) {
            return cut_verdict::no_cut;
        }
        if (!to_the_end) {
            return cut_verdict::needs_more;
        }
    }
    const std::string_view line =
        next_end == std::string_view::npos ? behind : behind.substr(0, next_end + 1);
    return is_earlier_annotation(line) ? cut_verdict::no_cut : cut_verdict::cut;
}

// The bytes of a source that one worker holds at once: a window on the source, read as the
// worker needs it, into storage it keeps from piece to piece.
class source_window {
public:
    source_window(const range_reader& read, std::uint64_t size) : read_(read), size_(size) {}

    // Starts the window at `start` of the source, empty.
    void start_at(std::uint64_t start) {
        start_ = start;
        length_ = 0;
    }
    // Reads on until the window reaches `end` of the source (or the source's end): false where
    // a read fails or the source ends sooner than it should.
    bool reach(std::uint64_t end) {
        end = std::min(end, size_);
        if (start_ + length_ >= end) {
            return true;
        }
        const auto wanted = static_cast<std::size_t>(end - start_);
        if (storage_.size() < wanted) {
            storage_.resize(std::max(wanted, storage_.size() + storage_.size() / 2));
        }
        const std::size_t missing = wanted - length_;
        const std::int64_t got = read_(start_ + length_, storage_.data() + length_, missing);
        if (got != static_cast<std::int64_t>(missing)) {
            return false;
        }
        length_ = wanted;
        return true;
    }
    std::string_view bytes() const { return {storage_.data(), length_}; }
    std::uint64_t start() const { return start_; }
    bool to_the_end() const { return start_ + length_ >= size_; }

    // The first place at or behind `from` (behind the window's first cut_look_back bytes)
    // where the source may be cut; the source's size where there is none before it, nothing
    // where none is found near enough or a read fails.
    std::optional<std::uint64_t> first_cut(std::uint64_t from) {
        constexpr std::size_t step = std::size_t{4} << 10;  // lines are short
        std::uint64_t at = from;
        while (at < size_) {
            if (at - from > farthest_cut) {
                return std::nullopt;
            }
            if (!reach(at + step)) {
                return std::nullopt;
            }
            const std::string_view window = bytes();
            const std::size_t line_feed =
                find_byte(window, '\n', static_cast<std::size_t>(at - start_ - 1));
            if (line_feed == std::string_view::npos) {
                at = start_ + length_ + 1;  // looked at up to here: on behind it
                continue;
            }
            const std::size_t line_start = line_feed + 1;
            switch (cut_at(window, line_start, to_the_end())) {
                case cut_verdict::cut:
                    return start_ + line_start;
                case cut_verdict::no_cut:
                    at = start_ + line_start + 1;
                    break;
                case cut_verdict::needs_more:
                    if (!reach(start_ + length_ + step)) {
                        return std::nullopt;
                    }
                    break;
            }
        }
        return size_;
    }

private:
    const range_reader& read_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    std::string storage_;
};
}  // namespace

struct source_annotator::ranged_piece {
    std::uint64_t begin = 0, end = 0;
    piece part;           // annotated as `part.begin` = 0 of its own bytes
    bool failed = false;  // not read, not cut, or holds a 0x1A
    bool ends_with_line_feed = false;
};

std::optional<annotation_result> source_annotator::annotate_unchanged_in_ranges(
    std::uint64_t size, const range_reader& read, const task_runner& run, std::size_t workers,
    std::size_t piece_size) const {
    piece_size = std::max(piece_size, cut_look_back + 1);
    workers = std::max<std::size_t>(workers, 1);
    const auto count = static_cast<std::size_t>((size + piece_size - 1) / piece_size);
    std::vector<ranged_piece> pieces(count);
    std::atomic<bool> given_up{false};
    // A piece annotated as if the lines before it ended outside every comment may seem to
    // change only for that. The pieces from the first on whose lines before did end so (each
    // known once the one before is done) were annotated as they are: a change among them is
    // the source's, and the source is given up on at once, not annotated to its end first.
    std::mutex first_round_lock;
    std::vector<bool> first_round_done(count, false);
    std::size_t known_as_annotated = 0;
    const auto first_round_ended = [&](std::size_t index) {
        const std::lock_guard lock(first_round_lock);
        first_round_done[index] = true;
        while (known_as_annotated < count && first_round_done[known_as_annotated] &&
               (known_as_annotated == 0 ||
                pieces[known_as_annotated - 1].part.exit == line_start_state{})) {
            if (pieces[known_as_annotated].part.changed) {
                given_up = true;
            }
            ++known_as_annotated;
        }
    };
    // Annotates the pieces at `indexes` (each read anew), with the entries they hold; the
    // first time each is cut first.
    const auto annotate_all = [&](const std::vector<std::size_t>& indexes, bool first) {
        std::atomic<std::size_t> next{0};
        run(std::min(workers, std::max<std::size_t>(indexes.size(), 1)), [&](std::size_t) {
            source_window window(read, size);
            std::string output;
            for (std::size_t at = next++; at < indexes.size() && !given_up; at = next++) {
                ranged_piece& one = pieces[indexes[at]];
                if (first) {
                    const std::uint64_t place = indexes[at] * std::uint64_t{piece_size};
                    window.start_at(place == 0 ? 0 : place - cut_look_back);
                    const auto begin =
                        place == 0 ? std::optional<std::uint64_t>(0) : window.first_cut(place);
                    const auto end =
                        begin
                            ? window.first_cut(std::max<std::uint64_t>(place + piece_size, *begin))
                            : std::nullopt;
                    if (!begin || !end) {
                        one.failed = true;
                        given_up = true;
                        continue;
                    }
                    one.begin = *begin;
                    one.end = indexes[at] + 1 == count ? size : *end;
                } else {
                    window.start_at(one.begin);
                }
                if (!window.reach(one.end)) {
                    one.failed = true;
                    given_up = true;
                    continue;
                }
                const std::string_view bytes =
                    window.bytes().substr(static_cast<std::size_t>(one.begin - window.start()),
                                          static_cast<std::size_t>(one.end - one.begin));
                one.part.begin = 0;
                one.part.end = bytes.size();
                one.part.result.bytes = std::move(output);
                // The first time a piece is taken for one without CRs or with CR LFs only, which
                // costs no pass of its own; where it is not, its CRs and end are found first.
                bool annotated = false;
                if (first) {
                    one.ends_with_line_feed = bytes.ends_with('\n');
                    annotated = annotate_piece(bytes, {}, one.part, assumed_text::no_cr_or_end);
                    if (!annotated) {
                        const auto [end, crs] = text_of(bytes);
                        if (end != std::string_view::npos) {
                            one.failed = true;  // the text ends before the source does
                            given_up = true;
                            output = std::move(one.part.result.bytes);
                            continue;
                        }
                        one.part.crs = crs;
                    }
                }
                if (!annotated) {
                    annotate_piece(bytes, one.part.crs, one.part);
                }
                output = std::move(one.part.result.bytes);
                // Annotated again, a piece may still start from an end the piece before changes
                // once more: only once all are annotated from the right place does a change tell.
                if (first) {
                    first_round_ended(indexes[at]);
                }
            }
        });
    };
    std::vector<std::size_t> indexes(count);
    std::iota(indexes.begin(), indexes.end(), std::size_t{0});
    annotate_all(indexes, true);
    if (given_up) {
        return std::nullopt;
    }
    // Empty pieces (a cut found only behind the next piece's place) take no part.
    std::vector<std::size_t> taken;
    for (std::size_t index = 0; index < count; ++index) {
        if (pieces[index].end > pieces[index].begin) {
            taken.push_back(index);
        }
    }
    indexes.clear();
    // A last line without a line end learns of the CR LFs of the other lines.
    if (!taken.empty() && !pieces[taken.back()].ends_with_line_feed) {
        const bool in_crlf = std::any_of(taken.begin(), taken.end(), [&](std::size_t index) {
            return pieces[index].part.crs.in_crlf;
        });
        if (pieces[taken.back()].part.crs.in_crlf != in_crlf) {
            pieces[taken.back()].part.crs.in_crlf = in_crlf;
            indexes.push_back(taken.back());
        }
    }
    // A piece whose start the piece before ends inside a comment is annotated again from
    // there (all such at once), and then once more as it is taken where that changed the end
    // of a piece before it too.
    for (std::size_t at = 1; at < taken.size(); ++at) {
        const line_start_state& before = pieces[taken[at - 1]].part.exit;
        piece& part = pieces[taken[at]].part;
        if (part.entry != before) {
            part.entry = before;
            indexes.push_back(taken[at]);
        }
    }
    if (!indexes.empty()) {
        // The last piece may be here twice (its CR LFs and its start): once is enough, and two
        // workers must never have one piece.
        std::sort(indexes.begin(), indexes.end());
        indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
        annotate_all(indexes, false);
    }
    for (std::size_t at = 1; at < taken.size() && !given_up; ++at) {
        const line_start_state& before = pieces[taken[at - 1]].part.exit;
        if (pieces[taken[at]].part.entry != before) {
            pieces[taken[at]].part.entry = before;
            annotate_all({taken[at]}, false);
        }
    }
    // Every piece is annotated from the lines before it now: any change is the source's.
    if (given_up || std::any_of(taken.begin(), taken.end(),
                                [&](std::size_t index) { return pieces[index].part.changed; })) {
        return std::nullopt;
    }
    // The line numbers of references and calls count from the source's start: the lines of
    // the pieces before the last piece that has any are counted, read once more.
    std::size_t counted_to = 0;
    for (std::size_t at = 0; at < taken.size(); ++at) {
        const annotation_result& result = pieces[taken[at]].part.result;
        if (!result.dangling.empty() || !result.calls.empty()) {
            counted_to = at;
        }
    }
    std::vector<std::size_t> lines(taken.size(), 0);
    if (counted_to > 0) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> unread{false};
        run(std::min(workers, counted_to), [&](std::size_t) {
            source_window window(read, size);
            for (std::size_t at = next++; at < counted_to; at = next++) {
                const ranged_piece& one = pieces[taken[at]];
                window.start_at(one.begin);
                if (!window.reach(one.end)) {
                    unread = true;
                    return;
                }
                const std::string_view bytes = window.bytes();
                for (std::size_t found = find_byte(bytes, '\n', 0); found != std::string_view::npos;
                     found = find_byte(bytes, '\n', found + 1)) {
                    ++lines[at];
                }
            }
        });
        if (unread) {
            return std::nullopt;
        }
    }
    annotation_result whole;
    std::size_t annotations = 0;
    for (const std::size_t index : taken) {
        annotations += pieces[index].part.result.annotations.size();
    }
    whole.annotations.reserve(annotations);
    std::size_t lines_before = 0;
    for (std::size_t at = 0; at < taken.size(); ++at) {
        annotation_result& result = pieces[taken[at]].part.result;
        for (auto& reference : result.dangling) {
            reference.line += lines_before;
            whole.dangling.push_back(std::move(reference));
        }
        for (auto& call : result.calls) {
            call.line += lines_before;
            whole.calls.push_back(call);
        }
        whole.annotations.insert(whole.annotations.end(), result.annotations.begin(),
                                 result.annotations.end());
        lines_before += lines[at];
    }
    return whole;
}

struct source_annotator::whole_annotation {
    pass state;
    std::size_t end_of_text = std::string_view::npos;
    bool output_is_the_text = false;
};

bool source_annotator::run_line_loop(whole_annotation& whole, bool only_changes,
                                     assumed_text assumed, std::size_t& first_cr_or_end) const {
    line_loop loop(*this, whole.state, assumed);
    if (only_changes) {
        loop.write_only_changes();
    }
    loop.run();
    whole.output_is_the_text = loop.output_is_the_text();
    first_cr_or_end = loop.first_cr_or_end();
    return !loop.met_cr_or_end();
}

source_annotator::whole_annotation source_annotator::annotate_whole(std::string_view source,
                                                                    bool only_changes) const {
    whole_annotation whole;
    // A 0x1A that a DOS editor leaves as the last byte is taken for the text's end, which it is
    // where the text before holds none.
    const bool ends_in_one = !source.empty() && source.back() == end_of_text;
    const std::string_view text = ends_in_one ? source.substr(0, source.size() - 1) : source;
    whole.state.text = text;
    // Most texts hold no CR or only CR LFs, and no 0x1A: taken so first, which costs no pass
    // over the text of its own.
    std::size_t first = std::string_view::npos;
    if (run_line_loop(whole, only_changes, assumed_text::no_cr_or_end, first)) {
        whole.end_of_text = ends_in_one ? text.size() : std::string_view::npos;
        return whole;
    }
    if (first == std::string_view::npos) {
        first = find_either_byte(source, '\r', end_of_text, 0);  // the 0x1A at the end, if any
    }
    const auto [end, crs] = text_of_from(source, first);
    whole.state = pass{};
    whole.state.text = source.substr(0, end);
    whole.state.crs = crs;
    whole.end_of_text = end;
    run_line_loop(whole, only_changes, assumed_text::nothing, first);
    return whole;
}

annotation_result source_annotator::annotate(std::string_view source,
                                             const output_sink* sink) const {
    if (sink == nullptr) {
        whole_annotation whole = annotate_whole(source, false);
        if (whole.end_of_text != std::string_view::npos) {
            whole.state.result.bytes.append(source.substr(whole.end_of_text));
        }
        return std::move(whole.state.result);
    }
    const auto [end_of_text, crs] = text_of(source);
    pass state;
    state.text = source.substr(0, end_of_text);
    state.crs = crs;
    line_loop loop(*this, state);
    loop.set_sink(sink);
    loop.run();
    if (end_of_text != std::string_view::npos) {
        (*sink)(source.substr(end_of_text));
    }
    return std::move(state.result);
}

pieced_annotation source_annotator::annotate_changes(std::string_view source) const {
    whole_annotation whole = annotate_whole(source, true);
    pieced_annotation out;
    out.changed = !whole.output_is_the_text;
    out.annotated = std::move(whole.state.result);
    if (out.changed) {
        if (whole.end_of_text != std::string_view::npos) {
            out.annotated.bytes.append(source.substr(whole.end_of_text));
        }
        out.changed = out.annotated.bytes != source;
    }
    if (!out.changed) {
        out.annotated.bytes = std::string();
    }
    return out;
}

std::optional<int> plain_record(std::string_view argument) {
    return plain_record_number(argument);
}

}  // namespace kova
