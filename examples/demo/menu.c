/*
 * Shows two menu texts, then prompts for mail on choice 1 or 2.
 */
#include "bbs.h"

#define SHOW_MENU() \
    show(MENU_MSG(1)); \
    show(get_stringx(1, 5))

void menu(void)
{
    SHOW_MENU();
    switch (choice()) {
    case 1: read_mail(get_stringx(1, 2)); break;
    case 2: write_mail(MENU_MSG(3)); break;
    }
}
