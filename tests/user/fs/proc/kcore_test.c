// /proc/kcore from user space: an ELF core of the kernel's memory whose
// header, program headers and notes are parsed here, whose RAM segment
// holds the kernel's own version text, and which only the privileged open.
#include <xtest.h>

#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

static char hdr[8192];

static long read_at(int fd, void *buf, size_t n, off_t pos) {
    if (lseek(fd, pos, SEEK_SET) != pos)
        return -1;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, (char *)buf + got, n - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return (long)got;
}

static void kcore_header(struct xtest *t) {
    int fd = open("/proc/kcore", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, read_at(fd, hdr, sizeof(hdr), 0) == (long)sizeof(hdr));
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)hdr;
    XT_EXPECT(t, !memcmp(eh->e_ident, "\x7f" "ELF\x01\x02\x01\x00", 8));
    XT_EXPECT_EQ(t, eh->e_type, ET_CORE);
    XT_EXPECT_EQ(t, eh->e_machine, EM_PPC);
    XT_EXPECT_EQ(t, eh->e_version, 1);
    XT_EXPECT_EQ(t, eh->e_phoff, 52);
    XT_EXPECT_EQ(t, eh->e_ehsize, 52);
    XT_EXPECT_EQ(t, eh->e_phentsize, 32);
    XT_EXPECT_EQ(t, eh->e_shoff, 0);
    XT_EXPECT_EQ(t, eh->e_shnum, 0);
    unsigned n = eh->e_phnum;
    XT_ASSERT(t, n >= 2 && n < 16);
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(hdr + 52);
    XT_EXPECT_EQ(t, ph[0].p_type, PT_NOTE);
    XT_EXPECT_EQ(t, ph[0].p_offset, 84 + 32 * (n - 1));
    // The load segments: RAM at the kernel's base, all 4 KB aligned, laid
    // out after the header at their distance from that base.
    uint32_t data_start = 0;
    int ram = 0;
    for (unsigned i = 1; i < n; i++) {
        XT_EXPECT_EQ(t, ph[i].p_type, PT_LOAD);
        XT_EXPECT_EQ(t, ph[i].p_flags, 7);
        XT_EXPECT_EQ(t, ph[i].p_align, 4096);
        XT_EXPECT_EQ(t, ph[i].p_filesz, ph[i].p_memsz);
        if (ph[i].p_vaddr == 0xc0000000u) {
            ram = 1;
            data_start = ph[i].p_offset;
        }
    }
    XT_ASSERT(t, ram);
    XT_EXPECT_EQ(t, data_start % 4096, 0);
    for (unsigned i = 1; i < n; i++)
        XT_EXPECT_EQ(t, ph[i].p_offset - data_start, ph[i].p_vaddr - 0xc0000000u);
    // Three notes named CORE: status, process information, task record.
    const char *p = hdr + ph[0].p_offset, *end = p + ph[0].p_filesz;
    static const unsigned types[] = { 1, 3, 4 };
    for (unsigned k = 0; k < 3; k++) {
        XT_ASSERT(t, p + 12 <= end && end <= hdr + sizeof(hdr));
        const Elf32_Nhdr *nh = (const Elf32_Nhdr *)p;
        XT_EXPECT_EQ(t, nh->n_type, types[k]);
        XT_EXPECT_EQ(t, nh->n_namesz, 5);
        XT_EXPECT(t, !memcmp(p + 12, "CORE", 5));
        const char *desc = p + 12 + 8;
        if (k == 0)
            XT_EXPECT_EQ(t, nh->n_descsz, 268);
        if (k == 1) {
            XT_EXPECT_EQ(t, nh->n_descsz, 128);
            XT_EXPECT_EQ(t, desc[1], 'R');
            XT_EXPECT_STREQ(t, desc + 32, "vmxumel");
            XT_EXPECT(t, !strncmp(desc + 48, "console=", 8));
        }
        p += 12 + 8 + ((nh->n_descsz + 3) & ~3u);
    }
    XT_EXPECT(t, p == end);
    // The file's size is the header and the memory behind it.
    struct stat st;
    XT_EXPECT_OK(t, fstat(fd, &st));
    uint32_t last = 0;
    for (unsigned i = 1; i < n; i++)
        if (ph[i].p_offset + ph[i].p_filesz > last)
            last = ph[i].p_offset + ph[i].p_filesz;
    XT_EXPECT_EQ(t, st.st_size, last);
    char tail[8];
    XT_EXPECT_EQ(t, read_at(fd, tail, sizeof(tail), (off_t)last), 0);
    close(fd);
}

// The kernel's name record, as uname shows it, lies in RAM: the system
// name field whole, then the host name and release at their offsets (what
// follows their terminators is not compared).
static void kcore_memory(struct xtest *t) {
    struct utsname u;
    XT_ASSERT(t, uname(&u) == 0);
    char want[3 * 65];
    memset(want, 0, sizeof(want));
    strcpy(want, u.sysname);
    strcpy(want + 65, u.nodename);
    strcpy(want + 130, u.release);
    int fd = open("/proc/kcore", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, read_at(fd, hdr, 4096, 0) == 4096);
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)hdr;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(hdr + 52);
    uint32_t base = 0;
    for (unsigned i = 1; i < eh->e_phnum; i++)
        if (ph[i].p_vaddr == 0xc0000000u)
            base = ph[i].p_offset;
    XT_ASSERT(t, base);
    // The kernel image lies in its first megabytes.
    static char chunk[65536 + sizeof(want)];
    int found = 0;
    for (off_t at = 0; at < 16 << 20 && !found; at += 65536) {
        if (read_at(fd, chunk, sizeof(chunk), base + at) != (long)sizeof(chunk))
            break;
        for (size_t i = 0; i + sizeof(want) <= sizeof(chunk); i++)
            if (chunk[i] == want[0] && !memcmp(chunk + i, want, 65) &&
                !strcmp(chunk + i + 65, want + 65) && !strcmp(chunk + i + 130, want + 130)) {
                found = 1;
                break;
            }
    }
    XT_EXPECT(t, found);
    close(fd);
}

static void kcore_unprivileged(struct xtest *t) {
    pid_t pid = fork();
    if (pid == 0) {
        syscall(SYS_setresuid, 1000, 1000, 1000);
        int fd = open("/proc/kcore", O_RDONLY);
        _exit(fd < 0 && (errno == EPERM || errno == EACCES) ? 0 : 1);
    }
    XT_ASSERT(t, pid > 0);
    int status = -1;
    waitpid(pid, &status, 0);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

XTEST_SUITE(kcore, XTEST_CASE(kcore_header), XTEST_CASE(kcore_memory),
            XTEST_CASE(kcore_unprivileged));
