// The files of a task's address space, read by a thread that has one:
// maps after a known set of mappings (heap, stack guard, names), maps read
// in small pieces, smaps with its counters and clear_refs, pagemap words,
// statm, and the status and stat lines.
#include <fs/proc/proc_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mapping_check.h>

#include <asm/uaccess.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/mman.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Checks what the per-task proc files report for an address space built by hand, so the expected
// text can be written out in full. Each case runs in a thread, creates a fixture mm, switches to
// it through user_task_guard and lays out the same seven pages with map_layout before it opens
// anything under self/. Where a case pokes the first heap page, that page is the one resident page
// its counters show. The guard sits in an inner block, so the thread has left the mm before
// mm_fixture_destroy runs.
#define HEAP 0x10000000ul
#define RO 0x10004000ul
#define STACK 0x20000000ul
#define P 4096ul

// The test thread as a user task: its address space is looked at.
struct user_task_guard {
    // As a member, the switch is made before the constructor body and undone after the destructor
    // body, so PF_KTHREAD is clear only while the thread is on the given mm.
    mm_switch_guard g;
    explicit user_task_guard(mm_struct *m) : g(m) { current->task_flags &= ~PF_KTHREAD; }
    ~user_task_guard() { current->task_flags |= PF_KTHREAD; }
};

// Maps 2 + 1 + 4 pages at fixed addresses. map_anon takes no mm, while the heap and stack bounds
// go into the argument, so the caller must already have switched to that same mm.
static bool map_layout(xtest *t, mm_struct *mm) {
    if (map_anon(HEAP, 2 * P, PROT_READ | PROT_WRITE, MAP_FIXED) != (long)HEAP ||
        map_anon(RO, P, PROT_READ, MAP_FIXED) != (long)RO ||
        map_anon(STACK, 4 * P, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_GROWSDOWN) != (long)STACK)
        return false;
    // These bounds match the first mapping exactly, and it is the one listed as [heap].
    mm->heap_start = HEAP;
    mm->heap_end = HEAP + 2 * P;
    // 0x20003ff0, just below the top of the stack mapping, so the address falls inside it and that
    // mapping is listed as [stack].
    mm->stack_start = STACK + 4 * P - 16;
    return true;
}

// The stack was mapped from 20000000 but is listed from 20001000: the lowest page of a
// MAP_GROWSDOWN mapping is its guard and is left out of the range.
static const char maps_text[] =
    "10000000-10002000 rw-p 00000000 00:00 0          [heap]\n"
    "10004000-10005000 r--p 00000000 00:00 0 \n"
    "20001000-20004000 rw-p 00000000 00:00 0          [stack]\n";

static void proc_maps_text(xtest *t) {
    run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            user_task_guard u(mm);
            XT_ASSERT(t, map_layout(t, mm));
            static char text[512];
            XT_EXPECT_EQ(t, proc_read_text("self/maps", text, sizeof(text)),
                         (ssize_t)strlen(maps_text));
            XT_EXPECT_STREQ(t, text, maps_text);

            // Small reads give every mapping once, also when one is added
            // before the rest is read.
            file *f = proc_path_open("self/maps", file_can_read);
            XT_ASSERT(t, f);
            loff_t pos = 0;
            ssize_t n = f->f_op->read(f, text, 56, &pos);
            XT_EXPECT_EQ(t, n, 56); // the first line
            // The new mapping lies above the line already read and below the stack, so the
            // remaining reads must show it, in address order.
            XT_ASSERT(t, map_anon(HEAP + 8 * P, P, PROT_READ, MAP_FIXED) == (long)(HEAP + 8 * P));
            size_t got = (size_t)n;
            // One byte is held back for the terminator. A negative result ends the loop just as
            // end of file does, and then shows up as a text mismatch.
            while ((n = f->f_op->read(f, text + got, sizeof(text) - 1 - got, &pos)) > 0)
                got += (size_t)n;
            text[got] = 0;
            XT_EXPECT_STREQ(t, text,
                            "10000000-10002000 rw-p 00000000 00:00 0          [heap]\n"
                            "10004000-10005000 r--p 00000000 00:00 0 \n"
                            "10008000-10009000 r--p 00000000 00:00 0 \n"
                            "20001000-20004000 rw-p 00000000 00:00 0          [stack]\n");
            fput(f);
        }
        mm_fixture_destroy(mm);
    });
}

// Returns the number after the first occurrence of name, which in smaps text belongs to the lowest
// mapping, here the heap. A missing field gives ~0ul, which matches none of the expected values.
static unsigned long smaps_field(const char *text, const char *name) {
    const char *p = strstr(text, name);
    if (!p)
        return ~0ul;
    for (p += strlen(name); *p == ' '; p++)
        ;
    return simple_strtoul(p, nullptr, 10);
}

