// The small arithmetic helpers (square root, BCD, gcd and lcm), the I/O
// memory copies and the system call a task is blocked in.
#include <asm/ptrace.h>
#include <xumel/bcd.h>
#include <xumel/errno.h>
#include <xumel/gcd.h>
#include <xumel/int_sqrt.h>
#include <xumel/io.h>
#include <xumel/kernel.h>
#include <xumel/lcm.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/task_syscall.h>
#include <tests/kernel/framework/xtest.h>

static void helpers_int_sqrt(xtest *t) {
    static const struct {
        unsigned long x, root;
    } cases[] = {
        { 0, 0 },          { 1, 1 },          { 3, 1 },           { 4, 2 },
        { 15, 3 },         { 16, 4 },         { 17, 4 },          { 99, 9 },
        { 100, 10 },       { 1u << 30, 1u << 15 },                { 0x7fffffff, 46340 },
        { 0xfffe0000, 65534 },                { 0xfffe0001, 65535 }, { 0xffffffff, 65535 },
    };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, int_sqrt(c.x), c.root);
    // Every root is the floor: r * r <= x < (r + 1) * (r + 1).
    for (unsigned long x = 0; x < 70000; x += 7) {
        unsigned long r = int_sqrt(x);
        if (r * r > x || (r + 1) * (r + 1) <= x)
            xtest_fail(t, __FILE__, __LINE__, "int_sqrt(%lu) = %lu", x, r);
    }
}

static void helpers_bcd(xtest *t) {
    XT_EXPECT_EQ(t, bin2bcd(59), 0x59);
    XT_EXPECT_EQ(t, bcd2bin(0x59), 59u);
    XT_EXPECT_EQ(t, bin2bcd(0), 0);
    XT_EXPECT_EQ(t, bin2bcd(99), 0x99);
    XT_EXPECT_EQ(t, bcd2bin(0x99), 99u);
    XT_EXPECT_EQ(t, bcd2bin(0xff), 165u); // not BCD: the formula as it stands
    for (unsigned int v = 0; v < 100; v++)
        if (bcd2bin(bin2bcd(v)) != v)
            xtest_fail(t, __FILE__, __LINE__, "round trip of %u", v);
}

static void helpers_gcd_lcm(xtest *t) {
    static const struct {
        unsigned long a, b, gcd, lcm;
    } cases[] = {
        { 4, 6, 2, 12 },       { 6, 4, 2, 12 },      { 7, 13, 1, 91 },
        { 12, 12, 12, 12 },    { 1, 1, 1, 1 },       { 1071, 462, 21, 23562 },
        { 0x80000000, 0x40000000, 0x40000000, 0x80000000 },
        // The product does not fit in 32 bits, the least common multiple does.
        { 0x10000, 0x10000, 0x10000, 0x10000 },
        { 0x30000, 0x20000, 0x10000, 0x60000 },
    };
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, gcd(c.a, c.b), c.gcd);
        XT_EXPECT_EQ(t, lcm(c.a, c.b), c.lcm);
    }
    XT_EXPECT_EQ(t, lcm(0, 6), 6ul);
    XT_EXPECT_EQ(t, lcm(6, 0), 6ul);
    XT_EXPECT_EQ(t, lcm(0, 0), 0ul);
    XT_EXPECT_EQ(t, gcd(0, 5), 5ul);
    XT_EXPECT_EQ(t, gcd(5, 0), 5ul);
}

