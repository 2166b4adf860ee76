// The /proc files of the whole machine, read through the mounted file
// system: each text against its format and the counters behind it, the
// frame files' read rule, and /proc/kmsg's non-blocking read and poll.
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/irq.h>
#include <xumel/mm.h>
#include <xumel/pid.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/utsname.h>
#include <xumel/vmstat.h>
#include <tests/kernel/framework/xtest.h>

// Reads the machine-wide files and checks their layout and the figures that must agree with each
// other or with kernel counters. Most texts land in this one static buffer: meminfo_field searches
// it, while words_after and next_line walk it line by line. A case must therefore finish with one
// file before it reads the next, and two cases cannot run at once. The frame and kmsg cases call
// the file operations directly instead, because they need control of position, length and flags.
static char text[8192];

// Searches the whole of text, not just line starts, so the name must include its colon: "Active:"
// misses "Active(anon):", and misses "Inactive:" only by its capital letter. A name that is absent
// or has no number gives ~0ul, which no real field should equal.
static unsigned long meminfo_field(const char *name) {
    const char *p = strstr(text, name);
    unsigned long v = ~0ul;
    if (p)
        sscanf(p + strlen(name), " %lu kB", &v);
    return v;
}

// Counts the numbers that follow prefix on one line, or gives -1 if the prefix differs or a word
// is not a number. "intr 50 3 47" with prefix "intr " gives 3 and sets *first to 50. A line that
// ends right after its prefix gives 0 and leaves *first alone; a bad later word gives -1 with
// *first already set.
static int words_after(const char *line, const char *prefix, unsigned long long *first) {
    if (strncmp(line, prefix, strlen(prefix)))
        return -1;
    int n = 0;
    const char *p = line + strlen(prefix);
    while (*p && *p != '\n') {
        char *end;
        unsigned long long v = simple_strtoull(p, &end, 10);
        // No progress means no digit was found; without this return the loop would stay at the
        // same character forever.
        if (end == p)
            return -1;
        if (!n && first)
            *first = v;
        n++;
        p = end;
        while (*p == ' ')
            p++;
    }
    return n;
}

// On a last line without a newline this gives the terminating NUL, so loops that test *p stop
// there and words_after on it fails its prefix test instead of running past the text.
static const char *next_line(const char *p) {
    const char *nl = strchr(p, '\n');
    return nl ? nl + 1 : p + strlen(p);
}

static void proc_system_texts(xtest *t) {
    run_in_thread([t] {
        static const struct {
            const char *name;
            unsigned mode;
        } modes[] = {
            { "cmdline", 0444 }, { "cpuinfo", 0444 }, { "interrupts", 0444 }, { "loadavg", 0444 },
            { "meminfo", 0444 }, { "stat", 0444 },    { "uptime", 0444 },     { "version", 0444 },
            { "softirqs", 0444 }, { "kmsg", 0400 },   { "kpagecount", 0400 }, { "kpageflags", 0400 },
        };
        for (auto &m : modes) {
            dentry *d = proc_path_lookup(m.name);
            // A failed lookup is reported as mode 0 and the loop goes on, so one run names every
            // wrong file.
            if (!d || (d->d_inode->i_mode & 0777) != m.mode)
                xtest_fail(t, __FILE__, __LINE__, "%s: mode %o", m.name,
                           d ? d->d_inode->i_mode & 0777 : 0);
            if (d)
                dput(d);
        }

        XT_ASSERT(t, proc_read_text("cmdline", text, sizeof(text)) > 0);
        // Prefix and remainder together demand exactly the saved command line plus one newline.
        XT_EXPECT(t, !strncmp(text, saved_command_line, strlen(saved_command_line)) &&
                         !strcmp(text + strlen(saved_command_line), "\n"));

        static char again[512];
        XT_ASSERT(t, proc_read_text("version", text, sizeof(text)) > 0);
        new_utsname *u = utsname();
        snprintf(again, sizeof(again), "%s version %s (", u->sysname, u->release);
        XT_EXPECT(t, !strncmp(text, again, strlen(again)));
        snprintf(again, sizeof(again), ") %s\n", u->version);
        // Only the two ends of the text are compared, not what stands between the parentheses. The
        // length test comes first because the subtraction after it would otherwise point before
        // the buffer.
        XT_EXPECT(t, strlen(text) > strlen(again) &&
                         !strcmp(text + strlen(text) - strlen(again), again));
        proc_read_text("version", again, sizeof(again));
        XT_EXPECT_STREQ(t, again, text);

        XT_ASSERT(t, proc_read_text("loadavg", text, sizeof(text)) > 0);
        unsigned long a[6];
        long running;
        int threads, last;
        XT_EXPECT_EQ(t, sscanf(text, "%lu.%lu %lu.%lu %lu.%lu %ld/%d %d", &a[0], &a[1], &a[2],
                               &a[3], &a[4], &a[5], &running, &threads, &last),
                     9);
        // The thread doing the read is itself running, hence at least 1; the fraction has two
        // digits, so it stays below 100.
        XT_EXPECT(t, running >= 1 && threads >= running && a[1] < 100);
        // last_pid is sampled after the text was made, so the two agree only if no pid was handed
        // out in between.
        XT_EXPECT_EQ(t, last, task_active_pid_ns(current)->last_pid);

        XT_ASSERT(t, proc_read_text("uptime", text, sizeof(text)) > 0);
        unsigned long up, up_c, idle, idle_c;
        XT_EXPECT_EQ(t, sscanf(text, "%lu.%lu %lu.%lu", &up, &up_c, &idle, &idle_c), 4);
        XT_EXPECT(t, up_c < 100 && idle_c < 100 && idle <= up);
    });
}

