// A string file as text, one record a line, for a reviewer and for git's textconv:
//
//   # header FF FF, record length 64, 12 records
//   1: Welcome
//   2: Caf\x82
//
// The first line tells the layout (without the file's name: git hands textconv a temporary
// copy); each record follows as NUMBER: TEXT, numbered from 1, its text shown as an annotation
// line shows texts: every control byte escaped (CR and LF at its ends too, so that a diff shows
// them), with --utf8 code page 437 written as UTF-8.
#pragma once

#include <string>

#include "catalogue/string_store.h"
#include "common/failure.h"

namespace kova {

// The text of a string file as the store read it, or why it is no usable string file: it
// holds no record. `name` is the file as the user named it.
expected<std::string> dump_string_file(const string_file& file, std::string_view name, bool utf8);

}  // namespace kova
