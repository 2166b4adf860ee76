// N_TTY over a pseudo-terminal pair: what the master types is edited,
// echoed and read on the slave; what the slave writes is post-processed
// on its way to the master. Timing of non-canonical reads, input flags
// from a driver, flow control and signal characters.
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/drain_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "tty_fixture.h"

// Line 0 of a fresh loop driver opened, its settings changed by adjust:
// the descriptor, or -1.
template <typename F>
static int open_loop_line(loop_driver &l, tty **tt, F adjust) {
    if (l.setup() != 0)
        return -1;
    int fd = l.open(0);
    ktermios s;
    if (fd < 0 || sys_ioctl((unsigned)fd, TCGETS, (unsigned long)&s) != 0)
        return -1;
    adjust(s);
    if (sys_ioctl((unsigned)fd, TCSETS, (unsigned long)&s) != 0)
        return -1;
    *tt = l.line(0);
    return fd;
}

// Lets both sides' discipline see what is queued for it: the slave's echo
// reaches the master's flip buffers only when the slave's feed ran.
static void settle(pty_pair &p) {
    flip_wait_fed(p.stty());
    flip_wait_fed(p.mtty());
}

// Canonical editing with the default settings (ICANON, ECHO, ECHOE,
// ECHOK, ECHOKE, ECHOCTL, IEXTEN, ICRNL, OPOST and ONLCR): what the
// slave reads and what the master sees echoed.
static void n_tty_canonical_editing(xtest *t) {
    static const struct {
        const char *typed, *read, *echo;
    } cases[] = {
        { "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n" },
        { "abc\x15" "d\n", "d\n", "abc\b \b\b \b\b \bd\r\n" },
        { "ab cd\x17\n", "ab \n", "ab cd\b \b\b \b\r\n" },
        { "x\r", "x\n", "x\r\n" },
        { "\x01\n", "\x01\n", "^A\r\n" },
        { "\x01\x7f\n", "\n", "^A\b \b\b \b\r\n" },
        { "\x16\x03\n", "\x03\n", "^\b^C\r\n" },
        { "a\t\x7f\n", "a\n", "a\t\b\b\b\b\b\b\b\r\n" },
        { "\x7f\x15q\n", "q\n", "q\r\n" }, // nothing to erase
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            pty_pair p;
            XT_ASSERT(t, p.setup() == 0);
            XT_ASSERT(t, p.put(p.master, c.typed) == (long)strlen(c.typed));
            settle(p);
            XT_EXPECT_STREQ(t, p.take(p.slave), c.read);
            settle(p);
            XT_EXPECT_STREQ(t, p.take(p.master), c.echo);
        }
    });
}

// A line is read whole and one at a time; a read shorter than the line
// leaves the rest; end-of-file ends a line without its marker and reads
// as 0 on an empty line; echo off shows nothing.
static void n_tty_canonical_lines(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        p.put(p.master, "one\ntwo\nthr");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.slave), "one\n");
        char b[3];
        XT_EXPECT_EQ(t, sys_read((unsigned)p.slave, b, 2), 2L);
        XT_EXPECT(t, b[0] == 't' && b[1] == 'w');
        XT_EXPECT_STREQ(t, p.take(p.slave), "o\n");
        XT_EXPECT_EQ(t, sys_read((unsigned)p.slave, b, 1), -EAGAIN); // "thr" is no line yet

        p.put(p.master, "\x04");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.slave), "thr");
        p.put(p.master, "\x04");
        settle(p);
        XT_EXPECT_EQ(t, sys_read((unsigned)p.slave, b, 1), 0L);

        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) { s.c_lflag &= ~ECHO; }) == 0);
        p.take(p.master);
        p.put(p.master, "secret\n");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.slave), "secret\n");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.master), "");
    });
}

