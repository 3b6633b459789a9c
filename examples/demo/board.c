/* The rest of the board, kept small for the example. */
#include <stdio.h>
#include "bbs.h"

static const char *names[20];

/* Keeps the pointer, not a copy, so the name must outlive later lookups; numbers outside 0 to 19
   are ignored. */
void set_strings_fn(int file, const char *name)
{
    if (file >= 0 && file < 20)
        names[file] = name;
}

const char *get_stringx(int file, int record)
{
    /* One buffer serves every call, so the next call overwrites the text returned before. */
    static char text[64];
    snprintf(text, sizeof text, "(%s, record %d)", file >= 0 && file < 20 && names[file] ?
             names[file] : "?", record);
    return text;
}

int login(void) { return 1; }
int choice(void) { return 0; }
void show(const char *text) { puts(text); }
void read_mail(const char *prompt) { puts(prompt); }
void write_mail(const char *prompt) { puts(prompt); }
