/* Name lookups of a process under test, taken over for names under "palinor.test" (a name
 * space that never reaches DNS: RFC 2606). Loaded with LD_PRELOAD (see lookup_shim.h).
 *
 * Every getaddrinfo of such a name appends "<name> <service>\n" to the file named by
 * PALINOR_LOOKUP_RECORD (when set) as it starts; every getaddrinfo of any name does so to the
 * file named by PALINOR_LOOKUP_RECORD_ALL (when set). "slow.palinor.test" is then answered,
 * after 3 s (PALINOR_LOOKUP_SLOW_SECONDS when set), as 127.0.0.1 would be;
 * "fast.palinor.test" is answered so at once; every other name of the space is not found.
 * Other names go to the real getaddrinfo.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*lookup_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static const char SPACE[] = ".palinor.test";
static const char SLOW[] = "slow.palinor.test";
static const char FAST[] = "fast.palinor.test";
static const unsigned SLOW_SECONDS = 3;

static int in_space(const char* name) {
    size_t const n = strlen(name), s = strlen(SPACE);
    return n >= s && strcasecmp(name + n - s, SPACE) == 0;
}

static void record(const char* variable, const char* name, const char* service) {
    const char* path = getenv(variable);
    if (path == NULL) {
        return;
    }
    char line[512];
    int const n = snprintf(line, sizeof line, "%s %s\n", name ? name : "-", service ? service : "-");
    int const fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    /* One write of one line: lines of concurrent lookups do not mix. */
    if (n > 0 && write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1) < 0) {
        /* nothing to do: the record is only missing a line */
    }
    close(fd);
}

int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (real == NULL) {
        return EAI_SYSTEM;
    }
    record("PALINOR_LOOKUP_RECORD_ALL", name, service);
    if (name == NULL || !in_space(name)) {
        return real(name, service, hints, result);
    }
    record("PALINOR_LOOKUP_RECORD", name, service);
    if (strcasecmp(name, FAST) == 0) {
        return real("127.0.0.1", service, hints, result);
    }
    if (strcasecmp(name, SLOW) != 0) {
        return EAI_NONAME;
    }
    const char* seconds = getenv("PALINOR_LOOKUP_SLOW_SECONDS");
    struct timespec wait = {seconds != NULL ? (time_t)atoi(seconds) : (time_t)SLOW_SECONDS, 0};
    while (nanosleep(&wait, &wait) != 0) {
    }
    return real("127.0.0.1", service, hints, result);
}
