/*
 * liblog: process-wide logging to standard output or to a file with size rotation.
 *
 * Two modes share the settings record and the level bits:
 *  - direct mode: the library owns the stream, builds the line prefix and counts bytes;
 *    the call site formats the message itself (see LOGS_WRITE in foundation/logger.h).
 *  - sync mode: logs_sync_write formats and writes a whole line under a mutex.
 */
#ifndef LOGS_CLI_H
#define LOGS_CLI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOGS_CRITICAL 1
#define LOGS_ERROR 2
#define LOGS_WARNING 4
#define LOGS_INFO 16
#define LOGS_DEBUG 1024

/* Default mask: CRITICAL | ERROR | WARNING | INFO. */
#define LOGS_DEFAULT_LEVEL 23

/* Longest path (including the terminator) that sync mode stores. */
#define LOGS_PATH_MAX 4096

/* Most numbered backups sync mode keeps: the largest index get_backup_filename takes. */
#define LOGS_SYNC_MAX_BACKUPS 255

typedef struct logs_config {
    const char* path;    /* log file; NULL writes to standard output */
    int level;           /* level mask; -1 means LOGS_DEFAULT_LEVEL */
    int max_size;        /* file size in bytes that triggers rotation; 0 disables it */
    int rotate_delay_us; /* direct mode: pause between the swap and closing the old file */
    int backups;         /* number of numbered backups kept (sync mode: at most
                            LOGS_SYNC_MAX_BACKUPS) */
    int newline;         /* direct mode: the prefix starts with "\n" */
    int cache_tz;        /* direct mode: time-zone text computed once at initialisation */
    int sync;            /* non-zero selects sync mode */
    int to_stdout;       /* sync mode: also copy every line to standard output */
} logs_config;

void logs_default_config(logs_config* cfg);

/* 0 on success or a negative errno value. */
int logs_init(const logs_config* cfg);

/* Waits for a running rotation, then closes the file. Harmless when nothing is open. */
int logs_close(void);

void logs_set_level(int mask);

/* level when every bit of level is in the active mode's mask, else 0. */
unsigned logs_level_enabled(unsigned level);

int logs_is_sync(void);

const char* logs_level_name(int level);

/* Direct mode. */

/* The current output stream (not pinned; may be swapped by a rotation at any time). */
FILE* logs_stream(void);

/*
 * The current output stream, pinned: it will not be closed before the matching
 * logs_stream_release(slot). Returns NULL when no stream is open.
 */
FILE* logs_stream_acquire(int* slot);
void logs_stream_release(int slot);

long logs_format_prefix(char* buf, size_t size, int level);

/* Longest record that direct mode writes, in bytes: prefix, message and line end. */
#define LOGS_RECORD_MAX 65536

/*
 * Formats one record and writes it whole to stream, with no other writer's bytes in between:
 * a stream that takes nothing for the moment (a full non-blocking pipe) is waited for, so that
 * no record loses its end. A record longer than LOGS_RECORD_MAX is cut: its first bytes are
 * followed by "... [N bytes left out]" and the line end. Returns the bytes written, or -1 when
 * the record cannot be formatted or the stream fails.
 */
long logs_write_record(FILE* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Adds bytes written to the current file; may start a rotation. */
long logs_account(size_t bytes);

void logs_noop(int level, ...);

int logs_to_stdout(void);

/* Sync mode. */

void logs_sync_write(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* 0 on success or a negative errno value: -EINVAL for more backups than
 * LOGS_SYNC_MAX_BACKUPS, -ENAMETOOLONG for a path without room for a backup suffix. Nothing
 * is opened, written or removed when it fails. */
int logs_sync_init(const logs_config* cfg);
void logs_sync_set_level(int mask);
int logs_sync_close(void);

/* Sync mode: name of backup index (0 is the base path). out must hold LOGS_PATH_MAX bytes. */
void get_backup_filename(uint8_t index, char out[LOGS_PATH_MAX]);

#ifdef __cplusplus
}
#endif

#endif /* LOGS_CLI_H */