// What the slave writes under the output flags, as the master reads it.
static void n_tty_output_processing(xtest *t) {
    static const struct {
        u32 oflag;
        const char *written, *seen;
    } cases[] = {
        { OPOST | ONLCR, "a\nb", "a\r\nb" },
        { 0, "a\nb\t", "a\nb\t" },
        { ONLCR, "a\nb", "a\nb" }, // ONLCR without OPOST does nothing
        { OPOST | XTABS, "abc\t|", "abc     |" },
        { OPOST | OLCUC, "abc\n", "ABC\n" },
        { OPOST | OCRNL, "a\rb", "a\nb" },
        { OPOST | ONOCR, "\rab\r", "ab\r" },
        { OPOST | ONLCR | XTABS, "\t\n\tx", "        \r\n        x" },
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            pty_pair p;
            XT_ASSERT(t, p.setup() == 0);
            XT_ASSERT(t, p.mode(p.slave, [&](ktermios &s) { s.c_oflag = c.oflag; }) == 0);
            XT_EXPECT_EQ(t, p.put(p.slave, c.written), (long)strlen(c.written));
            settle(p);
            XT_EXPECT_STREQ(t, p.take(p.master), c.seen);
        }
    });
}

// Non-canonical reads by VMIN and VTIME on a blocking slave: the bytes a
// read of 10 returns and how long it takes. Bytes are typed before the
// read, and late ones 100 ms into it.
static void n_tty_vmin_vtime(xtest *t) {
    static const struct {
        u8 vmin, vtime;
        const char *early, *late;
        long result;
        unsigned min_ms, max_ms;
    } cases[] = {
        { 0, 0, "", "", 0, 0, 50 },        // polling: nothing there
        { 0, 0, "ab", "", 2, 0, 50 },      // polling: what is there
        { 0, 2, "", "", 0, 180, 400 },     // timeout without data
        { 0, 2, "ab", "", 2, 0, 50 },      // data ends the wait at once
        { 0, 5, "", "x", 1, 80, 400 },     // the first byte ends it
        { 3, 0, "abc", "", 3, 0, 50 },     // the minimum is there
        { 2, 0, "a", "b", 2, 80, 400 },    // waits for the minimum
        { 5, 1, "ab", "", 2, 80, 400 },    // inter-byte timer after the first
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            pty_pair p;
            XT_ASSERT(t, p.setup() == 0);
            XT_ASSERT(t, p.mode(p.slave, [&](ktermios &s) {
                raw_mode(s);
                s.c_cc[VMIN] = c.vmin;
                s.c_cc[VTIME] = c.vtime;
            }) == 0);
            int off = 0;
            XT_ASSERT(t, sys_ioctl((unsigned)p.slave, FIONBIO, (unsigned long)&off) == 0);
            p.put(p.master, c.early);
            settle(p);
            const char *late = c.late;
            int master = p.master;
            auto typist = [&] {
                msleep(100);
                sys_write((unsigned)master, late, strlen(late));
            };
            bg_thread bg;
            if (*late)
                XT_ASSERT(t, bg.start(typist));
            char b[16];
            unsigned long start = jiffies;
            long n = sys_read((unsigned)p.slave, b, 10);
            unsigned ms = jiffies_to_msecs(jiffies - start);
            bg.join();
            XT_EXPECT_EQ(t, n, c.result);
            if (ms < c.min_ms || ms > c.max_ms)
                xtest_fail(t, __FILE__, __LINE__, "VMIN %d VTIME %d: %u ms", c.vmin, c.vtime, ms);
        }
    });
}

// Bytes a driver delivers with their flags, under the input flags, as a
// raw reader sees them.
static void n_tty_input_flags(xtest *t) {
    static const struct {
        u32 iflag;
        u8 ch, flag;
        const char *read;
        int len;
    } cases[] = {
        { PARMRK, 0, TTY_BREAK, "\xff\0\0", 3 },
        { 0, 0, TTY_BREAK, "\0", 1 },
        { IGNBRK, 0, TTY_BREAK, "", 0 },
        { PARMRK, 'A', TTY_PARITY, "\xff\0A", 3 },
        { INPCK, 'A', TTY_FRAME, "\0", 1 },
        { IGNPAR, 'A', TTY_PARITY, "", 0 },
        { 0, 'A', TTY_PARITY, "A", 1 },
        { PARMRK, 0xff, TTY_NORMAL, "\xff\xff", 2 },
        { ISTRIP, 0xc1, TTY_NORMAL, "A", 1 },
        { INLCR, '\n', TTY_NORMAL, "\r", 1 },
        { IGNCR, '\r', TTY_NORMAL, "", 0 },
        { 0, 'x', TTY_OVERRUN, "", 0 },
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            loop_driver l;
            tty *tt = nullptr;
            int fd = open_loop_line(l, &tt, [&](ktermios &s) {
                raw_mode(s);
                s.c_iflag = c.iflag;
            });
            XT_ASSERT(t, fd >= 0);
            XT_EXPECT_EQ(t, tty_insert_flip_char(tt, c.ch, c.flag), 1);
            tty_flip_buffer_push(tt);
            char b[8];
            long n = sys_read((unsigned)fd, b, sizeof(b));
            XT_EXPECT_EQ(t, n, c.len ? (long)c.len : -EAGAIN);
            if (n == c.len)
                XT_EXPECT(t, !memcmp(b, c.read, (size_t)c.len));
            sys_close((unsigned)fd);
        }
    });
}

