/* The durable floors: exactly the file work that an annotation run with KOVA's guarantees must
 * do, and nothing else (no parsing, no annotating), made durable by the cheapest sound way of
 * each kind. For each source named in LIST (one name a line, in the current directory) it reads
 * the source and the content it is to get (NEW/name, prepared beforehand), skips a source whose
 * content stays, and otherwise:
 *
 *   -B     writes the new content to a temporary file beside the source and, once it is
 *          durable, renames it over the source (no backup is made);
 *   keep   links the old file to a temporary name that becomes its .bak (the old inode is the
 *          backup: nothing copied), writes the new content to a temporary file, and once both
 *          are durable renames the backup into place, then the new content over the source.
 *
 * The whole tree is one batch, made durable by
 *
 *   syncfs    one sync of the file system after every content is written (it waits for other
 *             programs' dirty data too), or
 *   per-file  an fdatasync of each new file, on 16 threads (it waits for nothing else);
 *
 * then the directory (the backup links) before the renames and once more after them.
 *
 *     durable_floor -B|keep syncfs|per-file LIST NEW
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

enum { sync_threads = 16 };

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

static void commit(struct staged* batch, int count, int keep, int whole) {
    if (count == 0) {
        return;
    }
    if (whole) {
        int directory = open(".", O_RDONLY | O_DIRECTORY);
        if (syncfs(directory) != 0) {
            fail("syncfs", ".");
        }
        close(directory);
    } else {
        struct sync_work work = {batch, count, 0, PTHREAD_MUTEX_INITIALIZER};
        pthread_t helpers[sync_threads - 1];
        int started = 0;
        for (; started < sync_threads - 1 && started + 1 < count; ++started) {
            pthread_create(&helpers[started], NULL, sync_some, &work);
        }
        sync_some(&work);
        for (int i = 0; i < started; ++i) {
            pthread_join(helpers[i], NULL);
        }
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
}

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[1], "-B") != 0 && strcmp(argv[1], "keep") != 0) ||
        (strcmp(argv[2], "syncfs") != 0 && strcmp(argv[2], "per-file") != 0)) {
        fprintf(stderr, "usage: durable_floor -B|keep syncfs|per-file LIST NEW\n");
        return 2;
    }
    const int keep = strcmp(argv[1], "keep") == 0;
    const int whole = strcmp(argv[2], "syncfs") == 0;
    /* One batch: every new file stays open until its sync. */
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    FILE* list = fopen(argv[3], "r");
    if (list == NULL) {
        fail("fopen", argv[3]);
    }
    int capacity = 1024, count = 0;
    struct staged* batch = malloc(sizeof *batch * (size_t)capacity);
    unsigned long serial = 0;
    char name[512];
    while (fgets(name, sizeof name, list) != NULL) {
        name[strcspn(name, "\n")] = '\0';
        char new_path[1100];
        snprintf(new_path, sizeof new_path, "%s/%s", argv[4], name);
        size_t old_size = 0, new_size = 0;
        char* old_bytes = read_whole(name, &old_size);
        char* new_bytes = read_whole(new_path, &new_size);
        if (old_bytes == NULL || new_bytes == NULL) {
            fail("read", name);
        }
        if (old_size == new_size && memcmp(old_bytes, new_bytes, old_size) == 0) {
            free(old_bytes);
            free(new_bytes);
            continue; /* nothing to write */
        }
        if (count == capacity) {
            capacity *= 2;
            batch = realloc(batch, sizeof *batch * (size_t)capacity);
        }
        struct staged* item = &batch[count++];
        snprintf(item->source, sizeof item->source, "%s", name);
        snprintf(item->backup, sizeof item->backup, "%.*s.bak", (int)(strcspn(name, ".")), name);
        if (keep) {
            snprintf(item->backup_temporary, sizeof item->backup_temporary, ".floor-%d-%lu",
                     getpid(), ++serial);
            if (link(name, item->backup_temporary) != 0) {
                fail("link", name);
            }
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
    }
    commit(batch, count, keep, whole);
    fclose(list);
    free(batch);
    return 0;
}
