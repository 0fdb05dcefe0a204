/*
 * Sync mode: each call formats one whole line and writes it under a mutex, checking the
 * file size before every write, rotating synchronously and reopening the file when it
 * was moved or replaced underneath.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "logs_internal.h"

/* Room needed after the path for a backup suffix ("." and up to three digits, plus the
 * terminator with margin). */
#define LOGS_SUFFIX_ROOM 7

static struct {
    atomic_int mask;
    int to_stdout;
    int has_file;
    char path[LOGS_PATH_MAX];
    FILE* file;
    int max_size;
    int backups;
    atomic_int initialized;
    int pid;
} g_sync;

/* Guards the state above after initialisation; statically initialised so that
 * concurrent first writes and close/init cycles never see an uninitialised mutex. */
static pthread_mutex_t g_sync_mutex = PTHREAD_MUTEX_INITIALIZER;

int logs_sync_mask(void) {
    return atomic_load(&g_sync.mask);
}

int logs_sync_init(const logs_config* cfg) {
    pthread_mutex_lock(&g_sync_mutex);
    if (atomic_load(&g_sync.initialized)) {
        pthread_mutex_unlock(&g_sync_mutex);
        return 0;
    }
    logs_config defaults;
    if (!cfg) {
        logs_default_config(&defaults);
        defaults.cache_tz = 0;
        defaults.sync = 1;
        cfg = &defaults;
    }
    /* Backup numbers are get_backup_filename's 8-bit index: a larger count would wrap
     * round to index 0, the live file, and the next rotation would remove it. */
    if (cfg->backups > LOGS_SYNC_MAX_BACKUPS) {
        pthread_mutex_unlock(&g_sync_mutex);
        return -EINVAL;
    }
    g_sync.to_stdout = cfg->to_stdout;
    g_sync.has_file = 0;
    g_sync.path[0] = '\0';
    if (cfg->path) {
        /* Backup names append a suffix; a path without room for it is refused here
         * rather than cut into a different file name. */
        if (strlen(cfg->path) + LOGS_SUFFIX_ROOM > LOGS_PATH_MAX) {
            pthread_mutex_unlock(&g_sync_mutex);
            return -ENAMETOOLONG;
        }
        if (snprintf(g_sync.path, sizeof g_sync.path, "%s", cfg->path) < 0) {
            pthread_mutex_unlock(&g_sync_mutex);
            return -ENOMEM;
        }
        g_sync.has_file = 1;
    }
    g_sync.file = NULL;
    g_sync.max_size = cfg->max_size;
    g_sync.backups = cfg->backups;
    g_sync.pid = (int)getpid();
    atomic_store(&g_sync.mask, cfg->level == -1 ? LOGS_DEFAULT_LEVEL : cfg->level);
    atomic_store(&g_sync.initialized, 1);
    pthread_mutex_unlock(&g_sync_mutex);
    return 0;
}

void logs_sync_set_level(int mask) {
    atomic_store(&g_sync.mask, mask == -1 ? LOGS_DEFAULT_LEVEL : mask);
}

int logs_sync_close(void) {
    pthread_mutex_lock(&g_sync_mutex);
    if (atomic_load(&g_sync.initialized)) {
        if (g_sync.file) {
            fclose(g_sync.file);
            g_sync.file = NULL;
        }
        atomic_store(&g_sync.mask, 0);
        atomic_store(&g_sync.initialized, 0);
    }
    pthread_mutex_unlock(&g_sync_mutex);
    return 0;
}

void get_backup_filename(uint8_t index, char out[LOGS_PATH_MAX]) {
    /* The stored path always leaves room for the suffix (checked by logs_sync_init). */
    size_t len = strnlen(g_sync.path, LOGS_PATH_MAX - LOGS_SUFFIX_ROOM);
    memcpy(out, g_sync.path, len);
    out[len] = '\0';
    if (index != 0) {
        snprintf(out + len, LOGS_SUFFIX_ROOM, ".%u", (unsigned)index);
    }
}

