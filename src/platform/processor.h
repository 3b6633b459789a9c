// What the machine lets this process use.
#pragma once

namespace kova::platform {

// The cores this process may run on (its affinity mask), not all that the machine has; at
// least 1.
unsigned usable_cores();

}  // namespace kova::platform
