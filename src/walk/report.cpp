/*
 * Tallies which string file records the sources of a listfile call, and writes the tally out as
 * text or JSON. report_listfile hands walk_listfile a visitor that, for each source, counts the
 * calls found in the C code and pairs them off with the calls the annotations took; what stays
 * unpaired is listed with a reason. report_text and report_json then work from the finished
 * report. Both get called, uncalled and equal records from facts_of, which reads the record texts
 * again, so they need the same store the report was made with.
 */
#include "walk/report.h"

#include <map>
#include <set>
#include <utility>

#include "annotate/annotation_line.h"
#include "annotate/code_calls.h"
#include "common/dos_text.h"
#include "common/text.h"
#include "console/messages.h"
#include "platform/recording_file_system.h"
#include "walk/check.h"
#include "walk/walk.h"

namespace kova {

namespace {
// A source's lines, found once when the first call without an annotation needs them: each
// line by its number, and the nearest line at or above it that holds a "/*".
class source_lines {
public:
    // Only a view is kept, so the text must outlive this object; nothing is scanned yet.
    explicit source_lines(std::string_view text) : text_(text) {}

    std::string_view line(std::size_t number) {
        index();
        if (number == 0 || number > starts_.size()) {
            return {};
        }
        const std::size_t start = starts_[number - 1];
        const std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
        return text_.substr(start, end - start);
    }
    // 0 where no line at or above `number` holds one.
    std::size_t opening_at_or_above(std::size_t number) {
        index();
        return number == 0 || number > openings_.size() ? 0 : openings_[number - 1];
    }

private:
    void index() {
        // Any text that is not empty yields at least one start, so a filled starts_ doubles as the
        // sign that the scan was done.
        if (!starts_.empty() || text_.empty()) {
            return;
        }
        for (std::size_t start = 0; start < text_.size();) {
            // The last line may have no newline: find then gives npos, and the minimum turns that
            // into the end of the text.
            const std::size_t end = std::min(text_.find('\n', start), text_.size());
            starts_.push_back(start);
            const bool opens =
                text_.substr(start, end - start).find("/*") != std::string_view::npos;
            openings_.push_back(opens ? starts_.size()
                                      : (openings_.empty() ? 0 : openings_.back()));
            start = end + 1;
        }
    }