static int logs_sync_format(char* buf, size_t size, const struct timeval* tv, const struct tm* local,
                            long offset, int level, const char* format, va_list args) {
    long abs_offset = offset < 0 ? -offset : offset;
    int prefix = snprintf(buf, size, "[%04d-%02d-%02d %02d:%02d:%02d.%03ld %c%02ld%02ld] [PID:%d] [%s] ",
                          local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour,
                          local->tm_min, local->tm_sec, (long)(tv->tv_usec / 1000), offset < 0 ? '-' : '+',
                          abs_offset / 3600, (abs_offset / 60) % 60, g_sync.pid, logs_level_name(level));
    if (prefix < 0) {
        return 0;
    }
    size_t used = (size_t)prefix < size ? (size_t)prefix : (size > 0 ? size - 1 : 0);
    int message = vsnprintf(buf ? buf + used : NULL, buf ? size - used : 0, format, args);
    if (message <= 0) {
        return prefix;
    }
    return prefix + message;
}

static size_t logs_write_all(FILE* file, const char* data, size_t length) {
    size_t written = 0;
    while (written < length) {
        errno = 0;
        size_t n = fwrite(data + written, 1, length - written, file);
        if (n == 0) {
            if (errno == EINTR) {
                clearerr(file);
                continue;
            }
            break;
        }
        written += n;
    }
    fflush(file);
    return written;
}

static int logs_sync_rotate(void) {
    struct stat st;
    long long size = stat(g_sync.path, &st) == 0 ? (long long)st.st_size : 0;
    if (size < g_sync.max_size) {
        return 0;
    }
    if (g_sync.file) {
        fclose(g_sync.file);
        g_sync.file = NULL;
    }
    char from[LOGS_PATH_MAX];
    char to[LOGS_PATH_MAX];
    for (int c = g_sync.backups; c >= 1; --c) {
        get_backup_filename((uint8_t)c, to);
        FILE* probe = fopen(to, "r");
        if (probe) {
            fclose(probe);
            if (remove(to) != 0) {
                fprintf(stderr, "ERROR: logger: Failed to remove file: `%s`\n", to);
            }
        }
        get_backup_filename((uint8_t)(c - 1), from);
        probe = fopen(from, "r");
        if (probe) {
            fclose(probe);
            if (rename(from, to) != 0) {
                fprintf(stderr, "ERROR: logger: Failed to rename file: `%s` -> `%s`\n", from, to);
            }
        }
    }
    return 1;
}

/* Creates the parent directories below the first one (which must exist). */
static void logs_sync_make_parents(void) {
    char copy[LOGS_PATH_MAX];
    snprintf(copy, sizeof copy, "%s", g_sync.path);
    char* first = strchr(copy, '/');
    if (!first) {
        return;
    }
    for (char* p = strchr(first + 1, '/'); p; p = strchr(p + 1, '/')) {
        *p = '\0';
        int rc = mkdir(copy, 0755);
        *p = '/';
        if (rc != 0 && errno != EEXIST) {
            return;
        }
    }
}

void logs_sync_write(int level, const char* format, ...) {
    if (!atomic_load(&g_sync.initialized)) {
        logs_sync_init(NULL);
    }
    int mask = atomic_load(&g_sync.mask);
    if (level == 0 || (level & mask) != level || !(g_sync.to_stdout || g_sync.has_file)) {
        return;
    }

    struct timeval tv;
    gettimeofday(&tv, NULL);
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&tv.tv_sec, &local);
    long offset = local.tm_gmtoff;

    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = logs_sync_format(NULL, 0, &tv, &local, offset, level, format, measure);
    va_end(measure);
    char* line = malloc((size_t)length + 2);
    if (!line) {
        va_end(args);
        return;
    }
    logs_sync_format(line, (size_t)length + 1, &tv, &local, offset, level, format, args);
    va_end(args);
    line[length] = '\0';
    if (length == 0 || line[length - 1] != '\n') {
        line[length++] = '\n';
        line[length] = '\0';
    }

    pthread_mutex_lock(&g_sync_mutex);
    if (g_sync.to_stdout) {
        logs_write_all(stdout, line, (size_t)length);
    }
    if (g_sync.has_file) {
        logs_sync_rotate();
        if (g_sync.file) {
            struct stat open_st;
            struct stat path_st;
            if (fstat(fileno(g_sync.file), &open_st) != 0 || stat(g_sync.path, &path_st) != 0 ||
                open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino) {
                fclose(g_sync.file);
                g_sync.file = NULL;
            }
        }
        if (!g_sync.file) {
            g_sync.file = fopen(g_sync.path, "a");
            if (!g_sync.file) {
                logs_sync_make_parents();
                g_sync.file = fopen(g_sync.path, "a");
            }
        }
        if (g_sync.file) {
            logs_write_all(g_sync.file, line, (size_t)length);
        }
    }
    pthread_mutex_unlock(&g_sync_mutex);
    free(line);
}