// ^S stops the slave's output and ^Q starts it again; with IXANY any
// byte does; echo waits while stopped.
static void n_tty_flow_control(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        p.put(p.master, "\x13");
        settle(p);
        XT_EXPECT(t, p.stty()->stopped);
        XT_EXPECT_EQ(t, p.put(p.slave, "out"), -EAGAIN);
        p.put(p.master, "\x11");
        settle(p);
        XT_EXPECT(t, !p.stty()->stopped);
        XT_EXPECT_EQ(t, p.put(p.slave, "out"), 3L);
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.master), "out");

        // Not special: START and STOP go through as data.
        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) {
            s.c_iflag |= IXANY;
            s.c_lflag &= ~ECHO;
        }) == 0);
        p.put(p.master, "\x13");
        settle(p);
        XT_EXPECT(t, p.stty()->stopped);
        p.put(p.master, "z");
        settle(p);
        XT_EXPECT(t, !p.stty()->stopped);

        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) { s.c_iflag &= ~IXON; }) == 0);
        p.put(p.master, "\x13\n");
        settle(p);
        XT_EXPECT(t, !p.stty()->stopped);
        XT_EXPECT_STREQ(t, p.take(p.slave), "z\x13\n");
    });
}

// A signal character flushes the line typed so far and is echoed; with
// NOFLSH the line stays.
static void n_tty_signal_chars_flush(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        p.put(p.master, "ab\x03" "c\n");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.slave), "c\n");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.master), "ab^Cc\r\n");
        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) { s.c_lflag |= NOFLSH; }) == 0);
        p.put(p.master, "ab\x1c" "c\n");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.slave), "abc\n");
    });
}

// FIONREAD counts complete lines without their end-of-file markers, or
// every byte when non-canonical.
static void n_tty_fionread(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        int n = -1;
        p.put(p.master, "ab\x04" "cd\nef");
        settle(p);
        XT_ASSERT(t, sys_ioctl((unsigned)p.slave, FIONREAD, (unsigned long)&n) == 0);
        XT_EXPECT_EQ(t, n, 5);
        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) { s.c_lflag &= ~ICANON; }) == 0);
        XT_ASSERT(t, sys_ioctl((unsigned)p.slave, FIONREAD, (unsigned long)&n) == 0);
        XT_EXPECT_EQ(t, n, 8);
    });
}

// A full canonical line still takes ERASE: the room stays 1 until a line
// ends.
static void n_tty_full_line_erases(xtest *t) {
    static char line[4200];
    run_in_thread([&] {
        loop_driver l;
        tty *tt = nullptr;
        int fd = open_loop_line(l, &tt, [&](ktermios &s) {
            s.c_lflag &= ~ECHO;
        });
        XT_ASSERT(t, fd >= 0);
        memset(line, 'x', sizeof(line));
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, (const u8 *)line, 4100), 4100);
        tty_flip_buffer_push(tt);
        flip_wait_fed(tt);
        XT_EXPECT_EQ(t, tty_ring_count(tt), 4095u);
        XT_EXPECT_EQ(t, tt->ldisc_room, 1u);
        u8 erase = 0x7f;
        tty_insert_flip_string(tt, &erase, 1);
        tty_flip_buffer_push(tt);
        msleep(20);
        flip_wait_fed(tt);
        XT_EXPECT_EQ(t, tty_ring_count(tt), 4094u);
        sys_close((unsigned)fd);
    });
}

