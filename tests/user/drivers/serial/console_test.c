// The console as a person at the serial line meets it: the runner types a
// line with a typing error corrected by the erase character, then the
// interrupt character. N_TTY echoes and edits the line, the program reads
// it whole, and ^C raises SIGINT in the console's foreground group, whose
// default action ends the reader.
#include <xtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static void say(const char *text) {
    printf("console: %s\n", text);
    fflush(stdout);
}

// In a session of its own with the console as its terminal; the step that
// went wrong, or 0.
static int console_session(void) {
    if (setsid() < 0)
        return 1;
    if (ioctl(0, TIOCSCTTY, 1))
        return 2;
    struct termios tio;
    if (tcgetattr(0, &tio) ||
        (tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG)) != (ICANON | ECHO | ECHOE | ISIG) ||
        cfgetospeed(&tio) != B115200)
        return 3;

    say("type a line");
    char buf[64] = "";
    ssize_t n = read(0, buf, sizeof(buf) - 1);
    if (n != 12 || strcmp(buf, "hello world\n"))
        return 4;
    say("read 'hello world'");

    say("type the interrupt");
    read(0, buf, sizeof(buf));
    return 5; // the interrupt did not end us
}

static void console_typed_input(struct xtest *t) {
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0)
        _exit(console_session());
    int status = -1;
    XT_EXPECT_EQ(t, waitpid(pid, &status, 0), pid);
    XT_EXPECT_EQ(t, WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status),
                 100 + SIGINT);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        say("interrupted");
}

XTEST_SUITE(console, XTEST_CASE(console_typed_input));
