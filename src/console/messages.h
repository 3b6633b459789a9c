// The message texts of the program, one place for all of them.
#pragma once

#include <string>

#include "common/failure.h"

namespace kova {

// The text shown after "(E) " or "(W) ".
std::string message_text(const failure& failed);

}  // namespace kova