    std::string_view text_;
    std::vector<std::size_t> starts_;
    std::vector<std::size_t> openings_;
};

// Why a call in code gets no annotation.
std::string unannotated_reason(const code_call& call, bool usable, source_lines& lines) {
    // The tests run from the string file to the record to the line, and the first that applies is
    // the reason given, so a call with several obstacles shows just one.
    if (!usable) {
        return "string file " + std::to_string(call.slot) + " is not usable";
    }
    if (!call.plain_record) {
        return "record not written as a plain decimal number";
    }
    // The first lookup builds the line index; calls settled by the two tests above never cost a
    // scan of the source.
    const std::string_view line = lines.line(call.line);
    if (line.empty() || !is_blank(line.front())) {
        return "the line is not indented";
    }
    if (line.find("/*") != std::string_view::npos) {
        return "the line holds /*, and such lines are not scanned";
    }
    // The nearest "/*" above that the line-by-line marker tracking follows.
    if (const std::size_t above = lines.opening_at_or_above(call.line - 1); above != 0) {
        return "inside what the annotations take for a comment, opened on line " +
               std::to_string(above);
    }
    return "inside what the annotations take for a comment";
}
}  // namespace

usage_report report_listfile(const run_settings& settings, const platform::file_system& files,
                             const source_annotator& annotator, const slot_table& slots,
                             const string_store& store, panel& status) {
    usage_report report;
    // Unnamed slots are left out of the report, so a slot's number is not its position there. With
    // slots 0 and 2 named, slot 2 is found at position 1. A slot missing from this map counts as
    // not usable below.
    std::map<int, std::size_t> index_of_slot;
    for (int slot = 0; slot < settings.flags.name_count && slot < string_file_numbers; ++slot) {
        if (slots[slot].name.empty()) {
            continue;
        }
        // A negative count becomes 0; converted to std::size_t as it is, it would ask for an
        // enormous vector of call sites.
        const int records = std::max<int>(store.string_count(slot), 0);
        index_of_slot[slot] = report.string_files.size();
        // Each record starts with a count of zero, so records that no source calls still appear in
        // the result.
        report.string_files.push_back(
            {slot, slots[slot].name, records, std::vector<int>(static_cast<std::size_t>(records))});
    }
    platform::recording_file_system recorded(files);  // the run's walk, writing nothing
    const catalogue_view catalogue{slots, store, settings.flags.name_count};
    report.out_of_date = walk_listfile(
        settings, recorded, annotator, slots, status,
        [&](const source_job& job, const annotation_result& annotated, bool,
            std::string_view old_content) {
            // What C code calls, as a compiler sees it: the counts never miss a record in use.
            const auto in_code = calls_in_code(old_content, catalogue);
            source_lines lines(old_content);
            // A multiset, because one line may hold several calls of the same string file and each
            // annotated one has to be matched separately.
            std::multiset<std::pair<std::size_t, int>> annotated_at;
            // The calls the annotations take with a record (annotated, or a missing record).
            for (const auto& call : annotated.calls) {
                if (call.record) {
                    annotated_at.insert({call.line, call.slot});
                }
            }
            for (const auto& call : in_code) {
                // Counting comes before the pairing with annotations, so a call is counted whether
                // or not it gets an annotation.
                const auto found = index_of_slot.find(call.slot);
                if (found != index_of_slot.end()) {
                    if (!call.record) {
                        ++report.computed_calls;
                    } else if (auto& usage = report.string_files[found->second];
                               *call.record >= 1 && *call.record <= usage.records) {
                        // Records count from 1 and the vector from 0. A record outside 1 to
                        // usage.records fails the condition above and is not counted here.
                        ++usage.call_sites[static_cast<std::size_t>(*call.record - 1)];
                    }
                }
                if (const auto taken = annotated_at.find({call.line, call.slot});
                    taken != annotated_at.end()) {
                    // Erasing by iterator takes out one entry; erasing by key would drop all the
                    // equal ones and hide calls that have no annotation.
                    annotated_at.erase(taken);
                    continue;
                }
                // A computed record in an unusable string file does not stop here: it was not
                // counted above, so it is listed with that reason instead.
                if (!call.record && found != index_of_slot.end()) {
                    continue;  // a variable or an expression: among the calls not counted
                }
                // The entry's fields are strings of its own, which matters because the walk takes
                // the source's bytes back once the visit is over.
                report.unannotated.push_back(
                    {job.source_shown, call.line, call.call,
                     unannotated_reason(call, found != index_of_slot.end(), lines)});
            }
            // These come from the annotator's result and not from the calls found in code, so the
            // pairing above has no effect on them.
            for (const auto& reference : annotated.dangling) {
                report.missing.push_back(
                    {job.source_shown, reference.line, reference.call, dangling_reason(reference)});
            }
        },
        visited_content::of_every_source);
    return report;
}

std::string as_ranges(const std::vector<int>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t last = i;
        // The run grows while the next number is exactly one higher. In {1, 2, 4} it stops after
        // 2, giving "1-2, 4"; a repeated number would start a new entry.
        while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) {
            ++last;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(numbers[i]);
        if (last > i) {
            text += "-" + std::to_string(numbers[last]);
        }
        i = last + 1;
    }
    return text;
}

namespace {
// What both output forms derive from one string file's counts; the record numbers are in ascending
// order.
struct usage_facts {
    std::vector<int> called;
    std::vector<int> never_called;
    std::vector<std::vector<int>> same_text;  // groups of two or more, by their first record
};

// One pass over the records sorts each into called or never called and groups them by text. Call
// sites {2, 0, 1} give called {1, 3} and never called {2}.
usage_facts facts_of(const string_file_usage& usage, const string_store& store) {
    usage_facts facts;
    // The keys are views, so the record texts they point to must stay in place until the groups
    // have been collected.
    std::map<std::string_view, std::vector<int>> records_of_text;
    for (int record = 1; record <= usage.records; ++record) {
        (usage.call_sites[static_cast<std::size_t>(record - 1)] > 0 ? facts.called
                                                                    : facts.never_called)
            .push_back(record);
        const std::string_view text = trimmed_record_text(store.read_string(usage.number, record));
        if (!text.empty()) {  // empty records are no texts to merge
            records_of_text[text].push_back(record);
        }
    }
    for (auto& [text, records] : records_of_text) {
        if (records.size() > 1) {
            facts.same_text.push_back(std::move(records));
        }
    }
    // The map yields the groups in order of their text. Sorting puts the lowest first record in
    // front: {5, 7} before {2, 9} becomes {2, 9} before {5, 7}. No record is in two groups, so the
    // order is never a tie.
    std::sort(facts.same_text.begin(), facts.same_text.end());
    return facts;
}

// A record's text as its annotations show it.
std::string text_as_shown(std::string_view text, bool utf8) {
    std::string escaped;
    // The text is copied into a string of its own before `escaped` goes out of scope, as a view
    // into that buffer would dangle.
    return std::string(show_text(text, escaped, utf8).text);
}

std::string label_of(const string_file_usage& usage) {
    return "string file " + std::to_string(usage.number) + " (" + escape_control_bytes(usage.name) +
           ")";
}

// Every number is written out, without ranges, because json_numbers puts the same list between
// brackets as a JSON array. An empty vector gives an empty string.
std::string numbers_list(const std::vector<int>& numbers) {
    std::string text;
    for (const int number : numbers) {
        text += (text.empty() ? "" : ", ") + std::to_string(number);
    }
    return text;
}
}  // namespace

