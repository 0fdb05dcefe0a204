/*
 * Direct mode: the call site formats straight into the current stream.
 *
 * The stream lives in one of two slots. A writer pins the current slot (user count)
 * for the duration of its one formatted call; a rotation opens the new file in the
 * other slot and switches `current`, and the old stream is closed only after its pause
 * and once no writer holds it any more. A second rotation cannot start before the first
 * one has closed its stream, so two slots are enough.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "logs_internal.h"

typedef struct {
    _Atomic(FILE*) fp;
    atomic_int users;
} logs_slot;

static struct {
    atomic_int mask;
    logs_slot slots[2];
    atomic_int current;
    char* path;
    int is_stdout;
    int max_size;
    int rotate_delay_us;
    int backups;
    int newline;
    int cache_tz;
    int sync;
    int to_stdout;
    _Atomic uint64_t count;
    atomic_int rotating;
    char tz[6];
    int pid;
} g_direct;

typedef struct {
    int slot;
    int delay_us;
    int backups;
    char* path;
} logs_rotate_arg;

static char* logs_backup_name(const char* path, int index) {
    size_t size = strlen(path) + 16;
    char* name = malloc(size);
    if (name) {
        snprintf(name, size, "%s.%d", path, index);
    }
    return name;
}

static void logs_reset_direct(void) {
    atomic_store(&g_direct.mask, 0);
    for (int i = 0; i < 2; ++i) {
        atomic_store(&g_direct.slots[i].fp, NULL);
        atomic_store(&g_direct.slots[i].users, 0);
    }
    atomic_store(&g_direct.current, 0);
    g_direct.path = NULL;
    g_direct.is_stdout = 0;
    g_direct.max_size = 0;
    g_direct.rotate_delay_us = 0;
    g_direct.backups = 0;
    g_direct.newline = 0;
    g_direct.cache_tz = 0;
    g_direct.sync = 0;
    g_direct.to_stdout = 0;
    atomic_store(&g_direct.count, 0);
    atomic_store(&g_direct.rotating, 0);
    memset(g_direct.tz, 0, sizeof g_direct.tz);
    g_direct.pid = 0;
}

/* Creates the missing parent directories of path. 0 or a negative errno value. */
static int logs_make_parents(const char* path) {
    size_t len = strlen(path);
    for (size_t i = 1; i < len; ++i) {
        if (path[i] != '/') {
            continue;
        }
        char* prefix = strndup(path, i);
        if (!prefix) {
            return -ENOMEM;
        }
        if (access(prefix, F_OK) != 0) {
            int err = errno;
            if (err != ENOENT || (mkdir(prefix, 0777) != 0 && errno != EEXIST)) {
                err = err != ENOENT ? err : errno;
                free(prefix);
                return -err;
            }
        }
        free(prefix);
    }
    return 0;
}

static void logs_wait_rotation(void) {
    while (atomic_load(&g_direct.rotating)) {
        usleep(1000);
    }
}

int logs_direct_init(const logs_config* cfg) {
    /* A rotation of an earlier session still uses the slots. */
    logs_wait_rotation();
    logs_reset_direct();

    FILE* stream = stdout;
    if (cfg->path) {
        g_direct.path = strdup(cfg->path);
        if (!g_direct.path) {
            return -errno;
        }
        struct stat st;
        if (stat(g_direct.path, &st) != 0) {
            int rc = logs_make_parents(g_direct.path);
            if (rc != 0) {
                free(g_direct.path);
                g_direct.path = NULL;
                return rc;
            }
        } else {
            atomic_store(&g_direct.count, (uint64_t)st.st_size);
        }
        stream = fopen(g_direct.path, "a");
        if (!stream) {
            int err = errno;
            free(g_direct.path);
            g_direct.path = NULL;
            atomic_store(&g_direct.count, 0);
            return -err;
        }
    }

    setvbuf(stream, NULL, _IONBF, 0);
    g_direct.is_stdout = stream == stdout;
    g_direct.max_size = cfg->max_size < 0 ? 0 : cfg->max_size;
    g_direct.rotate_delay_us = cfg->rotate_delay_us < 0 ? 0 : cfg->rotate_delay_us;
    g_direct.backups = cfg->backups;
    g_direct.newline = cfg->newline;
    g_direct.cache_tz = cfg->cache_tz;
    g_direct.sync = cfg->sync;
    g_direct.to_stdout = g_direct.is_stdout ? 0 : cfg->to_stdout;
    logs_format_tz(g_direct.tz);
    g_direct.pid = (int)getpid();
    atomic_store(&g_direct.slots[0].fp, stream);
    atomic_store(&g_direct.mask, cfg->level == -1 ? LOGS_DEFAULT_LEVEL : cfg->level);
    return 0;
}

