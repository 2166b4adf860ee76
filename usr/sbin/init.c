// The product's first program until the image carries a shell: it greets on
// the console, then waits, reaping any process that is handed to it.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char greeting[] =
    "Xumel: /sbin/init is running. This image has no shell yet; init waits.\n";

// SIGCHLD only has to end pause(); the loop below reaps.
static void child_ended(int sig) {}

int main(void) {
    int fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (fd >= 0) {
        write(fd, greeting, sizeof(greeting) - 1);
        close(fd);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = child_ended;
    sigaction(SIGCHLD, &sa, NULL);
    for (;;) {
        pause();
        while (waitpid(-1, NULL, WNOHANG) > 0)
            ;
    }
}
