/* Shared between the liblog sources; not part of the public interface. */
#ifndef LOGS_INTERNAL_H
#define LOGS_INTERNAL_H

#include <stdatomic.h>

#include "logs_cli.h"

/* Mode chosen by the last logs_init. */
extern atomic_int logs_sync_mode;

int logs_direct_init(const logs_config* cfg);
int logs_direct_close(void);
void logs_direct_set_level(int mask);
int logs_direct_mask(void);
int logs_sync_mask(void);

/* strftime "%z" of the current local time into out (6 bytes, "+0000" on failure). */
void logs_format_tz(char out[6]);

#endif