int logs_direct_close(void) {
    /* A rotation still running uses the path and a slot; let it finish first. */
    logs_wait_rotation();
    atomic_store(&g_direct.mask, 0);
    for (int i = 0; i < 2; ++i) {
        FILE* fp = atomic_exchange(&g_direct.slots[i].fp, NULL);
        if (fp && fp != stdout) {
            fclose(fp);
        }
    }
    free(g_direct.path);
    g_direct.path = NULL;
    g_direct.is_stdout = 0;
    atomic_store(&g_direct.current, 0);
    atomic_store(&g_direct.count, 0);
    return 0;
}

void logs_direct_set_level(int mask) {
    atomic_store(&g_direct.mask, mask == -1 ? LOGS_DEFAULT_LEVEL : mask);
}

int logs_direct_mask(void) {
    return atomic_load(&g_direct.mask);
}

FILE* logs_stream(void) {
    return atomic_load(&g_direct.slots[atomic_load(&g_direct.current)].fp);
}

FILE* logs_stream_acquire(int* slot) {
    for (;;) {
        int index = atomic_load(&g_direct.current);
        atomic_fetch_add(&g_direct.slots[index].users, 1);
        /* Still current after pinning: a rotation now waits for this user. */
        if (atomic_load(&g_direct.current) == index) {
            *slot = index;
            return atomic_load(&g_direct.slots[index].fp);
        }
        atomic_fetch_sub(&g_direct.slots[index].users, 1);
    }
}

void logs_stream_release(int slot) {
    if (slot == 0 || slot == 1) {
        atomic_fetch_sub(&g_direct.slots[slot].users, 1);
    }
}

int logs_to_stdout(void) {
    return g_direct.to_stdout;
}

long logs_format_prefix(char* buf, size_t size, int level) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&tv.tv_sec, &local);

    char tz_now[6] = "+0000";
    const char* tz = g_direct.tz;
    if (!g_direct.cache_tz) {
        strftime(tz_now, sizeof tz_now, "%z", &local);
        tz = tz_now;
    }
    int n = snprintf(buf, size, "%s[%04d-%02d-%02d %02d:%02d:%02d.%03ld %s] [PID:%d] [%s] ",
                     g_direct.newline ? "\n" : "", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, (long)(tv.tv_usec / 1000), tz, g_direct.pid,
                     logs_level_name(level));
    return n < 0 ? 0 : n;
}

/* Room kept at the end of a cut record for "... [N bytes left out]\n". */
#define LOGS_CUT_ROOM 64

/* Writes all of data under the stream's lock, waiting while the stream takes nothing. */
static long logs_write_whole(FILE* stream, const char* data, size_t length) {
    int fd = fileno(stream);
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    flockfile(stream);
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            /* A blocking stream would wait here too; a record never ends half written. */
            struct pollfd ready = {fd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else {
            break;
        }
    }
    funlockfile(stream);
    return done > 0 || length == 0 ? (long)done : -1;
}

long logs_write_record(FILE* stream, const char* format, ...) {
    char local[4096];
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(local, sizeof local, format, measure);
    va_end(measure);
    if (n < 0) {
        va_end(args);
        return -1;
    }
    size_t length = (size_t)n;
    if (length < sizeof local) {
        va_end(args);
        return logs_write_whole(stream, local, length);
    }

    size_t const kept_max = length > LOGS_RECORD_MAX ? LOGS_RECORD_MAX - LOGS_CUT_ROOM : length;
    char* record = malloc(kept_max + LOGS_CUT_ROOM + 1);
    char* text = record;
    size_t kept = kept_max;
    if (record) {
        vsnprintf(record, kept + 1, format, args);
    } else {
        /* No room for the long record: what the small buffer holds stands for it. */
        text = local;
        kept = sizeof local - LOGS_CUT_ROOM;
    }
    va_end(args);
    if (kept < length) {
        /* The cut record still ends its line, and says how much of it is missing. */
        int marker = snprintf(text + kept, LOGS_CUT_ROOM, "... [%zu bytes left out]\n", length - kept);
        length = kept + (marker > 0 ? (size_t)marker : 0);
    }
    long written = logs_write_whole(stream, text, length);
    free(record);
    return written;
}

