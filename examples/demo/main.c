#include <stdio.h>
#include "bbs.h"

/* The board's entry point.
   get_stringx(0, 1) here is inside a comment and stays as it is. */
int main(void)
{
    puts(get_stringx(0, 1));
  // KOVA (1): an annotation of an earlier run, replaced
    printf("%s", get_stringx(0, 2));
    if (!login())
        puts(get_stringx(0, 5));
    puts(get_stringx(0, 3)); /* a comment on the line: not scanned */
    puts(get_stringx(0, 8));
    puts(get_stringx(0, 99));
    return 0;
}