// A newline made another control character by a settings change after a
// line went through plain: what it then does, and back to the defaults.
static void n_tty_newline_as_control(xtest *t) {
    static const struct {
        int cc;       // the control character set to '\n', or -1
        u32 iflag;    // input flags added
        const char *typed, *read;
    } cases[] = {
        { VKILL, 0, "ab\ncd\x04", "cd" },
        { VERASE, 0, "abc\n\x04", "ab" },
        { VWERASE, 0, "ab cd\n\x04", "ab " },
        { VLNEXT, 0, "a\n\x04" "b\x04", "a\x04" "b" },
        { -1, INLCR, "ab\n\x04", "ab\r" },
        { -1, 0, "ab\n", "ab\n" },
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            pty_pair p;
            XT_ASSERT(t, p.setup() == 0);
            p.put(p.master, "x\n");
            settle(p);
            XT_EXPECT_STREQ(t, p.take(p.slave), "x\n");
            XT_ASSERT(t, p.mode(p.slave, [&](ktermios &k) {
                k.c_lflag &= ~ECHO;
                k.c_iflag |= c.iflag;
                if (c.cc >= 0)
                    k.c_cc[c.cc] = '\n';
            }) == 0);
            p.put(p.master, c.typed);
            settle(p);
            XT_EXPECT_STREQ(t, p.take(p.slave), c.read);
        }
    });
}

// Canonical input with echo off, queued from a ring position, as
// successive reads of a size see it (-EAGAIN once nothing is left): runs
// of ordinary bytes broken by flagged and special bytes, lines across the
// end of the ring and longer than one round of the read, end-of-file
// markers at the edge of a read.
static void n_tty_canonical_runs(xtest *t) {
    static char line[201], got[4096];
    memset(line, 'w', 200);
    line[0] = '<';
    line[199] = '>';
    line[200] = '\n';
    struct chunk {
        const char *s;
        int len;
    };
    static const struct {
        u32 iflag;
        chunk in, flags; // flags: '0' + the flag of each byte, or none
        unsigned at;     // ring position of the first byte
        int size;
        chunk reads[3];
    } cases[] = {
        { PARMRK, { "abcd\xff" "e\n", 7 }, { "0030000", 7 }, 0, 64,
          { { "ab\xff\0" "cd\xff\xff" "e\n", 10 } } },
        { 0, { "ab\xff" "cd\n", 6 }, { "030000", 6 }, 0, 64, { { "ab\xff" "cd\n", 6 } } },
        // a marked byte past the first words of normal flags
        { PARMRK, { "abcdefghij\n", 11 }, { "00000000030", 11 }, 0, 64,
          { { "abcdefghi\xff\0" "j\n", 13 } } },
        { 0, { "abc\x7f" "d\x15" "ef\n", 9 }, {}, 0, 64, { { "ef\n", 3 } } },
        { 0, { "0123456789abcdefghi\n", 20 }, {}, 4050, 64, { { "0123456789abcdefghi\n", 20 } } },
        { 0, { line, 201 }, {}, 4050, 300, { { line, 201 } } },
        { 0, { line, 201 }, {}, 4050, 150, { { line, 150 }, { line + 150, 51 } } },
        { 0, { "abc\x04" "de\x04", 7 }, {}, 0, 3, { { "abc", 3 }, { "de", 2 } } },
        { 0, { "ab\x04" "cd\n", 6 }, {}, 4093, 64, { { "ab", 2 }, { "cd\n", 3 } } },
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            loop_driver l;
            tty *tt = nullptr;
            int fd = open_loop_line(l, &tt, [&](ktermios &s) {
                s.c_lflag &= ~ECHO;
                s.c_iflag |= c.iflag;
            });
            XT_ASSERT(t, fd >= 0);
            if (c.at) {
                memset(got, 'y', c.at - 1);
                got[c.at - 1] = '\n';
                XT_ASSERT(t, tty_insert_flip_string(tt, (const u8 *)got, c.at) == (int)c.at);
                tty_flip_buffer_push(tt);
                XT_ASSERT(t, sys_read((unsigned)fd, got, c.at) == (long)c.at);
                XT_ASSERT(t, tty_ring_tail(tt) == c.at);
            }
            u8 flags[16];
            for (int i = 0; c.flags.s && i < c.flags.len; i++)
                flags[i] = (u8)(c.flags.s[i] - '0');
            const u8 *fp = c.flags.s ? flags : nullptr;
            XT_ASSERT(t, tty_insert_flip_string_flags(tt, (const u8 *)c.in.s, fp, (size_t)c.in.len) ==
                             c.in.len);
            tty_flip_buffer_push(tt);
            for (const chunk &r : c.reads) {
                if (!r.s)
                    break;
                long n = sys_read((unsigned)fd, got, (size_t)c.size);
                XT_EXPECT_EQ(t, n, (long)r.len);
                if (n == r.len)
                    XT_EXPECT(t, !memcmp(got, r.s, (size_t)r.len));
            }
            XT_EXPECT_EQ(t, sys_read((unsigned)fd, got, (size_t)c.size), -EAGAIN);
            XT_EXPECT_EQ(t, tty_ring_count(tt), 0u);
            sys_close((unsigned)fd);
        }
    });
}

