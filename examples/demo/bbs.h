/* The board's declarations. */
#ifndef BBS_H
#define BBS_H

/* The text of record `record` of string file `file`. */
const char *get_stringx(int file, int record);
void set_strings_fn(int file, const char *name);
void init_strings(void);

/* The menu's texts are in string file 1. */
#define MENU_MSG(record) get_stringx(1, record)

int login(void);
int choice(void);
void show(const char *text);
void read_mail(const char *prompt);
void write_mail(const char *prompt);
void menu(void);

#endif