static void proc_smaps_and_refs(xtest *t) {
    run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            user_task_guard u(mm);
            XT_ASSERT(t, map_layout(t, mm));
            // Writing one of the heap's two pages makes it resident, dirty and referenced: Size is
            // 8 kB but Rss 4 kB.
            XT_ASSERT(t, poke(HEAP, 1) == 0);
            static char text[2048];
            XT_ASSERT(t, proc_read_text("self/smaps", text, sizeof(text)) > 0);
            static const char heap_smaps[] =
                "10000000-10002000 rw-p 00000000 00:00 0          [heap]\n"
                "Size:                  8 kB\n"
                "Rss:                   4 kB\n"
                "Pss:                   4 kB\n"
                "Shared_Clean:          0 kB\n"
                "Shared_Dirty:          0 kB\n"
                "Private_Clean:         0 kB\n"
                "Private_Dirty:         4 kB\n"
                "Referenced:            4 kB\n"
                "Swap:                  0 kB\n"
                "KernelPageSize:        4 kB\n"
                "MMUPageSize:           4 kB\n";
            // Only the first mapping's block is compared; the length leaves out the terminator
            // because more mappings follow.
            if (strncmp(text, heap_smaps, sizeof(heap_smaps) - 1))
                xtest_fail(t, __FILE__, __LINE__, "got\n%s", text);
            // An accepted write returns its full length, so the trailing space or newline counts:
            // both give 2.
            static const struct {
                const char *text;
                ssize_t rc;
            } writes[] = { { "4", -EINVAL }, { "x", -EINVAL }, { "0", -EINVAL }, { "2 ", 2 },
                           { "1\n", 2 } };
            for (auto &w : writes)
                XT_EXPECT_EQ(t, proc_write_text("self/clear_refs", w.text), w.rc);
            XT_ASSERT(t, proc_read_text("self/smaps", text, sizeof(text)) > 0);
            // Clearing drops the reference mark but keeps the page mapped, so Rss stays at 4 kB.
            XT_EXPECT_EQ(t, smaps_field(text, "Referenced:"), 0ul);
            XT_EXPECT_EQ(t, smaps_field(text, "Rss:"), 4ul);
            // Reading the page again sets the mark anew and proves its contents survived the
            // clearing.
            XT_ASSERT(t, peek(HEAP) == 1);
            XT_ASSERT(t, proc_read_text("self/smaps", text, sizeof(text)) > 0);
            XT_EXPECT_EQ(t, smaps_field(text, "Referenced:"), 4ul);

            // statm: size, resident, shared, text, 0, data, 0.
            XT_EXPECT(t, proc_read_text("self/statm", text, sizeof(text)) > 0);
            // Counted in pages: all seven mapped, one resident. The data figure includes the
            // stack, unlike VmData in status, where 12 kB and 16 kB stand apart.
            XT_EXPECT_STREQ(t, text, "7 1 0 0 0 7 0\n");
        }
        mm_fixture_destroy(mm);
    });
}

static void proc_pagemap_words(xtest *t) {
    run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            user_task_guard u(mm);
            XT_ASSERT(t, map_layout(t, mm));
            XT_ASSERT(t, poke(HEAP, 7) == 0);
            // The words land in user memory, which the read pins.
            const unsigned long ubuf = 0x30000000;
            XT_ASSERT(t, map_anon(ubuf, P, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)ubuf);
            file *f = proc_path_open("self/pagemap", file_can_read);
            XT_ASSERT(t, f);
            u64 words[3];
            char *user = (char *)ubuf;
            loff_t pos = 12;
            // Each page has one 8-byte word, so an offset of 12 falls in the middle of one and is
            // refused.
            XT_EXPECT_EQ(t, f->f_op->read(f, user, 8, &pos), -EINVAL);
            // Back to an aligned offset, so that only the length of 12 can cause the next refusal.
            pos = 0;
            XT_EXPECT_EQ(t, f->f_op->read(f, user, 12, &pos), -EINVAL);
            // The heap's two pages and the hole after them.
            pos = (loff_t)(HEAP >> 12) * 8;
            XT_EXPECT_EQ(t, f->f_op->read(f, user, sizeof(words), &pos), 24);
            XT_ASSERT(t, copy_from_user(words, user, sizeof(words)) == 0);
            // Three words further: from 0x80000 to 0x80018.
            XT_EXPECT_EQ(t, pos, (loff_t)((HEAP >> 12) + 3) * 8);
            XT_EXPECT_EQ(t, (u32)(words[0] >> 32), 0x86000000u);
            // The low 55 bits hold the frame number, checked against the page table entry itself.
            XT_EXPECT_EQ(t, (unsigned long)(words[0] & ((1ull << 55) - 1)),
                         pte_pfn(mm_fixture_pte(mm, HEAP)));
            // The second heap page is mapped but was never touched, so it reads the same as the
            // hole after it: the top bit and the frame number are clear.
            XT_EXPECT_EQ(t, words[1], 0x0600000000000000ull);
            XT_EXPECT_EQ(t, words[2], 0x0600000000000000ull);
            // Page 0x100 is address 0x100000, far below the heap, where nothing is mapped; the
            // read still yields a whole word.
            pos = 0x100 * 8;
            XT_EXPECT_EQ(t, f->f_op->read(f, user, 8, &pos), 8);
            XT_ASSERT(t, copy_from_user(words, user, 8) == 0);
            XT_EXPECT_EQ(t, words[0], 0x0600000000000000ull);
            // Beyond user space: nothing.
            pos = (loff_t)(0xC0000000ul >> 12) * 8;
            XT_EXPECT_EQ(t, f->f_op->read(f, user, 8, &pos), 0);
            fput(f);
        }
        mm_fixture_destroy(mm);
    });
}

