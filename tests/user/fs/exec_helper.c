// The program the exec tests run: it reports what it was started with on
// standard output, one item a line, and exits 0.
//   argc N / arg I TEXT (or "arg I len L" past 200 bytes) / envc N
//   aux TYPE VALUE for each pair up to the end, then "aux 0 0"
//   execfn TEXT, platform TEXT, vdso ELF|none, random NONZERO
//   align SP%16, ids UID EUID GID EGID, pid PID, persona P, argv ADDRESS,
//   flags F (the task flags of /proc/self/stat)
// With the single argument "exit" it ends at once; with "chain N" it runs
// itself again N times (the exec benchmarks); with "robust FILE ADDRESS
// OFFSET" it maps FILE shared at ADDRESS, stores its pid at OFFSET and
// exits.
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp) {
    if (argc == 2 && !strcmp(argv[1], "exit"))
        return 0;
    if (argc == 5 && !strcmp(argv[1], "robust")) {
        int fd = open(argv[2], O_RDWR);
        void *at = (void *)strtoul(argv[3], NULL, 0);
        if (fd < 0 || mmap(at, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != at)
            return 2;
        *(volatile int *)((char *)at + strtoul(argv[4], NULL, 0)) = getpid();
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "chain")) {
        int n = atoi(argv[2]);
        if (n <= 0)
            return 0;
        char count[16];
        snprintf(count, sizeof(count), "%d", n - 1);
        char *next[] = { argv[0], "chain", count, NULL };
        execve(argv[0], next, envp);
        return 127;
    }
    printf("argc %d\n", argc);
    for (int i = 0; i < argc; i++) {
        size_t len = strlen(argv[i]);
        if (len > 200)
            printf("arg %d len %lu\n", i, (unsigned long)len);
        else
            printf("arg %d %s\n", i, argv[i]);
    }
    char **e = envp;
    while (*e)
        e++;
    printf("envc %d\n", (int)(e - envp));
    // The auxiliary vector follows the environment's terminator.
    unsigned long *aux = (unsigned long *)(e + 1);
    const char *execfn = "", *platform = "", *base_platform = NULL;
    const unsigned char *vdso = NULL, *rnd = NULL;
    for (; aux[0]; aux += 2) {
        printf("aux %lu %lu\n", aux[0], aux[1]);
        if (aux[0] == AT_EXECFN)
            execfn = (const char *)aux[1];
        else if (aux[0] == AT_PLATFORM)
            platform = (const char *)aux[1];
        else if (aux[0] == AT_BASE_PLATFORM)
            base_platform = (const char *)aux[1];
        else if (aux[0] == AT_SYSINFO_EHDR)
            vdso = (const unsigned char *)aux[1];
        else if (aux[0] == AT_RANDOM)
            rnd = (const unsigned char *)aux[1];
    }
    printf("aux 0 0\n");
    printf("execfn %s\n", execfn);
    printf("platform %s\n", platform);
    printf("vdso %s\n", vdso && !memcmp(vdso, ELFMAG, SELFMAG) ? "ELF" : "none");
    unsigned nonzero = 0;
    for (int i = 0; rnd && i < 16; i++)
        nonzero |= rnd[i];
    printf("random %u\n", nonzero ? 1 : 0);
    // Below the strings: the platform, the base platform under it, the 16
    // random bytes under that, each right below the one above.
    printf("base_platform %s\n", base_platform ? base_platform : "");
    printf("below_strings %d\n",
           rnd && base_platform && (const char *)rnd + 16 == base_platform &&
               base_platform + strlen(base_platform) + 1 == platform);
    // The argument count sits at the stack pointer the kernel left.
    printf("align %lu\n", (unsigned long)(uintptr_t)(argv - 1) % 16);
    printf("ids %d %d %d %d\n", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid());
    printf("pid %d\n", (int)getpid());
    printf("persona %#x\n", (unsigned)personality(0xffffffff));
    printf("argv %#lx\n", (unsigned long)(uintptr_t)argv);
    // Field 9, after the name in parentheses and six more fields.
    FILE *st = fopen("/proc/self/stat", "r");
    char line[512] = "";
    if (st) {
        fgets(line, sizeof(line), st);
        fclose(st);
    }
    const char *f = strrchr(line, ')');
    for (int i = 0; f && i < 7; i++)
        f = strchr(f + 1, ' ');
    printf("flags %lu\n", f ? strtoul(f + 1, NULL, 10) : 0xffffffffUL);
    char comm[17] = "";
    prctl(PR_GET_NAME, comm);
    printf("comm %s\n", comm);
    return 0;
}