/* Closes the retired stream once nobody writes to it, then shifts the backups. */
static void logs_retire(int slot, int delay_us, int backups, const char* path) {
    if (delay_us > 0) {
        usleep((useconds_t)delay_us);
    }
    while (atomic_load(&g_direct.slots[slot].users) != 0) {
        sched_yield();
    }
    FILE* old = atomic_exchange(&g_direct.slots[slot].fp, NULL);
    if (old) {
        fclose(old);
    }
    for (int i = backups; i >= 1; --i) {
        char* to = logs_backup_name(path, i);
        char* from = logs_backup_name(path, i - 1);
        if (to && from) {
            if (i == backups) {
                remove(to);
            }
            rename(from, to);
        }
        free(to);
        free(from);
    }
    atomic_store(&g_direct.rotating, 0);
}

static void* logs_rotate_thread(void* param) {
    logs_rotate_arg* arg = (logs_rotate_arg*)param;
    logs_retire(arg->slot, arg->delay_us, arg->backups, arg->path);
    free(arg->path);
    free(arg);
    return NULL;
}

static void logs_rotate(void) {
    char* moved = logs_backup_name(g_direct.path, 0);
    if (!moved) {
        atomic_store(&g_direct.rotating, 0);
        return;
    }
    if (rename(g_direct.path, moved) != 0) {
        free(moved);
        atomic_store(&g_direct.rotating, 0);
        return;
    }
    FILE* fresh = fopen(g_direct.path, "a");
    if (!fresh) {
        /* Keep writing to the same file under its own name; the next write retries. */
        rename(moved, g_direct.path);
        free(moved);
        atomic_store(&g_direct.rotating, 0);
        return;
    }
    free(moved);
    setvbuf(fresh, NULL, _IONBF, 0);

    int old = atomic_load(&g_direct.current);
    int next = 1 - old;
    atomic_store(&g_direct.slots[next].fp, fresh);
    atomic_store(&g_direct.current, next);
    atomic_store(&g_direct.count, 0);

    logs_rotate_arg* arg = malloc(sizeof *arg);
    char* path = strdup(g_direct.path);
    int started = 0;
    if (arg && path) {
        arg->slot = old;
        arg->delay_us = g_direct.rotate_delay_us;
        arg->backups = g_direct.backups;
        arg->path = path;
        pthread_attr_t attr;
        pthread_t thread;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
                started = pthread_create(&thread, &attr, logs_rotate_thread, arg) == 0;
            }
            pthread_attr_destroy(&attr);
        }
    }
    if (!started) {
        free(arg);
        free(path);
        /* No thread: finish the rotation here (this writer holds no stream pin now), so
         * that the old stream is closed and rotation does not stay blocked. */
        logs_retire(old, g_direct.rotate_delay_us, g_direct.backups, g_direct.path);
    }
}

long logs_account(size_t bytes) {
    if (g_direct.max_size == 0 || g_direct.is_stdout || !g_direct.path) {
        return 0;
    }
    uint64_t count = atomic_fetch_add(&g_direct.count, (uint64_t)bytes) + bytes;
    if (count < (uint64_t)g_direct.max_size) {
        return 0;
    }
    int expected = 0;
    if (!atomic_compare_exchange_strong(&g_direct.rotating, &expected, 1)) {
        return 0;
    }
    /* Another thread may have completed a rotation since our addition. */
    if (atomic_load(&g_direct.count) < (uint64_t)g_direct.max_size) {
        atomic_store(&g_direct.rotating, 0);
        return 0;
    }
    logs_rotate();
    return 0;
}