// status of a known thread, line by line; the values it does not choose
// (pids, switch counts, the signal limit) come from the task.
static void proc_status_text(xtest *t) {
    run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            user_task_guard u(mm);
            XT_ASSERT(t, map_layout(t, mm));
            XT_ASSERT(t, poke(HEAP, 1) == 0);
            task_struct *me = current;
            char saved[TASK_COMM_LEN];
            // The name is put back further down, once both status and stat have been read.
            memcpy(saved, me->comm, sizeof(saved));
            // A backslash and a newline in the name tell the two files apart: status escapes both,
            // stat prints them as they are.
            strlcpy(me->comm, "a\\b\nc", sizeof(me->comm));
            static char text[2048], want[2048];
            XT_ASSERT(t, proc_read_text("self/status", text, sizeof(text)) > 0);
            // n is the length of the expected start; only that much is compared, since the later
            // lines hold values that are not fixed here.
            int n = snprintf(want, sizeof(want),
                             "Name:\ta\\\\b\\nc\nState:\tR (running)\nTgid:\t%d\nPid:\t%d\n"
                             "PPid:\t%d\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"
                             "Utrace:\t0\nFDSize:\t%d\nGroups:\t\n"
                             "VmPeak:\t      28 kB\nVmSize:\t      28 kB\nVmLck:\t       0 kB\n"
                             "VmHWM:\t       4 kB\nVmRSS:\t       4 kB\nVmData:\t      12 kB\n"
                             "VmStk:\t      16 kB\nVmExe:\t       0 kB\nVmLib:\t       0 kB\n"
                             "VmPTE:\t       4 kB\nThreads:\t1\nSigQ:\t0/%lu\n",
                             me->tgid, me->pid, me->birth_parent->tgid,
                             (int)files_fdtable(me->files)->max_fds,
                             me->group_sig->rlim[RLIMIT_SIGPENDING].rlim_cur);
            XT_EXPECT(t, !strncmp(text, want, (size_t)n));
            if (strncmp(text, want, (size_t)n))
                xtest_fail(t, __FILE__, __LINE__, "got\n%s", text);
            // The leading newline ties the match to the start of a line, and the single string
            // also requires the two lines to be adjacent.
            XT_EXPECT(t, strstr(text, "\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"));
            XT_EXPECT(t, strstr(text, "\nCapInh:\t") && strstr(text, "\nCapBnd:\t"));
            XT_EXPECT(t, strstr(text, "\nvoluntary_ctxt_switches:\t"));

            // stat: the raw command name, 'R', and the address space's figures.
            XT_ASSERT(t, proc_read_text("self/stat", text, sizeof(text)) > 0);
            char head[48];
            // The space after the parent's id ends the number, so an expected 1 would not match
            // 12.
            snprintf(head, sizeof(head), "%d (a\\b\nc) R %d ", me->pid, me->birth_parent->tgid);
            XT_EXPECT(t, !strncmp(text, head, strlen(head)));
            memcpy(me->comm, saved, sizeof(saved));
            // Fields 22 and 23 (tokens 23 and 24, after the literal 0): 28 kB
            // in bytes and one resident page.
            const char *p = text;
            // Skips 22 spaces to stand on token 23. Counting spaces works because the command name
            // set above contains none.
            for (int token = 1; token < 23; token++)
                p = strchr(p, ' ') + 1;
            XT_EXPECT_EQ(t, simple_strtoul(p, nullptr, 10), 7 * P);
            p = strchr(p, ' ') + 1;
            XT_EXPECT_EQ(t, simple_strtoul(p, nullptr, 10), 1ul);
        }
        mm_fixture_destroy(mm);
    });
}

XTEST_SUITE(proc_task_mmu, XTEST_CASE(proc_maps_text), XTEST_CASE(proc_smaps_and_refs),
            XTEST_CASE(proc_pagemap_words), XTEST_CASE(proc_status_text));
