/* Settings record, level names and the dispatch between direct and sync mode. */
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <time.h>

#include "logs_internal.h"

atomic_int logs_sync_mode = 0;

void logs_default_config(logs_config* cfg) {
    if (!cfg) {
        return;
    }
    cfg->path = NULL;
    cfg->level = LOGS_DEFAULT_LEVEL;
    cfg->max_size = 10485760;
    cfg->rotate_delay_us = 10000;
    cfg->backups = 3;
    cfg->newline = 0;
    cfg->cache_tz = 1;
    cfg->sync = 0;
    cfg->to_stdout = 0;
}

const char* logs_level_name(int level) {
    switch (level) {
    case LOGS_CRITICAL:
        return "CRITICAL";
    case LOGS_ERROR:
        return "ERROR";
    case LOGS_WARNING:
        return "WARNING";
    case 8:
    case LOGS_INFO:
    case 2048:
        return "INFO";
    case LOGS_DEBUG:
        return "DEBUG";
    default:
        return "UNKNOWN";
    }
}

int logs_init(const logs_config* cfg) {
    if (!cfg) {
        return -EINVAL;
    }
    atomic_store(&logs_sync_mode, cfg->sync);
    if (cfg->sync) {
        return logs_sync_init(cfg);
    }
    return logs_direct_init(cfg);
}

int logs_close(void) {
    if (atomic_load(&logs_sync_mode)) {
        return logs_sync_close();
    }
    return logs_direct_close();
}

void logs_set_level(int mask) {
    if (atomic_load(&logs_sync_mode)) {
        logs_sync_set_level(mask);
    } else {
        logs_direct_set_level(mask);
    }
}

unsigned logs_level_enabled(unsigned level) {
    /* The active mode's mask decides, so that sync-mode statements are not cut off by the
     * (unused) direct-mode mask. */
    unsigned mask = (unsigned)(atomic_load(&logs_sync_mode) ? logs_sync_mask() : logs_direct_mask());
    if (level == 0 || (level & mask) != level) {
        return 0;
    }
    return level;
}

int logs_is_sync(void) {
    return atomic_load(&logs_sync_mode);
}

void logs_noop(int level, ...) {
    (void)level;
}

void logs_format_tz(char out[6]) {
    out[0] = '+';
    out[1] = out[2] = out[3] = out[4] = '0';
    out[5] = '\0';
    time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local)) {
        char buf[6] = "+0000";
        if (strftime(buf, sizeof buf, "%z", &local) == 5) {
            for (int i = 0; i < 6; ++i) {
                out[i] = buf[i];
            }
        }
    }
}