static void proc_system_meminfo(xtest *t) {
    run_in_thread([t] {
        XT_ASSERT(t, proc_read_text("meminfo", text, sizeof(text)) > 0);
        int lines = 0;
        for (const char *p = text; *p; p = next_line(p)) {
            // A name and colon padded to 16 columns, the number in 8.
            const char *colon = strchr(p, ':');
            // Each line is 28 bytes: name, colon and padding in columns 0 to 15, the number
            // right-aligned in 16 to 23, then " kB" and the newline. The length is tested before
            // the fixed columns are looked at, so a short last line is rejected without reading
            // beyond it.
            if (!colon || colon - p > 15 || next_line(p) - p != 28 || p[15] != ' ' ||
                p[23] == ' ' || strncmp(p + 24, " kB\n", 4))
                xtest_fail(t, __FILE__, __LINE__, "line %d: %.30s", lines, p);
            lines++;
        }
        XT_EXPECT_EQ(t, lines, 37);
        sysinfo i = {};
        si_meminfo(&i);
        // totalram counts pages of 4 kB, so 1000 pages must show as 4000.
        XT_EXPECT_EQ(t, meminfo_field("MemTotal:"), i.totalram * 4);
        // This and the next two sums take both sides from the same text, so counters that move
        // after the read cannot upset them.
        XT_EXPECT_EQ(t, meminfo_field("LowTotal:"),
                     meminfo_field("MemTotal:") - meminfo_field("HighTotal:"));
        XT_EXPECT_EQ(t, meminfo_field("Slab:"),
                     meminfo_field("SReclaimable:") + meminfo_field("SUnreclaim:"));
        XT_EXPECT_EQ(t, meminfo_field("Active:"),
                     meminfo_field("Active(anon):") + meminfo_field("Active(file):"));
        // Stacks are accounted in units of 8 kB, and the running threads make the figure non-zero.
        XT_EXPECT(t, meminfo_field("KernelStack:") % 8 == 0 && meminfo_field("KernelStack:") > 0);
        XT_EXPECT(t, meminfo_field("VmallocTotal:") > meminfo_field("VmallocUsed:"));
    });
}

static void proc_system_counters(xtest *t) {
    run_in_thread([t] {
        XT_ASSERT(t, proc_read_text("stat", text, sizeof(text)) > 0);
        const char *p = text;
        XT_EXPECT_EQ(t, words_after(p, "cpu  ", nullptr), 9);
        p = next_line(p);
        XT_EXPECT_EQ(t, words_after(p, "cpu0 ", nullptr), 9);
        p = next_line(p);
        unsigned long long total = 0, sum = 0;
        // The total comes first and then one number per interrupt, hence NR_IRQS + 1.
        XT_EXPECT_EQ(t, words_after(p, "intr ", &total), NR_IRQS + 1);
        for (unsigned i = 0; i < NR_IRQS; i++)
            sum += kstat_irqs_cpu(i, 0);
        // The counters are summed after the text was made and may have grown since, so the total
        // in the text can only be bounded by the sum, not equal to it.
        XT_EXPECT(t, total <= sum && total > 0);
        static const char *const singles[] = { "ctxt ", "btime ", "processes ", "procs_running ",
                                               "procs_blocked " };
        // p moves one line per name, so this checks the order of the lines as well as their single
        // value.
        for (const char *s : singles) {
            p = next_line(p);
            if (words_after(p, s, nullptr) != 1)
                xtest_fail(t, __FILE__, __LINE__, "%s line: %.30s", s, p);
        }
        p = next_line(p);
        XT_EXPECT_EQ(t, words_after(p, "softirq ", &total), NR_SOFTIRQS + 1);
        // Nothing may follow the softirq line.
        XT_EXPECT_STREQ(t, next_line(p), "");

        XT_ASSERT(t, proc_read_text("softirqs", text, sizeof(text)) > 0);
        XT_EXPECT(t, !strncmp(text, "                CPU0       \n", 28));
        p = next_line(text);
        for (unsigned i = 0; i < NR_SOFTIRQS; i++, p = next_line(p)) {
            char want[32];
            snprintf(want, sizeof(want), "%8s: ", softirq_to_name[i]);
            // After the name and colon come a ten-column number and the newline, 11 bytes. "HI" is
            // padded to ten characters with its colon and blank, so its line has 21; taking
            // strlen(want) allows for names longer than eight.
            if (strncmp(p, want, strlen(want)) || next_line(p) - p != (int)strlen(want) + 11)
                xtest_fail(t, __FILE__, __LINE__, "%s line: %.30s", softirq_to_name[i], p);
        }

        XT_ASSERT(t, proc_read_text("interrupts", text, sizeof(text)) > 0);
        XT_EXPECT(t, !strncmp(text, "           CPU0       \n", 23));
        XT_EXPECT(t, strstr(text, "\nBAD: "));
        XT_ASSERT(t, proc_read_text("cpuinfo", text, sizeof(text)) > 0);
        XT_EXPECT(t, !strncmp(text, "processor\t: 0\n", 14));
    });
}

