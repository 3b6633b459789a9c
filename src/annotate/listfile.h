// The listfile walk: each word of make's listfile names an object file whose C source is
// backed up and annotated in place. The first source that fails ends the walk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "annotate/annotator.h"
#include "catalogue/string_store.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/file_system.h"

namespace kova {

// The source a listfile word names: a word holding ".obj" (exact case) is cut at its first
// ".obj", gets ".c", and keeps only the part after its last directory separator
// (C:\PROJ\OBJ\MAIN.obj names MAIN.c); any other word is the source's name as it stands.
std::string source_name_of(std::string_view word);

// Reads the listfile and hands the source name of each word, in order, to `each` (after showing
// it as being processed) until `each` returns false. Returns false when the listfile cannot be
// read (after showing the error) or `each` ended the walk.
bool for_each_source(const run_settings& settings, const platform::file_system& files,
                     panel& status, const std::function<bool(const std::string&)>& each);

void process_listfile(const run_settings& settings, platform::file_system& files,
                      source_annotator& annotator, const slot_table& slots, string_store& store,
                      panel& status);

}  // namespace kova