// Flags written into a flip buffer that so far held only normal bytes,
// through either call: the bytes before them stay normal, whatever flags
// the recycled buffer held before.
static void n_tty_flags_after_plain_bytes(xtest *t) {
    static const u8 parity[3] = { TTY_PARITY, TTY_PARITY, TTY_NORMAL };
    static const u8 normal[2] = { TTY_NORMAL, TTY_NORMAL };
    static const bool prepared[] = { false, true };
    run_in_thread([&]() NO_THREAD_SAFETY_ANALYSIS {
        for (bool prepare : prepared) {
            loop_driver l;
            tty *tt = nullptr;
            int fd = open_loop_line(l, &tt, [](ktermios &s) {
                s.c_lflag &= ~ECHO;
                s.c_iflag |= PARMRK;
            });
            XT_ASSERT(t, fd >= 0);
            char got[16];
            XT_ASSERT(t, tty_insert_flip_string_flags(tt, (const u8 *)"pq\n", parity, 3) == 3);
            tty_flip_buffer_push(tt);
            XT_EXPECT_EQ(t, sys_read((unsigned)fd, got, sizeof(got)), 7L);
            XT_EXPECT(t, !memcmp(got, "\xff\0p\xff\0q\n", 7));
            // The small buffer goes to the free list and comes back.
            flip_buffer *used = tt->buf.head;
            flip_flush(tt);
            XT_ASSERT(t, tty_insert_flip_string(tt, (const u8 *)"ab", 2) == 2);
            XT_EXPECT(t, tt->buf.head == used);
            if (prepare) {
                u8 *cp, *fp;
                XT_ASSERT(t, tty_prepare_flip_string_flags(tt, &cp, &fp, 2) == 2);
                memcpy(cp, "c\n", 2);
                memcpy(fp, normal, 2);
            } else {
                XT_ASSERT(t, tty_insert_flip_string_flags(tt, (const u8 *)"c\n", normal, 2) == 2);
            }
            tty_flip_buffer_push(tt);
            XT_EXPECT_EQ(t, sys_read((unsigned)fd, got, sizeof(got)), 4L);
            XT_EXPECT(t, !memcmp(got, "abc\n", 4));
            sys_close((unsigned)fd);
        }
    });
}

// A user buffer whose first touch flushes the terminal's input and types
// new bytes: the read's copy to it sleeps in the fault while the ring is
// reset under it, as a ^C, a break, TCFLSH or a hang-up would.
static test_page_file flush_file;
static tty *flush_tty;
static int flushing_fault(vm_area_struct *vma, fault_request *req) {
    if (req->pgoff >= TEST_FILE_PAGES)
        return fault_sigbus;
    if (flush_tty) {
        tty_ldisc_flush(flush_tty);
        tty_insert_flip_string(flush_tty, (const u8 *)"new", 3);
        tty_flip_buffer_push(flush_tty);
        flip_wait_fed(flush_tty);
        flush_tty = nullptr;
    }
    page *p = flush_file.pages[req->pgoff];
    get_page(p);
    req->page = p;
    return 0;
}
static const vm_area_ops flushing_ops = { .fault = flushing_fault };

