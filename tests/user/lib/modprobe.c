// /sbin/modprobe of the test image: the kernel's module requests reach it.
// It loads nothing: it names the request in the kernel's log (through
// /dev/kmsg, made when missing) and exits 1, as for a module that does
// not exist. With "--report FILE" (the helper
// tests) it writes what it was started with into FILE and exits 0:
//   stdin LINE / core SOFT HARD / ids UID GID / args N
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "--report")) {
        char line[128] = "";
        ssize_t n = read(0, line, sizeof(line) - 1);
        line[n > 0 ? n : 0] = '\0';
        line[strcspn(line, "\n")] = '\0';
        struct rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        FILE *f = fopen(argv[2], "w");
        if (!f)
            return 2;
        fprintf(f, "stdin %s\ncore %lu %lu\nids %d %d\nargs %d\n", line,
                (unsigned long)core.rlim_cur, (unsigned long)core.rlim_max, (int)getuid(),
                (int)getgid(), argc);
        fclose(f);
        return 0;
    }
    int fd = open("/dev/kmsg", O_WRONLY);
    if (fd < 0 && mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)) == 0)
        fd = open("/dev/kmsg", O_WRONLY);
    if (fd < 0)
        fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (fd >= 0) {
        // One write: one log record.
        char text[256];
        int n = snprintf(text, sizeof(text), "xtest-modprobe:");
        for (int i = 1; i < argc && n < (int)sizeof(text); i++)
            n += snprintf(text + n, sizeof(text) - n, " %s", argv[i]);
        if (n < (int)sizeof(text) - 1)
            text[n++] = '\n';
        write(fd, text, n < (int)sizeof(text) ? n : (int)sizeof(text) - 1);
        close(fd);
    }
    return 1;
}
