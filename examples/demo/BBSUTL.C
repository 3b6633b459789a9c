/* Utility functions of the board: the string files are registered here. */
#include "bbs.h"

void init_strings(void)
{
    set_strings_fn(0, "MAIN.STR");
    set_strings_fn(1, "MENU.STR");
}
