/*
 * producer: a protocol process that plays a fieldbus master.
 *
 * It serves protocol 0.  Its input changes over time: a counter, a moving
 * bit pattern, and a value that stops updating after a while (its consumer
 * then falls back to the fallback values).  Input goes to the exchange with
 * inputMemWrite and inputMemWriteBit; the table decides where it lands.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <busxchg.h>

#define MY_PROTOCOL 0
#define DESTINATION 1

static void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {}
}

int main(int argc, char **argv)
{
    /* producer [steps [interval_ms [value_steps]]] */
    int steps = argc > 1 ? atoi(argv[1]) : 20;
    int interval_ms = argc > 2 ? atoi(argv[2]) : 200;
    int value_steps = argc > 3 ? atoi(argv[3]) : steps / 2;
    setvbuf(stdout, NULL, _IOLBF, 0);

    if (protoMemInit(MY_PROTOCOL) != 0) {
        fprintf(stderr, "producer: no shared memory; run xchgload first\n");
        return 1;
    }
    /* Data should flow only once the destination has registered its ranges:
     * live, not just ready, so a flag an exited owner left does not count. */
    for (int tries = 0; !check_mem_range_live(DESTINATION); tries++) {
        if (tries == 500) {
            fprintf(stderr, "producer: protocol %d is not ready\n", DESTINATION);
            return 1;
        }
        sleep_ms(10);
    }

    for (int step = 1; step <= steps; step++) {
        uint32_t counter = (uint32_t)step;
        uint8_t le[4] = {(uint8_t)counter, (uint8_t)(counter >> 8), (uint8_t)(counter >> 16),
                         (uint8_t)(counter >> 24)};
        inputMemWrite(0, 4, le);

        /* eight bits, most significant first: one bit walks along */
        uint8_t pattern = (uint8_t)(0x80u >> (step % 8));
        inputMemWriteBit(4 * 8, 8, &pattern);

        if (step <= value_steps) {
            uint8_t value[2] = {(uint8_t)(0x10 + step), 0x00};
            inputMemWrite(8, 2, value);
            if (step == value_steps)
                printf("producer: step %d, value stops updating now\n", step);
        }
        sleep_ms(interval_ms);
    }
    printf("producer: %d steps written\n", steps);
    return 0;
}