// A non-canonical read whose copy a flush overtakes returns none of the
// flushed bytes, only what came after; the ring's count stays true.
static void n_tty_flush_during_copy(xtest *t) {
    static char old[100];
    run_in_thread([&] {
        loop_driver l;
        tty *tt = nullptr;
        int fd = open_loop_line(l, &tt, [](ktermios &s) { raw_mode(s); });
        XT_ASSERT(t, fd >= 0);
        // Ring positions after the start: a first read takes 10 bytes.
        memset(old, 'o', sizeof(old));
        XT_ASSERT(t, tty_insert_flip_string(tt, (const u8 *)old, 10) == 10);
        tty_flip_buffer_push(tt);
        XT_ASSERT(t, sys_read((unsigned)fd, old, 10) == 10);
        XT_ASSERT(t, tty_insert_flip_string(tt, (const u8 *)old, 100) == 100);
        tty_flip_buffer_push(tt);
        flip_wait_fed(tt);
        XT_ASSERT(t, tty_ring_count(tt) == 100u);

        XT_ASSERT(t, test_page_file_init(&flush_file, 0));
        atomic_set(&flush_file.tf.ino.i_count, 1);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        const unsigned long va = 0x20000000;
        XT_ASSERT(t, mm_fixture_map(mm, va, va + PAGE_SIZE,
                                    MAPF_READ | MAPF_WRITE | MAPF_SHARED | MAPF_MAYREAD |
                                        MAPF_MAYWRITE | MAPF_MAYSHARE,
                                    &flushing_ops, &flush_file.tf.f, 0));
        long n;
        char got[8] = {};
        {
            mm_switch_guard g(mm);
            flush_tty = tt;
            n = sys_read((unsigned)fd, (char *)va, 64);
            if (n > 0)
                memcpy(got, (const void *)va, n < 7 ? (size_t)n : 7);
        }
        flush_tty = nullptr;
        XT_EXPECT_EQ(t, n, 3L);
        XT_EXPECT_STREQ(t, got, "new");
        XT_EXPECT_EQ(t, tty_ring_count(tt), 0u);
        XT_EXPECT_EQ(t, tty_ring_tail(tt), tty_ring_head(tt));
        char b[4];
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, sizeof(b)), -EAGAIN);
        // New input is taken and read as usual.
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, (const u8 *)"ok", 2), 2);
        tty_flip_buffer_push(tt);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, sizeof(b)), 2L);
        mm_fixture_destroy(mm);
        test_page_file_release(&flush_file);
        sys_close((unsigned)fd);
    });
}

// An open that gets its input ring but not its echo ring fails and keeps
// neither: with memory held, room for one ring only.
static void n_tty_open_no_memory(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        tty *tt = tty_record_new(l.d, 0);
        XT_ASSERT(t, tt);
        void *objects = nullptr; // the rest of the ring size's cache, chained
        int err;
        bool one_back;
        {
            memory_drain drain;
            for (int i = 0; i < 100000; i++) {
                void **o = (void **)kmalloc(N_TTY_BUF_SIZE, GFP_KERNEL | __GFP_NOWARN);
                if (!o)
                    break;
                *o = objects;
                objects = o;
            }
            XT_ASSERT(t, objects);
            void *next = *(void **)objects;
            kfree(objects);
            objects = next;
            err = tty_ldisc_N_TTY.open(tt);
            // The one ring's room is free again.
            void *o = kmalloc(N_TTY_BUF_SIZE, GFP_KERNEL | __GFP_NOWARN);
            one_back = o != nullptr;
            kfree(o);
            while (objects) {
                next = *(void **)objects;
                kfree(objects);
                objects = next;
            }
        }
        XT_EXPECT_EQ(t, err, -ENOMEM);
        XT_EXPECT(t, tt->rbuf == nullptr && tt->ebuf == nullptr);
        XT_EXPECT(t, one_back);
        tty_record_discard(tt);
    });
}

XTEST_SUITE(n_tty,
    XTEST_CASE(n_tty_canonical_editing),
    XTEST_CASE(n_tty_canonical_lines),
    XTEST_CASE(n_tty_output_processing),
    XTEST_CASE(n_tty_vmin_vtime),
    XTEST_CASE(n_tty_input_flags),
    XTEST_CASE(n_tty_flow_control),
    XTEST_CASE(n_tty_signal_chars_flush),
    XTEST_CASE(n_tty_fionread),
    XTEST_CASE(n_tty_full_line_erases),
    XTEST_CASE(n_tty_canonical_runs),
    XTEST_CASE(n_tty_newline_as_control),
    XTEST_CASE(n_tty_flags_after_plain_bytes),
    XTEST_CASE(n_tty_flush_during_copy),
    XTEST_CASE(n_tty_open_no_memory));
