/*
 * Takes the core count from the calling thread's affinity mask, else from hardware_concurrency,
 * whose 0 for unknown becomes 1.
 */
#include <sched.h>

#include <thread>

#include "platform/processor.h"

namespace kova::platform {

unsigned usable_cores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace kova::platform
