/*
 * Prints record 1 of string file 0 and exits with status 0.
 */
#include <stdio.h>

int main(void)
{
    puts(get_stringx(0, 1));
    return 0;
}