std::string report_text(const usage_report& report, const string_store& store,
                        const std::vector<std::string>& messages, bool utf8) {
    std::string text;
    for (const auto& message : messages) {
        text += message + "\n";
    }
    for (const auto& usage : report.string_files) {
        const std::string label = label_of(usage);
        const usage_facts facts = facts_of(usage, store);
        text += label + ": " + std::to_string(usage.records) + " records, " +
                std::to_string(facts.called.size()) + " called, " +
                std::to_string(facts.never_called.size()) + " never called\n";
        // A called record has at least one site, so the singular is needed for exactly 1.
        for (const int record : facts.called) {
            const int sites = usage.call_sites[static_cast<std::size_t>(record - 1)];
            text += label + ": record " + std::to_string(record) + " called at " +
                    std::to_string(sites) + (sites == 1 ? " place\n" : " places\n");
        }
        if (!facts.never_called.empty()) {
            text += label +
                    (facts.never_called.size() == 1 ? ": never called: record "
                                                    : ": never called: records ") +
                    as_ranges(facts.never_called) + "\n";
        }
        // The facts hold record numbers only, so the text is read again from the group's first
        // record. A group has at least two, so group[0] exists; the others have the same trimmed
        // text.
        for (const auto& group : facts.same_text) {
            text += label + ": same text in records " + numbers_list(group) + ": " +
                    text_as_shown(trimmed_record_text(store.read_string(usage.number, group[0])),
                                  utf8) +
                    "\n";
        }
    }
    for (const auto& call : report.missing) {
        text += escape_control_bytes(call.file) + ":" + std::to_string(call.line) +
                ": warning: " + escape_control_bytes(call.call) + ": " +
                escape_control_bytes(call.reason) + "\n";
    }
    // The reason goes in as it is: unannotated_reason builds it from fixed words and numbers,
    // whereas the file name and the call come from outside.
    for (const auto& call : report.unannotated) {
        text += escape_control_bytes(call.file) + ":" + std::to_string(call.line) +
                ": no annotation: " + escape_control_bytes(call.call) + ": " + call.reason + "\n";
    }
    // Written even when the count is 0, so this line closes every text report.
    text += "computed records: " + std::to_string(report.computed_calls) +
            (report.computed_calls == 1 ? " call" : " calls") +
            " whose record is a variable or an expression cannot be counted\n";
    return text;
}

namespace {
// A JSON string: bytes of code page 437 above 0x7F as their characters, control bytes escaped.
std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : cp437_to_utf8(bytes)) {
        // A plain char may be negative for bytes above 0x7F, which would then pass for control
        // bytes and give a wrong index into the hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The length of the UTF-8 sequence at `at`, or 0 where the bytes there are not one.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The top bits of the first byte give the length. A continuation byte, 10xxxxxx, matches none
    // of the patterns and gives 0, so a sequence cannot start in the middle of a character.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    // A sequence cut off by the end of the text is refused too. 0xc0 and 0xc1 could only start
    // overlong forms of ASCII, and first bytes above 0xf4 lie past the last Unicode character.
    if (length == 0 || at + length > bytes.size() || lead == 0xc0 || lead == 0xc1 || lead > 0xf4) {
        return 0;
    }
    // Every further byte must be 10xxxxxx: 0xc3 0xa9 gives 2, while 0xc3 followed by a letter
    // gives 0.
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(bytes[at + k]) >> 6) != 0x2) {
            return 0;
        }
    }
    return length;
}

