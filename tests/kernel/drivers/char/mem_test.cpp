// The memory devices through nodes of major 1, the random devices with
// their ioctls and /proc/sys/kernel/random, and the misc-device registry.
#include <drivers/char/random_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <asm/io.h>
#include <xumel/cryptohash.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/irq.h>
#include <xumel/slab.h>
#include <xumel/ioctl.h>
#include <xumel/kdev_t.h>
#include <xumel/miscdevice.h>
#include <xumel/namei.h>
#include <xumel/random.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/vmalloc.h>

#include "tty_fixture.h"

// A node of 1:minor in a scratch tree, opened; the descriptor or an error.
static int open_mem(ns_scratch &s, unsigned minor, int flags = O_RDWR) {
    char rel[16];
    snprintf(rel, sizeof(rel), "mem%u", minor);
    const char *path = s.at(rel);
    int err = (int)sys_mknod(path, S_IFCHR | 0666, user_dev(1, minor));
    if (err && err != -EEXIST)
        return err;
    return (int)sys_open(path, flags, 0);
}

static bool all_zero(const char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// null, zero and full: what reads, writes and seeks give; empty minors.
static void mem_null_zero_full(xtest *t) {
    static char buf[9001];
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int null = open_mem(s, 3), zero = open_mem(s, 5), full = open_mem(s, 7);
        XT_ASSERT(t, null >= 0 && zero >= 0 && full >= 0);
        XT_EXPECT_EQ(t, sys_read((unsigned)null, buf, 10), 0L);
        XT_EXPECT_EQ(t, sys_write((unsigned)null, buf, 123), 123L);
        XT_EXPECT_EQ(t, sys_lseek((unsigned)null, 77, 0), 0L);
        static const size_t sizes[] = { 1, 4095, 4097, 9000 };
        for (size_t n : sizes) {
            memset(buf, 0x55, sizeof(buf));
            XT_EXPECT_EQ(t, sys_read((unsigned)zero, buf, n), (long)n);
            XT_EXPECT(t, all_zero(buf, n) && buf[n] == 0x55);
        }
        XT_EXPECT_EQ(t, sys_write((unsigned)zero, buf, 10), 10L);
        XT_EXPECT_EQ(t, sys_write((unsigned)full, buf, 10), -ENOSPC);
        XT_EXPECT_EQ(t, sys_read((unsigned)full, buf, 10), 10L);
        XT_EXPECT_EQ(t, open_mem(s, 6), -ENXIO);
        XT_EXPECT_EQ(t, open_mem(s, 12), -ENXIO);
        XT_EXPECT_EQ(t, open_mem(s, 0), -ENXIO);
    });
}

// /dev/mem: the raw-I/O privilege, the end of low memory that no range
// may cross (nor wrap around), reads across pages, and positions above
// 2 GB that are no error.
static void mem_physical(xtest *t) {
    static char buf[10000];
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static const unsigned root_made[] = { 2, 4, 5 };
        for (unsigned minor : root_made)
            sys_close((unsigned)open_mem(s, minor)); // the nodes, made as root
        int fd = open_mem(s, 1);
        XT_ASSERT(t, fd >= 0);
        unsigned long end = __pa(high_memory);
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0x1ff0, 0), 0x1ff0L);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, buf, sizeof(buf)), 10000L);
        XT_EXPECT(t, !memcmp(buf, __va(0x1ff0), sizeof(buf)));
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 1), 0x1ff0L + 10000);

        static const struct {
            u64 pos;
            size_t count;
            long result;
        } cases[] = {
            { 0, 16, 16 },
            { end - 16, 16, 16 },
            { end - 16, 17, -EFAULT },
            { end, 1, -EFAULT },
            { 0xfffffffffffffff0ull, 32, -EFAULT }, // would wrap to a small end
            { 1ull << 40, 1, -EFAULT },
        };
        for (const auto &c : cases) {
            loff_t pos = (loff_t)c.pos;
            file *f = fcheck_files(current->files, (unsigned)fd);
            XT_EXPECT_EQ(t, f->f_op->read(f, buf, c.count, &pos), c.result);
        }
        loff_t big = 0;
        XT_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0, 0xc0000000u, &big, 0), 0L);
        XT_EXPECT_EQ(t, big, (loff_t)0xc0000000u);
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 3), -EINVAL);
        sys_close((unsigned)fd);

        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, open_mem(s, 1, O_RDONLY), -EPERM);
        XT_EXPECT_EQ(t, open_mem(s, 2, O_RDONLY), -EPERM);
        XT_EXPECT_EQ(t, open_mem(s, 4, O_RDONLY), -EPERM);
        int z = open_mem(s, 5, O_RDONLY);
        XT_EXPECT(t, z >= 0);
        sys_close((unsigned)z);
    });
}

