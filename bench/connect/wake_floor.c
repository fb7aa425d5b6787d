/* The floor of a thread that wakes on a timer and does nothing else: the monitor's cycle (one
 * wake-up every two seconds) and the clock's (one a second) cost at least this many wake-ups of
 * this. Usage: wake_floor PERIOD_MS (runs until killed). */
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    const long ms = argc > 1 ? atol(argv[1]) : 1000;
    const struct timespec period = {ms / 1000, (ms % 1000) * 1000000L};
    for (;;) {
        nanosleep(&period, NULL);
    }
}
