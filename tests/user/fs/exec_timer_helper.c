// The program the exec tests run after arming a POSIX timer: it reports
// as "timer ERRNO" what timer_gettime says of the timer whose id the
// environment's TIMER holds (0 when the timer is there), and exits 0.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void) {
    const char *id = getenv("TIMER");
    struct itimerspec its;
    int ok = id && !timer_gettime((timer_t)(intptr_t)atol(id), &its);
    printf("timer %d\n", ok ? 0 : errno);
    return 0;
}