// /dev/kmem: low memory directly, vmalloc memory through the bounce
// page, nothing below the kernel or outside the vmalloc area.
static void mem_kernel_memory(xtest *t) {
    static char buf[64];
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int fd = open_mem(s, 2);
        XT_ASSERT(t, fd >= 0);
        file *f = fcheck_files(current->files, (unsigned)fd);
        static const char low[] = "low memory text";
        loff_t pos = (loff_t)(unsigned long)low;
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, sizeof(low), &pos), (long)sizeof(low));
        XT_EXPECT_STREQ(t, buf, low);

        char *v = (char *)vmalloc(2 * PAGE_SIZE);
        XT_ASSERT(t, v);
        memset(v, 'v', 2 * PAGE_SIZE);
        pos = (loff_t)(unsigned long)(v + PAGE_SIZE - 8);
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, 16, &pos), 16L);
        XT_EXPECT(t, buf[0] == 'v' && buf[15] == 'v');
        XT_EXPECT_EQ(t, pos, (loff_t)(unsigned long)(v + PAGE_SIZE + 8));
        memcpy(buf, "written", 8);
        pos = (loff_t)(unsigned long)(v + PAGE_SIZE - 4);
        XT_EXPECT_EQ(t, f->f_op->write(f, buf, 8, &pos), 8L);
        XT_EXPECT(t, !memcmp(v + PAGE_SIZE - 4, "written", 8));
        vfree(v);

        pos = 0x10000000; // user space
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, 4, &pos), -ENXIO);
        pos = (loff_t)(unsigned long)high_memory - 4; // runs out of low memory into nothing
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, 8, &pos), 4L);
        sys_close((unsigned)fd);
    });
}

// /dev/port over a memory window standing in for the I/O space: one byte
// a port, nothing past 65535.
static void mem_ports(xtest *t) {
    static u8 space[65536 + 16];
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int fd = open_mem(s, 4);
        XT_ASSERT(t, fd >= 0);
        char buf[8];
        unsigned long saved = isa_io_base;
        isa_io_base = 0;
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 4), -ENXIO); // no I/O window
        isa_io_base = (unsigned long)space;
        space[65535] = 0x7e;
        space[0x20] = 0x42;
        XT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 65535, 0), 65535L);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 4), 1L);
        XT_EXPECT_EQ(t, (u8)buf[0], 0x7e);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 4), 0L);
        sys_lseek((unsigned)fd, 0x20, 0);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "ab", 2), 2L);
        XT_EXPECT(t, space[0x20] == 'a' && space[0x21] == 'b');
        isa_io_base = saved;
        sys_close((unsigned)fd);
    });
}

// /dev/kmsg: a write returns at most its own length.
static void mem_kmsg(xtest *t) {
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int fd = open_mem(s, 11);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "kmsg line\n", 10), 10L);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "x", 1), 1L);
        char b[4];
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, 4), -EINVAL);
        sys_close((unsigned)fd);
    });
}

static int ioctl_int(int fd, unsigned cmd, int v) {
    return (int)sys_ioctl((unsigned)fd, cmd, (unsigned long)&v);
}

static int entropy_avail(int fd) {
    int n = -1;
    sys_ioctl((unsigned)fd, 0x40045200, (unsigned long)&n);
    return n;
}

