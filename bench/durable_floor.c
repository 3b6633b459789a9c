/* The durable floor: exactly the file work that an annotation run with KOVA's guarantees must
 * do, and nothing else (no parsing, no annotating). For each source named in LIST (one name a
 * line, in the current directory) it reads the source and the content it is to get (NEW/name,
 * prepared beforehand), skips a source whose content stays, and otherwise:
 *
 *   -B     links the old file to its temporary backup name, writes the new content to a
 *          temporary file beside the source, and after the batch's sync renames it over the
 *          source and removes the temporary backup;
 *   keep   links the old file to a temporary name that becomes its .bak (the old inode is the
 *          backup: nothing copied), writes the new content to a temporary file, and after the
 *          batch's sync renames the backup into place, then the new content over the source.
 *
 * Batches of 128 files or 64 MiB are made durable as KOVA's are: an fdatasync of each new
 * file, four at a time, then the directory (the backup links) before the renames and once
 * more after them.
 *
 *     durable_floor -B|keep LIST NEW
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { batch_files = 128 };
static const size_t batch_bytes = (size_t)64 << 20;

static char* read_whole(const char* path, size_t* size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return NULL;
    }
    struct stat status;
    fstat(fd, &status);
    char* bytes = malloc((size_t)status.st_size + 1);
    size_t got = 0;
    while (got < (size_t)status.st_size) {
        ssize_t n = read(fd, bytes + got, (size_t)status.st_size - got);
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    *size = got;
    return bytes;
}

struct staged {
    char source[512], temporary[600], backup[512], backup_temporary[600];
    int fd;
};

static void fail(const char* what, const char* path) {
    perror(what);
    fprintf(stderr, "  %s\n", path);
    exit(1);
}

struct sync_work {
    struct staged* batch;
    int count;
    int next;
    pthread_mutex_t lock;
};

static void* sync_some(void* argument) {
    struct sync_work* work = argument;
    for (;;) {
        pthread_mutex_lock(&work->lock);
        int i = work->next++;
        pthread_mutex_unlock(&work->lock);
        if (i >= work->count) {
            return NULL;
        }
        if (fdatasync(work->batch[i].fd) != 0) {
            fail("fdatasync", work->batch[i].source);
        }
    }
}

static void sync_directory(void) {
    int directory = open(".", O_RDONLY | O_DIRECTORY);
    fsync(directory);
    close(directory);
}

static void commit(struct staged* batch, int count, int keep) {
    if (count == 0) {
        return;
    }
    struct sync_work work = {batch, count, 0, PTHREAD_MUTEX_INITIALIZER};
    pthread_t helpers[3];
    int started = 0;
    for (; started < 3 && started + 1 < count; ++started) {
        pthread_create(&helpers[started], NULL, sync_some, &work);
    }
    sync_some(&work);
    for (int i = 0; i < started; ++i) {
        pthread_join(helpers[i], NULL);
    }
    sync_directory();
    for (int i = 0; i < count; ++i) {
        close(batch[i].fd);
        if (keep && rename(batch[i].backup_temporary, batch[i].backup) != 0) {
            fail("rename", batch[i].backup);
        }
        if (rename(batch[i].temporary, batch[i].source) != 0) {
            fail("rename", batch[i].source);
        }
    }
    sync_directory();
    if (!keep) {
        for (int i = 0; i < count; ++i) {
            unlink(batch[i].backup_temporary);
        }
    }
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "-B") != 0 && strcmp(argv[1], "keep") != 0)) {
        fprintf(stderr, "usage: durable_floor -B|keep LIST NEW\n");
        return 2;
    }
    const int keep = strcmp(argv[1], "keep") == 0;
    FILE* list = fopen(argv[2], "r");
    if (list == NULL) {
        fail("fopen", argv[2]);
    }
    static struct staged batch[batch_files];
    int count = 0;
    size_t staged_bytes = 0;
    unsigned long serial = 0;
    char name[512];
    while (fgets(name, sizeof name, list) != NULL) {
        name[strcspn(name, "\n")] = '\0';
        char new_path[1100];
        snprintf(new_path, sizeof new_path, "%s/%s", argv[3], name);
        size_t old_size = 0, new_size = 0;
        char* old_bytes = read_whole(name, &old_size);
        char* new_bytes = read_whole(new_path, &new_size);
        if (old_bytes == NULL || new_bytes == NULL) {
            fail("read", name);
        }
        if (old_size == new_size && memcmp(old_bytes, new_bytes, old_size) == 0) {
            free(old_bytes);
            free(new_bytes);
            continue;  /* nothing to write */
        }
        struct staged* item = &batch[count];
        snprintf(item->source, sizeof item->source, "%s", name);
        snprintf(item->backup, sizeof item->backup, "%.*s.bak", (int)(strcspn(name, ".")), name);
        snprintf(item->backup_temporary, sizeof item->backup_temporary, ".floor-%d-%lu", getpid(),
                 ++serial);
        if (link(name, item->backup_temporary) != 0) {
            fail("link", name);
        }
        if (!keep && rename(item->backup_temporary, item->backup) == 0) {
            snprintf(item->backup_temporary, sizeof item->backup_temporary, "%s", item->backup);
        }
        struct stat status;
        stat(name, &status);
        snprintf(item->temporary, sizeof item->temporary, ".floor-%d-%lu", getpid(), ++serial);
        item->fd = open(item->temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        status.st_mode & 07777);
        if (item->fd < 0) {
            fail("open", item->temporary);
        }
        size_t written = 0;
        while (written < new_size) {
            ssize_t n = write(item->fd, new_bytes + written, new_size - written);
            if (n <= 0) {
                fail("write", item->temporary);
            }
            written += (size_t)n;
        }
        free(old_bytes);
        free(new_bytes);
        staged_bytes += new_size;
        if (++count == batch_files || staged_bytes >= batch_bytes) {
            commit(batch, count, keep);
            count = 0;
            staged_bytes = 0;
        }
    }
    commit(batch, count, keep);
    fclose(list);
    return 0;
}
