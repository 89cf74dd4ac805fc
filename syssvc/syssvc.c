/* Stand-in for the device's system-services library, for hosts and tests. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

/* SYSSVC_FIELDBUS_NUM when it is a number from 0 to 6, else 6. */
int Scf_getSupportedFieldbusNum(void)
{
    const char *s = getenv("SYSSVC_FIELDBUS_NUM");
    if (s == NULL || *s == '\0')
        return 6;
    char *end;
    long n = strtol(s, &end, 10);
    return (*end == '\0' && n >= 0 && n <= 6) ? (int)n : 6;
}

/* CLOCK_MONOTONIC in milliseconds, truncated to 32 bits. */
int32_t sys_clock_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (int32_t)(uint32_t)ms;
}