// The random devices: urandom always gives what is asked; random gives no
// more than the counted entropy, 512 bytes a read at most, and waits or
// refuses when there is none; writes credit nothing; the ioctls.
static void random_devices(xtest *t) {
    static char buf[1100], buf2[1100];
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int rnd = open_mem(s, 8, O_RDWR | O_NONBLOCK), urnd = open_mem(s, 9);
        XT_ASSERT(t, rnd >= 0 && urnd >= 0);
        static const size_t sizes[] = { 1, 7, 10, 11, 513, 1100 };
        for (size_t n : sizes)
            XT_EXPECT_EQ(t, sys_read((unsigned)urnd, buf, n), (long)n);
        sys_read((unsigned)urnd, buf2, 1100);
        XT_EXPECT(t, memcmp(buf, buf2, 1100) != 0);

        XT_ASSERT(t, sys_ioctl((unsigned)rnd, 0x20005204, 0) == 0); // zap
        XT_EXPECT_EQ(t, entropy_avail(rnd), 0);
        XT_EXPECT_EQ(t, sys_read((unsigned)rnd, buf, 16), -EAGAIN);
        XT_EXPECT_EQ(t, sys_write((unsigned)rnd, "seed", 4), 4L);
        XT_EXPECT_EQ(t, entropy_avail(rnd), 0);

        XT_EXPECT_EQ(t, ioctl_int(rnd, 0x80045201, -100), 0);
        XT_EXPECT_EQ(t, entropy_avail(rnd), 0);
        XT_EXPECT_EQ(t, ioctl_int(rnd, 0x80045201, 100000), 0);
        XT_EXPECT_EQ(t, entropy_avail(rnd), 4096);
        long n = sys_read((unsigned)rnd, buf, 1000);
        XT_EXPECT(t, n > 0 && n <= 512);

        XT_ASSERT(t, sys_ioctl((unsigned)rnd, 0x20005206, 0) == 0); // clear
        struct {
            int bits, size;
            char data[8];
        } add = { 64, 8, "entropy" };
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)rnd, 0x80085203, (unsigned long)&add), 0L);
        XT_EXPECT_EQ(t, entropy_avail(rnd), 64);
        add.size = -1;
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)rnd, 0x80085203, (unsigned long)&add), -EINVAL);
        add = { -1, 8, "entropy" };
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)rnd, 0x80085203, (unsigned long)&add), -EINVAL);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)rnd, 0x5401, 0), -EINVAL);
        XT_EXPECT_EQ(t, entropy_avail(rnd), 64);

        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, ioctl_int(rnd, 0x80045201, 10), -EPERM);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)rnd, 0x20005204, 0), -EPERM);
        XT_EXPECT_EQ(t, entropy_avail(rnd), 64);
        sys_close((unsigned)rnd);
        sys_close((unsigned)urnd);
    });
}

// A blocking reader of /dev/random sleeps until credit reaches the read
// threshold.
static void random_blocking_read(xtest *t) {
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int rnd = open_mem(s, 8);
        XT_ASSERT(t, rnd >= 0);
        XT_ASSERT(t, sys_ioctl((unsigned)rnd, 0x20005204, 0) == 0);
        static char b[16];
        static long got;
        got = 0;
        auto reader = [&] { got = sys_read((unsigned)rnd, b, 16); };
        bg_thread bg;
        XT_ASSERT(t, bg.start(reader));
        XT_EXPECT(t, bg.wait_blocked());
        XT_EXPECT_EQ(t, got, 0L);
        XT_EXPECT_EQ(t, ioctl_int(rnd, 0x80045201, 200), 0);
        bg.join();
        XT_EXPECT(t, got > 0 && got <= 16);
        sys_close((unsigned)rnd);
    });
}

// A descriptor of /dev/random in asynchronous mode signals its owner when
// credit reaches the readers' threshold and when a read takes the count
// below the writers' threshold; without the mode, neither signals.
static void random_async_notice(xtest *t) {
    static char b[64];
    run_in_thread([&] {
        signal_catch_guard sg;
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int rnd = open_mem(s, 8, O_RDWR | O_NONBLOCK);
        XT_ASSERT(t, rnd >= 0);
        siginfo info;
        XT_ASSERT(t, sys_fcntl((unsigned)rnd, F_SETOWN, (unsigned long)current->pid) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)rnd, F_SETSIG, SIGRTMIN + 2) == 0);
        for (int async = 0; async < 2; async++) {
            XT_ASSERT(t, sys_ioctl((unsigned)rnd, 0x20005204, 0) == 0); // zap
            XT_EXPECT_EQ(t, ioctl_int(rnd, 0x80045201, 1000), 0);
            XT_EXPECT(t, sys_read((unsigned)rnd, b, sizeof(b)) > 0);
            if (async) {
                XT_EXPECT_EQ(t, take_signal(current, &info), SIGRTMIN + 2);
                XT_EXPECT_EQ(t, info.si_code, (int)POLL_IN);
                XT_EXPECT_EQ(t, take_signal(current, &info), SIGRTMIN + 2);
                XT_EXPECT_EQ(t, info.si_code, (int)POLL_OUT);
            }
            XT_EXPECT_EQ(t, take_signal(current, &info), 0);
            XT_ASSERT(t, sys_fcntl((unsigned)rnd, F_SETFL, O_RDWR | O_NONBLOCK | FASYNC) == 0);
        }
        sys_close((unsigned)rnd);
    });
}