// Plain memory stands in for the device: the words arrive in order, and
// nothing past the count is written.
static void helpers_iowrite_copy(xtest *t) {
    static const u32 src[4] = { 0x01020304, 0xa0b0c0d0, 0xdeadbeef, 0x55aa55aa };
    u32 dst[6];
    memset(dst, 0xee, sizeof(dst));
    __iowrite32_copy(dst, src, 3);
    XT_EXPECT_EQ(t, memcmp(dst, src, 12), 0);
    XT_EXPECT_EQ(t, dst[3], 0xeeeeeeeeu);
    memset(dst, 0xee, sizeof(dst));
    __iowrite64_copy(dst, src, 2);
    XT_EXPECT_EQ(t, memcmp(dst, src, 16), 0);
    XT_EXPECT_EQ(t, dst[4], 0xeeeeeeeeu);
    __iowrite32_copy(dst, src, 0);
    XT_EXPECT_EQ(t, dst[4], 0xeeeeeeeeu);
}

// A frame as a task blocked in system call 4 (write) leaves it.
static void fill_frame(exception_frame *f, u32 trap) {
    memset(f, 0, sizeof(*f));
    f->trap = trap;
    f->nip = 0x10001234;
    f->gpr[0] = 4;
    f->gpr[1] = 0x7fff0000;
    for (int i = 3; i <= 8; i++)
        f->gpr[i] = 0x100 + i;
}

static void helpers_task_current_syscall(xtest *t) {
    static exception_frame frame;
    static task_struct task;
    fill_frame(&frame, 0xc01); // the low four bits are flags
    task.state = TASK_INTERRUPTIBLE;
    task.thread.regs = &frame;

    long nr = 0;
    unsigned long args[6] = { 0, 0, 0, 0, 0, 0 }, sp = 0, pc = 0;
    XT_EXPECT_EQ(t, task_current_syscall(&task, &nr, args, 3, &sp, &pc), 0);
    XT_EXPECT_EQ(t, nr, 4l);
    XT_EXPECT_EQ(t, args[0], 0x103ul);
    XT_EXPECT_EQ(t, args[2], 0x105ul);
    XT_EXPECT_EQ(t, args[3], 0ul);
    XT_EXPECT_EQ(t, sp, 0x7fff0000ul);
    XT_EXPECT_EQ(t, pc, 0x10001234ul);
    XT_EXPECT_EQ(t, task_current_syscall(&task, &nr, args, 6, &sp, &pc), 0);
    XT_EXPECT_EQ(t, args[5], 0x108ul);
    XT_EXPECT_EQ(t, task_current_syscall(&task, &nr, args, 7, &sp, &pc), -EINVAL);

    // Not in a system call: -1 and no arguments.
    fill_frame(&frame, 0x900);
    args[0] = 0;
    XT_EXPECT_EQ(t, task_current_syscall(&task, &nr, args, 3, &sp, &pc), 0);
    XT_EXPECT_EQ(t, nr, -1l);
    XT_EXPECT_EQ(t, args[0], 0ul);
    XT_EXPECT_EQ(t, pc, 0x10001234ul);

    // A running task's frame does not hold still; a task without one has nothing.
    task.state = TASK_RUNNING;
    XT_EXPECT_EQ(t, task_current_syscall(&task, &nr, args, 3, &sp, &pc), -EAGAIN);
    task.state = TASK_UNINTERRUPTIBLE;
    task.thread.regs = nullptr;
    XT_EXPECT_EQ(t, task_current_syscall(&task, &nr, args, 3, &sp, &pc), -EAGAIN);

    // The calling task is read at once, running as it is.
    exception_frame *saved = current->thread.regs;
    fill_frame(&frame, 0xc00);
    current->thread.regs = &frame;
    XT_EXPECT_EQ(t, task_current_syscall(current, &nr, args, 1, &sp, &pc), 0);
    XT_EXPECT_EQ(t, nr, 4l);
    XT_EXPECT_EQ(t, args[0], 0x103ul);
    current->thread.regs = saved;
}

XTEST_SUITE(helpers,
            XTEST_CASE(helpers_int_sqrt),
            XTEST_CASE(helpers_bcd),
            XTEST_CASE(helpers_gcd_lcm),
            XTEST_CASE(helpers_iowrite_copy),
            XTEST_CASE(helpers_task_current_syscall));
