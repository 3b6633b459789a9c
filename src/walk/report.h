// The string usage report: which records of each string file the listfile's sources call, which
// they never call, calls of records that do not exist, and records with the same text. The
// walk is that of a check: nothing is written.
#pragma once

#include <string>
#include <vector>

#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "catalogue/string_store.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/file_system.h"

namespace kova {

struct string_file_usage {
    int number = 0;
    std::string name;
    int records = 0;
    std::vector<int> call_sites;  // by record, from record 1
};

struct missing_record_call {
    std::string file;
    std::size_t line;
    std::string call;
    std::string reason;
};

struct usage_report {
    std::vector<string_file_usage> string_files;
    std::vector<missing_record_call> missing;
    // Calls in C code that get no annotation, with the reason in `reason`.
    std::vector<missing_record_call> unannotated;
    std::size_t computed_calls = 0;  // calls whose record is a variable or an expression
    bool out_of_date = false;        // a source is out of date (as --check would say)
};

usage_report report_listfile(const run_settings& settings, const platform::file_system& files,
                             const source_annotator& annotator, const slot_table& slots,
                             const string_store& store, panel& status);

// "4-9, 17": the numbers (ascending) as ranges.
std::string as_ranges(const std::vector<int>& numbers);

// The report as plain text, one line per fact in a stable order, or as JSON. `messages` are the
// run's own error and warning lines. With `utf8` record texts are shown as UTF-8.
std::string report_text(const usage_report& report, const string_store& store,
                        const std::vector<std::string>& messages, bool utf8);
std::string report_json(const usage_report& report, const string_store& store,
                        const std::vector<std::string>& messages, bool utf8);

}  // namespace kova