// A write to /dev/random mixes its bytes into the blocking pool as the
// twisted feedback over the five taps says: checked against the steps
// done one by one on a copy of the pool. 70 bytes run the add position
// past word 0 twice (the rotation's larger step there).
static void random_pool_mixing(xtest *t) {
    static const u32 twist[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                                  0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };
    run_in_thread([&] {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        int rnd = open_mem(s, 8);
        XT_ASSERT(t, rnd >= 0);
        entropy_pool *r = &entropy_blocking_pool;
        const entropy_pool_shape *sh = r->shape;
        XT_ASSERT(t, sh->words == 32);
        u32 model[32];
        memcpy(model, r->pool, sizeof(model));
        unsigned pos = r->add_ptr, rot = (unsigned)r->input_rotate;
        static u8 data[70];
        for (unsigned k = 0; k < sizeof(data); k++)
            data[k] = (u8)(k * 37 + 11);
        for (u8 b : data) {
            pos = (pos - 1) & 31;
            u32 w = rol32(b, rot & 31) ^ model[pos];
            const int taps[5] = { sh->tap1, sh->tap2, sh->tap3, sh->tap4, sh->tap5 };
            for (int tap : taps)
                w ^= model[(pos + (unsigned)tap) & 31];
            model[pos] = (w >> 3) ^ twist[w & 7];
            rot += pos ? 7 : 14;
        }
        XT_EXPECT_EQ(t, sys_write((unsigned)rnd, (const char *)data, sizeof(data)),
                     (long)sizeof(data));
        XT_EXPECT_EQ(t, r->add_ptr, pos);
        XT_EXPECT_EQ(t, (unsigned)r->input_rotate, rot);
        XT_EXPECT_EQ(t, memcmp(r->pool, model, sizeof(model)), 0);
        sys_close((unsigned)rnd);
    });
}

// The words an extraction hashes: the 16 from the add position down,
// wrapping below word 0, at every position of both pool sizes.
static void random_words_out(xtest *t) {
    static u32 pool[128];
    for (unsigned k = 0; k < 128; k++)
        pool[k] = 0x1000 + k;
    static const unsigned sizes[] = { 32, 128 };
    for (unsigned words : sizes) {
        for (unsigned i = 0; i < words; i++) {
            u32 out[17];
            out[16] = 0xdeadbeef;
            entropy_words_out(pool, words, i, out);
            for (unsigned j = 0; j < 16; j++)
                if (out[j] != pool[(i - j) & (words - 1)])
                    xtest_fail(t, __FILE__, __LINE__, "%u words, position %u: word %u %#x",
                               words, i, j, out[j]);
            XT_EXPECT_EQ(t, out[16], 0xdeadbeefu);
        }
    }
}

// Input events with an unchanged value (auto-repeat) mix nothing in.
static u32 entropy_input_words_checksum(void) {
    u32 sum = 0;
    for (int i = 0; i < entropy_input_pool.shape->words; i++)
        sum = sum * 31 + entropy_input_pool.pool[i];
    return sum;
}

static void random_input_repeat(xtest *t) {
    u32 before = entropy_input_words_checksum();
    add_input_randomness(1, 30, 5);
    u32 after = entropy_input_words_checksum();
    XT_EXPECT(t, after != before);
    add_input_randomness(1, 30, 5);
    XT_EXPECT_EQ(t, entropy_input_words_checksum(), after);
    add_input_randomness(1, 30, 6);
    XT_EXPECT(t, entropy_input_words_checksum() != after);
}

