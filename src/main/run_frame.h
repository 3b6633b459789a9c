// One run of the program, from the command line to shut-down, over the platform it is given.
#pragma once

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/standard_streams.h"

namespace kova {

struct platform_services {
    platform::console& console;
    platform::file_system& files;
    platform::standard_streams* streams = nullptr;  // for the language server
};

// Everything after the cursor was hidden and the break handler installed: the usage text or the
// panel and the stages, then shut-down. Returns the exit status.
int run(const std::vector<std::string>& arguments, platform_services services);

}  // namespace kova
