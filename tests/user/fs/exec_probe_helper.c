// The program the exec tests run to see what a program inherits: it
// reports as "timer ERRNO" what timer_gettime says of the POSIX timer
// whose id the environment's TIMER holds (0 when the timer is there), and
// as "open N 1" each descriptor from 3 to 127 that is open; it exits 0.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void) {
    const char *id = getenv("TIMER");
    struct itimerspec its;
    int ok = id && !timer_gettime((timer_t)(intptr_t)atol(id), &its);
    printf("timer %d\n", ok ? 0 : errno);
    for (int fd = 3; fd < 128; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            printf("open %d 1\n", fd);
    return 0;
}