// A file's name as a JSON string: its bytes as they are where they are UTF-8, so that text and
// JSON name the same file; a byte that is not UTF-8 is written as \u00XX and the field
// `name_encoding` says so. `encoded` tells whether that was needed.
std::string json_name(std::string_view bytes, bool& encoded) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    encoded = false;
    for (std::size_t at = 0; at < bytes.size();) {
        const char c = bytes[at];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t length = utf8_sequence(bytes, at);
        if (length == 0 || byte < 0x20) {
            encoded = encoded || length == 0;
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
            // Just one byte is passed over, so valid characters right after a bad byte are still
            // recognised.
            ++at;
            continue;
        }
        // Both characters are one byte long, so the append below adds the character itself after
        // its backslash.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out.append(bytes.substr(at, length));
        at += length;
    }
    return out + "\"";
}

// Gives one field or two, with no comma at the end, so the caller goes on with its own. The key is
// not escaped and has to be plain text.
std::string json_name_fields(std::string_view key, std::string_view bytes) {
    bool encoded = false;
    std::string field = "\"" + std::string(key) + "\": " + json_name(bytes, encoded);
    if (encoded) {
        field += ", \"name_encoding\": \"bytes\"";
    }
    return field;
}

std::string json_numbers(const std::vector<int>& numbers) {
    return "[" + numbers_list(numbers) + "]";
}
}  // namespace

std::string report_json(const usage_report& report, const string_store& store,
                        const std::vector<std::string>& messages, bool) {
    std::string json = "{\n  \"string_files\": [";
    for (std::size_t i = 0; i < report.string_files.size(); ++i) {
        const auto& usage = report.string_files[i];
        const usage_facts facts = facts_of(usage, store);
        // The separator goes before each entry except the first, as JSON allows no comma after the
        // last one. The other arrays follow the same pattern, and with no entries just the
        // brackets remain.
        json += i == 0 ? "\n" : ",\n";
        json += "    {\"number\": " + std::to_string(usage.number) +
                ", \"name\": " + json_string(usage.name) +
                ", \"records\": " + std::to_string(usage.records) + ",\n     \"called\": {";
        // JSON keys must be strings, so record numbers are quoted here: records 1 and 3 with 2 and
        // 1 sites become {"1": 2, "3": 1}.
        for (std::size_t k = 0; k < facts.called.size(); ++k) {
            const int record = facts.called[k];
            json += (k == 0 ? "\"" : ", \"") + std::to_string(record) +
                    "\": " + std::to_string(usage.call_sites[static_cast<std::size_t>(record - 1)]);
        }
        json += "},\n     \"never_called\": " + json_numbers(facts.never_called) +
                ",\n     \"never_called_ranges\": " + json_string(as_ranges(facts.never_called)) +
                ",\n     \"same_text\": [";
        for (std::size_t k = 0; k < facts.same_text.size(); ++k) {
            const auto& group = facts.same_text[k];
            // One side of the plus has to be a std::string, as two character pointers cannot be
            // added.
            json += (k == 0 ? "" : ", ") + std::string("{\"records\": ") + json_numbers(group) +
                    ", \"text\": " +
                    json_string(trimmed_record_text(store.read_string(usage.number, group[0]))) +
                    "}";
        }
        json += "]}";
    }
    json += "\n  ],\n  \"missing_records\": [";
    for (std::size_t i = 0; i < report.missing.size(); ++i) {
        const auto& call = report.missing[i];
        // Source names keep their UTF-8 bytes through json_name_fields, while the call's text is
        // converted from code page 437.
        json += (i == 0 ? "\n" : ",\n") + std::string("    {") +
                json_name_fields("file", call.file) + ", \"line\": " + std::to_string(call.line) +
                ", \"call\": " + json_string(call.call) +
                ", \"reason\": " + json_string(call.reason) + "}";
    }
    json += "\n  ],\n  \"unannotated_calls\": [";
    for (std::size_t i = 0; i < report.unannotated.size(); ++i) {
        const auto& call = report.unannotated[i];
        json += (i == 0 ? "\n" : ",\n") + std::string("    {") +
                json_name_fields("file", call.file) + ", \"line\": " + std::to_string(call.line) +
                ", \"call\": " + json_string(call.call) +
                ", \"reason\": " + json_string(call.reason) + "}";
    }
    json += "\n  ],\n  \"computed_calls\": " + std::to_string(report.computed_calls) +
            ",\n  \"messages\": [";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        json += (i == 0 ? "" : ", ") + json_string(messages[i]);
    }
    return json + "]\n}\n";
}

}  // namespace kova
