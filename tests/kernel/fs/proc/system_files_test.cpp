// The /proc files of other subsystems' texts: each is registered with its
// mode, opens through the mounted file system and shows its format.
#include <tests/kernel/framework/proc_files.h>

#include <xumel/dcache.h>
#include <xumel/dma.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

static int count_lines(const char *s) {
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

// Every file: its mode, and the text that starts it (and one it holds).
static void proc_system_files_formats(xtest *t) {
    static const struct {
        const char *name;
        unsigned mode;
        const char *starts;
        const char *holds;
    } files[] = {
        { "vmstat", 0444, "nr_free_pages ", "\npgpgin " },
        { "zoneinfo", 0444, "Node 0, zone ", "\n  pages free     " },
        { "buddyinfo", 0444, "Node 0, zone ", "\n" },
        { "pagetypeinfo", 0444, "Page block order: 14\nPages per block:  16384\n\n",
          "Number of blocks type " },
        { "vmallocinfo", 0400, "0x", " ioremap\n" },
        { "filesystems", 0444, "", "nodev\tproc\n" },
        { "kallsyms", 0444, "", " T _stext\n" },
        { "dma", 0444, " 4: cascade\n", "" },
        { "schedstat", 0444, "version 15\ntimestamp ", "\ncpu0 " },
        { "sched_debug", 0444, "Sched Debug Version: v0.09, ", "\ncpu#0\n" },
    };
    static char text[65536];
    for (auto &c : files) {
        int err = 0;
        dentry *d = proc_path_lookup(c.name, &err);
        if (!d) {
            xtest_fail(t, __FILE__, __LINE__, "/proc/%s: lookup %d", c.name, err);
            continue;
        }
        unsigned mode = d->d_inode->i_mode;
        dput(d);
        if (mode != (S_IFREG | c.mode))
            xtest_fail(t, __FILE__, __LINE__, "/proc/%s: mode %o", c.name, mode);
        file *f = proc_path_open(c.name, file_can_read, &err);
        if (!f) {
            xtest_fail(t, __FILE__, __LINE__, "/proc/%s: open %d", c.name, err);
            continue;
        }
        // The whole text, in reads of one page.
        size_t len = 0;
        loff_t pos = 0;
        ssize_t n;
        while (len < sizeof(text) - 1 &&
               (n = f->f_op->read(f, text + len, min(sizeof(text) - 1 - len, (size_t)4096),
                                  &pos)) > 0)
            len += (size_t)n;
        text[len] = 0;
        fput(f);
        if (strncmp(text, c.starts, strlen(c.starts)) || !strstr(text, c.holds))
            xtest_fail(t, __FILE__, __LINE__, "/proc/%s: \"%.120s\"", c.name, text);
        if (!strcmp(c.name, "vmstat"))
            XT_EXPECT_EQ(t, count_lines(text), 67);
    }
}

// A vmalloc'ed page shows as its own line with its size and page count;
// a claimed DMA channel shows in the list.
static void proc_system_files_entries(xtest *t) {
    static char text[16384];
    void *area = vmalloc(4096);
    XT_ASSERT(t, area);
    char want[64];
    snprintf(want, sizeof(want), "0x%p-0x%p    8192", area, (char *)area + 8192);
    XT_EXPECT(t, proc_read_text("vmallocinfo", text, sizeof(text)) > 0);
    const char *line = strstr(text, want);
    XT_EXPECT(t, line && strstr(line, " pages=1 vmalloc\n") &&
                     strstr(line, " pages=1 vmalloc\n") < strchr(line, '\n') + 1);
    vfree(area);
    XT_EXPECT(t, proc_read_text("vmallocinfo", text, sizeof(text)) >= 0 && !strstr(text, want));

    XT_ASSERT(t, request_dma(6, "xt-dma") == 0);
    XT_EXPECT(t, proc_read_text("dma", text, sizeof(text)) > 0);
    XT_EXPECT_STREQ(t, text, " 4: cascade\n 6: xt-dma\n");
    free_dma(6);
}

// The test image's /proc/xtest runs the suites written to it and reads
// back their counts.
static int probe_runs;
static void proc_xtest_probe_case(xtest *t) { probe_runs++; }
XTEST_SUITE(proc_xtest_probe, XTEST_CASE(proc_xtest_probe_case), XTEST_CASE(proc_xtest_probe_case));

static void proc_xtest_file(xtest *t) {
    proc_file_guard f("xtest");
    XT_ASSERT(t, f.f);
    XT_EXPECT_EQ(t, f.write("proc_xtest_probe\n"), 17);
    XT_EXPECT_EQ(t, probe_runs, 2);
    char buf[32];
    XT_EXPECT(t, f.read(buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "2 0\n");
}

XTEST_SUITE(proc_system_files, XTEST_CASE(proc_system_files_formats),
            XTEST_CASE(proc_system_files_entries), XTEST_CASE(proc_xtest_file));
