#include "console/panel.h"

#include "console/plain_log.h"
#include "console/terminal_panel.h"

namespace kova {

std::unique_ptr<panel> make_panel(platform::console& console) {
    if (console.is_terminal()) {
        return std::make_unique<terminal_panel>(console);
    }
    return std::make_unique<plain_log>(console);
}

std::unique_ptr<panel> make_plain_log(platform::console& console) {
    return std::make_unique<plain_log>(console);
}

}  // namespace kova