// An interrupt line that asks for sampling gets a timing state and mixes
// each interrupt in; above 3584 bits only one event in 4096 is.
static void random_irq_timing(xtest *t) {
    const unsigned irq = NR_IRQS - 1;
    irq_descriptor *desc = irq_to_desc(irq);
    event_timing_state *saved = desc->entropy;
    desc->entropy = nullptr;
    irq_randomness_add(irq); // no state: nothing
    irq_random_state_init(irq);
    XT_ASSERT(t, desc->entropy != nullptr);
    entropy_pools_init();
    u32 before = entropy_input_words_checksum();
    irq_randomness_add(irq);
    XT_EXPECT(t, entropy_input_words_checksum() != before);

    entropy_input_pool.entropy_count = 4000;
    int mixed = 0;
    for (int i = 0; i < 64; i++) {
        before = entropy_input_words_checksum();
        irq_randomness_add(irq);
        mixed += entropy_input_words_checksum() != before;
    }
    XT_EXPECT(t, mixed <= 1);
    entropy_pools_init();
    kfree(desc->entropy);
    desc->entropy = saved;
}

// Address-layout values: a page-aligned address in the range, or 0 when
// the length does not fit.
static void random_range_pages(xtest *t) {
    XT_EXPECT_EQ(t, random_range_page(0x10000000, 0x10001000, 0x1000), 0ul);
    for (int i = 0; i < 32; i++) {
        unsigned long a = random_range_page(0x10000000, 0x10100000, 0x2000);
        XT_EXPECT(t, !(a & 0xfff) && a >= 0x10000000 && a <= 0x10100000 - 0x2000);
    }
    XT_EXPECT(t, random_int_hashed() != random_int_hashed());
}

// get_random_bytes fills exactly the bytes asked, whole output blocks and a
// short last one alike, and two fills differ.
static void random_kernel_bytes(xtest *t) {
    static const int sizes[] = { 1, 3, 7, 9, 10, 11, 15, 16, 20, 29, 40 };
    for (int n : sizes) {
        u8 a[64], b[64];
        memset(a, 0xa5, sizeof(a));
        memset(b, 0xa5, sizeof(b));
        get_random_bytes(a + 8, n);
        get_random_bytes(b + 8, n);
        bool guards = true;
        for (int i = 0; i < 64; i++)
            if ((i < 8 || i >= 8 + n) && (a[i] != 0xa5 || b[i] != 0xa5))
                guards = false;
        XT_EXPECT(t, guards);
        if (n >= 9)
            XT_EXPECT(t, memcmp(a + 8, b + 8, n) != 0);
    }
}

// /proc/sys/kernel/random: the bounded thresholds, a boot id that stays,
// a uuid that changes, both of version 4 and variant 10.
static void random_sysctls(xtest *t) {
    static char a[64], b[64];
    XT_ASSERT(t, proc_read_text("sys/kernel/random/poolsize", a, sizeof(a)) > 0);
    XT_EXPECT_STREQ(t, a, "4096\n");
    const char *thr = "sys/kernel/random/read_wakeup_threshold";
    XT_EXPECT(t, proc_write_text(thr, "7") < 0);
    XT_EXPECT(t, proc_write_text(thr, "4096") > 0);
    XT_EXPECT(t, proc_write_text(thr, "8") > 0);
    XT_ASSERT(t, proc_read_text(thr, a, sizeof(a)) > 0);
    XT_EXPECT_STREQ(t, a, "8\n");
    XT_EXPECT(t, proc_write_text(thr, "64") > 0);

    XT_ASSERT(t, proc_read_text("sys/kernel/random/boot_id", a, sizeof(a)) == 37);
    XT_ASSERT(t, proc_read_text("sys/kernel/random/boot_id", b, sizeof(b)) == 37);
    XT_EXPECT_STREQ(t, a, b);
    XT_ASSERT(t, proc_read_text("sys/kernel/random/uuid", b, sizeof(b)) == 37);
    XT_EXPECT(t, strcmp(a, b) != 0);
    const char *ids[] = { a, b };
    for (const char *u : ids) {
        XT_EXPECT(t, u[8] == '-' && u[13] == '-' && u[18] == '-' && u[23] == '-');
        XT_EXPECT_EQ(t, u[14], '4');
        XT_EXPECT(t, strchr("89ab", u[19]) != nullptr);
    }
}

// Misc devices.

static int xt_misc_opens;
static int xt_misc_open(inode *ino, file *f) {
    xt_misc_opens++;
    return 0;
}
static const file_operations xt_misc_fops = { .open = xt_misc_open };