// One read of count at pos through the file.
static ssize_t frame_read(file *f, void *buf, size_t count, loff_t pos) {
    // pos is this call's own copy, so the advance made by the read is dropped and each caller
    // names its offset afresh.
    return f->f_op->read(f, (char *)buf, count, &pos);
}

static void proc_system_frames(xtest *t) {
    run_in_thread([t] {
        int err;
        file *cnt = proc_path_open("kpagecount", file_can_read, &err);
        file *flg = proc_path_open("kpageflags", file_can_read, &err);
        XT_ASSERT(t, cnt && flg);
        u64 w[2];
        // Each frame has one 8-byte word, so frame n lies at n * 8 and this is the offset of the
        // last one.
        loff_t last = (loff_t)(max_mapnr - 1) * 8;
        // Length and position must both be multiples of 8: 12 bytes at 0 and 8 bytes at 4 are
        // refused. Sixteen bytes at the last frame are cut to 8, and a read just past it gives 0,
        // the end of the file.
        XT_EXPECT_EQ(t, frame_read(cnt, w, 12, 0), -EINVAL);
        XT_EXPECT_EQ(t, frame_read(cnt, w, 8, 4), -EINVAL);
        XT_EXPECT_EQ(t, frame_read(cnt, w, 16, last), 8);
        XT_EXPECT_EQ(t, frame_read(flg, w, 8, last + 8), 0);

        // A slab page: no map count, the slab bit.
        void *obj = kmalloc(64, GFP_KERNEL);
        XT_ASSERT(t, obj);
        loff_t at = (loff_t)page_to_pfn(virt_to_page(obj)) * 8;
        XT_EXPECT_EQ(t, frame_read(cnt, w, 8, at), 8);
        XT_EXPECT_EQ(t, w[0], 0ull);
        XT_EXPECT_EQ(t, frame_read(flg, w, 8, at), 8);
        XT_EXPECT(t, w[0] & (1ull << 7));
        XT_EXPECT(t, !(w[0] & (1ull << 10)));
        // The object is kept until both files were read, since a slab left empty could give its
        // page back and lose the bit.
        kfree(obj);

        // A page of the allocator's, held: neither slab nor free, unmapped.
        page *p = alloc_pages(GFP_KERNEL, 0);
        XT_ASSERT(t, p);
        at = (loff_t)page_to_pfn(p) * 8;
        XT_EXPECT_EQ(t, frame_read(flg, w, 8, at), 8);
        // Bit 7 is slab, bit 10 a free block and bit 11 mapped; the mask leaves out the other
        // bits, whose state this case does not control.
        XT_EXPECT_EQ(t, w[0] & ((1ull << 7) | (1ull << 10) | (1ull << 11)), 0ull);
        XT_EXPECT_EQ(t, frame_read(cnt, w, 8, at), 8);
        XT_EXPECT_EQ(t, w[0], 0ull);
        __free_pages(p, 0);
        fput(cnt);
        fput(flg);
    });
}

static void proc_system_kmsg(xtest *t) {
    run_in_thread([t] {
        int err;
        file *f = proc_path_open("kmsg", file_can_read, &err);
        XT_ASSERT(t, f);
        static char buf[4096];
        // Take what is unread, then nothing is left to a non-blocking reader.
        while (syslog_do_action(9, nullptr, 0) > 0)
            f->f_op->read(f, buf, sizeof(buf), &f->f_pos);
        // The loop above could use a blocking descriptor because it reads only while action 9
        // reports unread characters. From here the log is empty, and without this flag the next
        // read would sleep.
        f->f_flags |= O_NONBLOCK;
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, sizeof(buf), &f->f_pos), -EAGAIN);
        // A null table asks for the present state without queueing the thread as a waiter.
        XT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);
        printk(KERN_INFO "kmsg test line\n");
        XT_EXPECT(t, f->f_op->poll(f, nullptr) & POLLIN);
        ssize_t n = f->f_op->read(f, buf, sizeof(buf) - 1, &f->f_pos);
        XT_ASSERT(t, n > 0);
        buf[n] = 0;
        // Searching, not comparing, allows for other messages logged in the meantime; KERN_INFO
        // shows as the <6> prefix.
        XT_EXPECT(t, strstr(buf, "<6>kmsg test line\n"));
        fput(f);
    });
}

XTEST_SUITE(proc_system, XTEST_CASE(proc_system_texts), XTEST_CASE(proc_system_meminfo),
            XTEST_CASE(proc_system_counters), XTEST_CASE(proc_system_frames),
            XTEST_CASE(proc_system_kmsg));