static bool misc_listed(int minor, const char *name) {
    static char text[4096];
    char line[48];
    if (proc_read_text("misc", text, sizeof(text)) < 0)
        return false;
    snprintf(line, sizeof(line), "%3i %s\n", minor, name);
    return strstr(text, line) != nullptr;
}

// Dynamic minors from the highest free one down, busy fixed minors, deregistration, a
// failed class device giving its minor back, /proc/misc and the open.
static void misc_registry(xtest *t) {
    run_in_thread([&] {
        static misc_device d[3] = {
            { MISC_DYNAMIC_MINOR, "xtmisc0", &xt_misc_fops },
            { MISC_DYNAMIC_MINOR, "xtmisc1", &xt_misc_fops },
            { MISC_DYNAMIC_MINOR, "xtmisc2", &xt_misc_fops },
        };
        for (auto &m : d)
            XT_ASSERT(t, misc_register(&m) == 0);
        // Below the dynamic minors the start-up devices took (the PM QoS
        // classes hold 63 to 61).
        int top = d[0].minor;
        XT_EXPECT_EQ(t, top, 60);
        XT_EXPECT(t, d[1].minor == top - 1 && d[2].minor == top - 2);
        XT_EXPECT(t, misc_listed(top - 1, "xtmisc1"));

        static misc_device fixed = { 130, "xtwatch", &xt_misc_fops };
        static misc_device again = { 130, "xtwatch2", &xt_misc_fops };
        XT_ASSERT(t, misc_register(&fixed) == 0);
        XT_EXPECT_EQ(t, misc_register(&again), -EBUSY);
        static misc_device dup = { MISC_DYNAMIC_MINOR, "xtmisc0", &xt_misc_fops };
        XT_EXPECT(t, misc_register(&dup) < 0); // the name is taken
        static misc_device next = { MISC_DYNAMIC_MINOR, "xtmisc3", &xt_misc_fops };
        XT_ASSERT(t, misc_register(&next) == 0);
        XT_EXPECT_EQ(t, next.minor, top - 3);

        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mknod(s.at("m"), S_IFCHR | 0600, user_dev(10, top - 1)) == 0);
        XT_ASSERT(t, sys_mknod(s.at("none"), S_IFCHR | 0600, user_dev(10, 200)) == 0);
        xt_misc_opens = 0;
        int fd = (int)sys_open(s.at("m"), O_RDWR, 0);
        XT_EXPECT(t, fd >= 0);
        XT_EXPECT_EQ(t, xt_misc_opens, 1);
        sys_close((unsigned)fd);
        XT_EXPECT_EQ(t, sys_open(s.at("none"), O_RDWR, 0), -ENODEV);

        for (auto &m : d)
            XT_EXPECT_EQ(t, misc_deregister(&m), 0);
        XT_EXPECT_EQ(t, misc_deregister(&d[0]), -EINVAL);
        XT_EXPECT_EQ(t, misc_deregister(&fixed), 0);
        XT_EXPECT_EQ(t, misc_deregister(&next), 0);
        XT_EXPECT(t, !misc_listed(top - 1, "xtmisc1"));

        static misc_device zero = { 0, "xtmisc_zero", &xt_misc_fops };
        XT_ASSERT(t, misc_register(&zero) == 0);
        XT_EXPECT_EQ(t, misc_deregister(&zero), 0);
        XT_ASSERT(t, misc_register(&zero) == 0);
        XT_EXPECT_EQ(t, misc_deregister(&zero), 0);
    });
}

XTEST_SUITE(mem,
    XTEST_CASE(mem_null_zero_full),
    XTEST_CASE(mem_physical),
    XTEST_CASE(mem_kernel_memory),
    XTEST_CASE(mem_ports),
    XTEST_CASE(mem_kmsg));

XTEST_SUITE(random,
    XTEST_CASE(random_devices),
    XTEST_CASE(random_blocking_read),
    XTEST_CASE(random_async_notice),
    XTEST_CASE(random_pool_mixing),
    XTEST_CASE(random_input_repeat),
    XTEST_CASE(random_irq_timing),
    XTEST_CASE(random_range_pages),
    XTEST_CASE(random_kernel_bytes),
    XTEST_CASE(random_words_out),
    XTEST_CASE(random_sysctls));

XTEST_SUITE(misc,
    XTEST_CASE(misc_registry));
