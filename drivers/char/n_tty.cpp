// N_TTY, the default line discipline: input modes, line editing and
// signal characters on a 4096-byte ring of readable input, echo through a
// ring of pending echo operations, canonical and raw reads with VMIN and
// VTIME, output post-processing, poll, and throttling of the driver.
#include <asm/uaccess.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/jiffies.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "tty_internal.h"

#define RING_MASK (N_TTY_BUF_SIZE - 1)
// Below this much room the driver is throttled; at this many buffered
// bytes or fewer it is unthrottled.
#define THROTTLE_BELOW 128
#define UNTHROTTLE_AT 128
// Poll reports room to write while the driver buffers fewer bytes.
#define WAKEUP_CHARS 256

// Echo ring operations after the 0xff start byte.
enum : u8 {
    ECHO_OP_START = 0xff,
    ECHO_OP_MOVE_BACK_COL = 0x80,
    ECHO_OP_SET_CANON_COL = 0x81,
    ECHO_OP_ERASE_TAB = 0x82,
};

static inline bool is_continuation(u8 c, tty *t) {
    return tty_iflag(t, IUTF8) && (c & 0xc0) == 0x80;
}

static inline bool ring_test(const unsigned long *map, unsigned bit) {
    return map[bit / 32] & (1UL << (bit % 32));
}

static void n_tty_set_room(tty *t) {
    int left = N_TTY_BUF_SIZE - (int)tty_ring_count(t) - 1;
    if (left <= 0)
        left = t->canon_on && !t->lines_ready;
    t->ldisc_room = (unsigned)left;
}

static inline void put_queue_locked(tty *t, u8 c) REQUIRES(t->read_lock) {
    if (t->rcount < N_TTY_BUF_SIZE) {
        t->rbuf[t->rhead] = c;
        t->rhead = (t->rhead + 1) & RING_MASK;
        t->rcount++;
    }
}

// Inline where every ordinary byte passes (receive_plain), a call elsewhere.
__attribute__((always_inline)) static inline void put_queue_inline(tty *t, u8 c) {
    irq_spin_guard g(&t->read_lock);
    put_queue_locked(t, c);
}

static void put_queue(tty *t, u8 c) { put_queue_inline(t, c); }

static void check_unthrottle(tty *t) {
    if (t->count)
        tty_unthrottle(t);
}

static void reset_rings(tty *t) {
    {
        irq_spin_guard g(&t->read_lock);
        t->rhead = t->rtail = t->rcount = 0;
        t->rresets++;
    }
    {
        mutex_guard g(&t->echo_lock);
        t->estart = t->ecount = 0;
        t->echo_lost = 0;
    }
    t->canon_end = 0;
    t->lines_ready = 0;
    t->erase_shown = 0;
    memset(t->line_ends, 0, sizeof(t->line_ends));
    n_tty_set_room(t);
    check_unthrottle(t);
}

static void n_tty_flush_buffer(tty *t) {
    reset_rings(t);
    tty *peer = t->peer;
    if (!peer || !peer->packet)
        return;
    {
        irq_spin_guard g(&t->ctrl_lock);
        t->ctrl_status |= TIOCPKT_FLUSHREAD;
    }
    wake_up_interruptible(&peer->read_waitq);
}

// The bytes a read can have: all when non-canonical, else those of the
// complete lines.
static inline unsigned readable(const tty *t) {
    if (!t->canon_on)
        return tty_ring_count(t);
    if (t->lines_ready)
        return (t->canon_end - tty_ring_tail(t)) & RING_MASK;
    return 0;
}

static ssize_t n_tty_chars_in_buffer(tty *t) {
    irq_spin_guard g(&t->read_lock);
    return readable(t);
}

static void n_tty_write_wakeup(tty *t) {
    if (t->async_list && test_and_clear_bit(TTYF_WRITE_WAKEUP, &t->flags))
        kill_fasync(&t->async_list, SIGIO, POLL_OUT);
}

// Output processing.

// One character through the output modes with space bytes of room: the
// bytes written, or -1 when it does not fit.
static int do_output_char(u8 c, tty *t, int space) {
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (tty_oflag(t, ONLRET))
            t->out_col = 0;
        if (tty_oflag(t, ONLCR)) {
            if (space < 2)
                return -1;
            t->canon_col = t->out_col = 0;
            t->ops->write(t, (const u8 *)"\r\n", 2);
            return 2;
        }
        t->canon_col = t->out_col;
        break;
    case '\r':
        if (tty_oflag(t, ONOCR) && t->out_col == 0)
            return 0;
        if (tty_oflag(t, OCRNL)) {
            c = '\n';
            if (tty_oflag(t, ONLRET))
                t->canon_col = t->out_col = 0;
            break;
        }
        t->canon_col = t->out_col = 0;
        break;
    case '\t': {
        int spaces = 8 - (int)(t->out_col & 7);
        if ((t->termios->c_oflag & TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            t->out_col += (unsigned)spaces;
            t->ops->write(t, (const u8 *)"        ", spaces);
            return spaces;
        }
        t->out_col += (unsigned)spaces;
        break;
    }
    case '\b':
        if (t->out_col > 0)
            t->out_col--;
        break;
    default:
        if (!iscntrl(c)) {
            if (tty_oflag(t, OLCUC))
                c = (u8)toupper(c);
            if (!is_continuation(c, t))
                t->out_col++;
        }
        break;
    }
    tty_put_char(t, c);
    return 1;
}

static int process_output(u8 c, tty *t) {
    mutex_guard g(&t->output_lock);
    int space = tty_write_room(t);
    return do_output_char(c, t, space) < 0 ? -1 : 0;
}

// Passes the longest run that needs no change to the driver at once;
// output_lock held.
static ssize_t process_output_block(tty *t, const u8 *buf, size_t nr) {
    int space = tty_write_room(t);
    if (space <= 0)
        return 0;
    if (nr > (size_t)space)
        nr = (size_t)space;
    // The modes and the column in locals: the scan's stores cannot change
    // the settings.
    u32 oflag = t->termios->c_oflag;
    bool utf8 = tty_iflag(t, IUTF8);
    unsigned col = t->out_col;
    size_t i = 0;
    if (!(oflag & OLCUC)) {
        // Printable ASCII only moves the column: its run first.
        while (i < nr && (unsigned)(buf[i] - 0x20) < 0x5fu)
            i++;
        col += (unsigned)i;
    }
    for (; i < nr; i++) {
        u8 c = buf[i];
        switch (c) {
        case '\n':
            if (oflag & ONLRET)
                col = 0;
            if (oflag & ONLCR)
                goto break_out;
            t->canon_col = col;
            break;
        case '\r':
            if ((oflag & ONOCR) && col == 0)
                goto break_out;
            if (oflag & OCRNL)
                goto break_out;
            t->canon_col = col = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (col > 0)
                col--;
            break;
        default:
            if (!iscntrl(c)) {
                if (oflag & OLCUC)
                    goto break_out;
                if (!utf8 || (c & 0xc0) != 0x80)
                    col++;
            }
            break;
        }
    }
break_out:
    t->out_col = col;
    return t->ops->write(t, buf, (int)i);
}

// One round of a write under the output lock: the run that needs no
// change, then the byte that ended it through output processing. The
// bytes taken or a negative error; *full when that byte found no room.
static ssize_t process_output_round(tty *t, const u8 *buf, size_t nr, bool *full) {
    mutex_guard g(&t->output_lock);
    ssize_t num = process_output_block(t, buf, nr);
    if (num < 0 || (size_t)num == nr)
        return num;
    if (do_output_char(buf[num], t, tty_write_room(t)) < 0) {
        *full = true;
        return num;
    }
    return num + 1;
}

// Echo.

__attribute__((noinline)) static void drain_echoes(tty *t) {
    mutex_guard og(&t->output_lock);
    mutex_guard eg(&t->echo_lock);
    int space = tty_write_room(t);
    u8 *ring = t->ebuf;
    unsigned pos = t->estart;
    int nr = (int)t->ecount;
    bool cook = tty_oflag(t, OPOST) && !test_bit(TTYF_HW_COOK_OUT, &t->flags);
    while (nr > 0) {
        u8 c = ring[pos];
        if (c == ECHO_OP_START) {
            u8 op = ring[(pos + 1) & RING_MASK];
            bool full = false;
            switch (op) {
            case ECHO_OP_ERASE_TAB: {
                unsigned n = ring[(pos + 2) & RING_MASK];
                if (!(n & 0x80))
                    n += t->canon_col;
                int bs = 8 - (int)(n & 7);
                if (bs > space) {
                    full = true;
                    break;
                }
                space -= bs;
                while (bs--) {
                    tty_put_char(t, '\b');
                    if (t->out_col > 0)
                        t->out_col--;
                }
                pos += 3;
                nr -= 3;
                break;
            }
            case ECHO_OP_SET_CANON_COL:
                t->canon_col = t->out_col;
                pos += 2;
                nr -= 2;
                break;
            case ECHO_OP_MOVE_BACK_COL:
                if (t->out_col > 0)
                    t->out_col--;
                pos += 2;
                nr -= 2;
                break;
            case ECHO_OP_START:
                if (!space) {
                    full = true;
                    break;
                }
                tty_put_char(t, ECHO_OP_START);
                t->out_col++;
                space--;
                pos += 2;
                nr -= 2;
                break;
            default:
                // A control character shown as a caret and a letter.
                if (space < 2) {
                    full = true;
                    break;
                }
                tty_put_char(t, '^');
                tty_put_char(t, op ^ 0x40);
                t->out_col += 2;
                space -= 2;
                pos += 2;
                nr -= 2;
            }
            if (full)
                break;
        } else {
            if (cook) {
                int r = do_output_char(c, t, space);
                if (r < 0)
                    break;
                space -= r;
            } else {
                if (!space)
                    break;
                tty_put_char(t, c);
                space--;
            }
            pos++;
            nr--;
        }
        pos &= RING_MASK;
    }
    if (nr <= 0) {
        t->estart = t->ecount = 0;
        t->echo_lost = 0;
    } else {
        int done = (int)t->ecount - nr;
        t->estart = (t->estart + (unsigned)done) & RING_MASK;
        t->ecount = (unsigned)nr;
        if (done > 0)
            t->echo_lost = 0;
    }
    if (t->ops->flush_chars)
        t->ops->flush_chars(t);
}

// Every writer and most input pass here with nothing to echo.
__attribute__((always_inline)) static inline void process_echoes(tty *t) {
    if (t->ecount)
        drain_echoes(t);
}

// Adds a byte to the echo ring; a full ring drops its oldest operation.
// echo_lock held.
static void add_echo_byte(u8 c, tty *t) {
    unsigned at;
    if (t->ecount == N_TTY_BUF_SIZE) {
        at = t->estart;
        if (t->ebuf[t->estart] == ECHO_OP_START) {
            if (t->ebuf[(t->estart + 1) & RING_MASK] == ECHO_OP_ERASE_TAB) {
                t->estart += 3;
                t->ecount -= 2;
            } else {
                t->estart += 2;
                t->ecount -= 1;
            }
        } else {
            t->estart++;
        }
        t->estart &= RING_MASK;
        t->echo_lost = 1;
    } else {
        at = (t->estart + t->ecount) & RING_MASK;
        t->ecount++;
    }
    t->ebuf[at] = c;
}

static void echo_op(tty *t, u8 op) {
    mutex_guard g(&t->echo_lock);
    add_echo_byte(ECHO_OP_START, t);
    add_echo_byte(op, t);
}

static void echo_erase_tab(unsigned cols, bool after_tab, tty *t) {
    mutex_guard g(&t->echo_lock);
    add_echo_byte(ECHO_OP_START, t);
    add_echo_byte(ECHO_OP_ERASE_TAB, t);
    cols &= 7;
    if (after_tab)
        cols |= 0x80;
    add_echo_byte((u8)cols, t);
}

static void echo_char_raw(u8 c, tty *t) {
    mutex_guard g(&t->echo_lock);
    if (c == ECHO_OP_START)
        add_echo_byte(ECHO_OP_START, t);
    add_echo_byte(c, t);
}

static void echo_char(u8 c, tty *t) {
    mutex_guard g(&t->echo_lock);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, t);
        add_echo_byte(ECHO_OP_START, t);
        return;
    }
    if (tty_lflag(t, ECHOCTL) && iscntrl(c) && c != '\t')
        add_echo_byte(ECHO_OP_START, t);
    add_echo_byte(c, t);
}

static void finish_erasing(tty *t) {
    if (t->erase_shown) {
        echo_char_raw('/', t);
        t->erase_shown = 0;
    }
}

// Line editing: ERASE, WERASE and KILL.
static __noinline void eraser(u8 c, tty *t) {
    enum { ERASE, WERASE, KILL } kind;
    if (tty_ring_head(t) == t->canon_end)
        return;
    if (c == tty_cc(t, VERASE)) {
        kind = ERASE;
    } else if (c == tty_cc(t, VWERASE)) {
        kind = WERASE;
    } else {
        if (!tty_lflag(t, ECHO)) {
            irq_spin_guard g(&t->read_lock);
            t->rcount -= (tty_ring_head(t) - t->canon_end) & RING_MASK;
            t->rhead = t->canon_end;
            return;
        }
        if (!tty_lflag(t, ECHOK) || !tty_lflag(t, ECHOKE) || !tty_lflag(t, ECHOE)) {
            {
                irq_spin_guard g(&t->read_lock);
                t->rcount -= (tty_ring_head(t) - t->canon_end) & RING_MASK;
                t->rhead = t->canon_end;
            }
            finish_erasing(t);
            echo_char(tty_cc(t, VKILL), t);
            if (tty_lflag(t, ECHOK))
                echo_char_raw('\n', t);
            return;
        }
        kind = KILL;
    }

    int seen_alnums = 0;
    while (tty_ring_head(t) != t->canon_end) {
        unsigned head = tty_ring_head(t);
        do {
            head = (head - 1) & RING_MASK;
            c = t->rbuf[head];
        } while (is_continuation(c, t) && head != t->canon_end);
        if (is_continuation(c, t))
            break;
        if (kind == WERASE) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        unsigned cnt = (tty_ring_head(t) - head) & RING_MASK;
        {
            irq_spin_guard g(&t->read_lock);
            t->rhead = head;
            t->rcount -= cnt;
        }
        if (tty_lflag(t, ECHO)) {
            if (tty_lflag(t, ECHOPRT)) {
                if (!t->erase_shown) {
                    echo_char_raw('\\', t);
                    t->erase_shown = 1;
                }
                echo_char(c, t);
                while (--cnt > 0) {
                    head = (head + 1) & RING_MASK;
                    echo_char_raw(t->rbuf[head], t);
                    echo_op(t, ECHO_OP_MOVE_BACK_COL);
                }
            } else if (kind == ERASE && !tty_lflag(t, ECHOE)) {
                echo_char(tty_cc(t, VERASE), t);
            } else if (c == '\t') {
                unsigned cols = 0;
                bool after_tab = false;
                unsigned tail = tty_ring_head(t);
                while (tail != t->canon_end) {
                    tail = (tail - 1) & RING_MASK;
                    u8 b = t->rbuf[tail];
                    if (b == '\t') {
                        after_tab = true;
                        break;
                    } else if (iscntrl(b)) {
                        if (tty_lflag(t, ECHOCTL))
                            cols += 2;
                    } else if (!is_continuation(b, t)) {
                        cols++;
                    }
                }
                echo_erase_tab(cols, after_tab, t);
            } else {
                if (iscntrl(c) && tty_lflag(t, ECHOCTL)) {
                    echo_char_raw('\b', t);
                    echo_char_raw(' ', t);
                    echo_char_raw('\b', t);
                }
                if (!iscntrl(c) || tty_lflag(t, ECHOCTL)) {
                    echo_char_raw('\b', t);
                    echo_char_raw(' ', t);
                    echo_char_raw('\b', t);
                }
            }
        }
        if (kind == ERASE)
            break;
    }
    if (tty_ring_head(t) == t->canon_end && tty_lflag(t, ECHO))
        finish_erasing(t);
}

// Signals from input.

static void isig(int sig, tty *t) {
    pid *pg = tty_get_pgrp(t);
    if (pg) {
        kill_pgrp(pg, sig, 1);
        put_pid(pg);
    }
}

static __noinline void receive_break(tty *t) {
    if (tty_iflag(t, IGNBRK))
        return;
    if (tty_iflag(t, BRKINT)) {
        isig(SIGINT, t);
        n_tty_flush_buffer(t);
        tty_driver_flush_buffer(t);
        return;
    }
    if (tty_iflag(t, PARMRK)) {
        put_queue(t, 0xff);
        put_queue(t, 0);
    }
    put_queue(t, 0);
    wake_up_interruptible(&t->read_waitq);
}

static __noinline void receive_overrun(tty *t) {
    t->overrun_count++;
    unsigned long now = jiffies;
    if (time_before(t->overrun_stamp, now - 1000) || time_after(t->overrun_stamp, now)) {
        char name[64];
        printk(KERN_WARNING "%s: %d input overrun(s)\n", tty_name(t, name), t->overrun_count);
        t->overrun_stamp = now;
        t->overrun_count = 0;
    }
}

static __noinline void receive_parity_error(tty *t, u8 c) {
    if (tty_iflag(t, IGNPAR))
        return;
    if (tty_iflag(t, PARMRK)) {
        put_queue(t, 0xff);
        put_queue(t, 0);
        put_queue(t, c);
    } else if (tty_iflag(t, INPCK)) {
        put_queue(t, 0);
    } else {
        put_queue(t, c);
    }
    wake_up_interruptible(&t->read_waitq);
}

static void bell(tty *t) {
    if (tty_lflag(t, ECHO))
        process_output('\a', t);
}

// An ordinary byte: echoed, then queued (doubled for PARMRK's 0xff). A
// newline that went through the input modes echoes as itself.
static void receive_plain(tty *t, u8 c, bool modes_applied) {
    bool parmrk = c == 0xff && tty_iflag(t, PARMRK);
    if (tty_ring_count(t) >= (unsigned)(N_TTY_BUF_SIZE - parmrk - 1)) {
        bell(t);
        return;
    }
    if (tty_lflag(t, ECHO)) {
        finish_erasing(t);
        if (c == '\n' && modes_applied) {
            echo_char_raw('\n', t);
        } else {
            if (t->canon_end == tty_ring_head(t))
                echo_op(t, ECHO_OP_SET_CANON_COL);
            echo_char(c, t);
        }
        process_echoes(t);
    }
    if (parmrk)
        put_queue(t, c);
    put_queue_inline(t, c);
}

// Ends a canonical line with c.
static void end_line(tty *t, u8 c) {
    {
        irq_spin_guard g(&t->read_lock);
        t->line_ends[tty_ring_head(t) / 32] |= 1UL << (tty_ring_head(t) % 32);
        put_queue_locked(t, c);
        t->canon_end = tty_ring_head(t);
        t->lines_ready++;
    }
    if (t->async_list)
        kill_fasync(&t->async_list, SIGIO, POLL_IN);
    if (waitqueue_active(&t->read_waitq))
        wake_up_interruptible(&t->read_waitq);
}

// A newline in canonical mode: its echo and the line's end.
static void receive_newline(tty *t) {
    if (tty_ring_count(t) >= N_TTY_BUF_SIZE) {
        bell(t);
        return;
    }
    if (tty_lflag(t, ECHO) || tty_lflag(t, ECHONL)) {
        echo_char_raw('\n', t);
        process_echoes(t);
    }
    end_line(t, '\n');
}

static void receive_char(tty *t, u8 c) {
    if (t->raw_input) {
        put_queue(t, c);
        return;
    }
    if (tty_iflag(t, ISTRIP))
        c &= 0x7f;
    if (tty_iflag(t, IUCLC) && tty_lflag(t, IEXTEN))
        c = (u8)tolower(c);

    if (t->stopped && !t->flow_stopped && tty_iflag(t, IXON) && tty_iflag(t, IXANY) &&
        c != tty_cc(t, VSTART) && c != tty_cc(t, VSTOP) && c != tty_cc(t, VINTR) &&
        c != tty_cc(t, VQUIT) && c != tty_cc(t, VSUSP)) {
        start_tty(t);
        process_echoes(t);
    }

    if (t->port_closing) {
        if (tty_iflag(t, IXON)) {
            if (c == tty_cc(t, VSTART)) {
                start_tty(t);
                process_echoes(t);
            } else if (c == tty_cc(t, VSTOP)) {
                stop_tty(t);
            }
        }
        return;
    }

    // Bytes that need nothing special skip every comparison.
    if (!ring_test(t->special_chars, c) || t->quote_next) {
        t->quote_next = 0;
        receive_plain(t, c, false);
        return;
    }

    if (tty_iflag(t, IXON)) {
        if (c == tty_cc(t, VSTART)) {
            start_tty(t);
            process_echoes(t);
            return;
        }
        if (c == tty_cc(t, VSTOP)) {
            stop_tty(t);
            return;
        }
    }

    if (tty_lflag(t, ISIG)) {
        int sig = 0;
        if (c == tty_cc(t, VINTR))
            sig = SIGINT;
        else if (c == tty_cc(t, VQUIT))
            sig = SIGQUIT;
        else if (c == tty_cc(t, VSUSP))
            sig = SIGTSTP;
        if (sig) {
            // Flush, echo, then signal.
            if (!tty_lflag(t, NOFLSH)) {
                n_tty_flush_buffer(t);
                tty_driver_flush_buffer(t);
            }
            if (tty_iflag(t, IXON))
                start_tty(t);
            if (tty_lflag(t, ECHO)) {
                echo_char(c, t);
                process_echoes(t);
            }
            isig(sig, t);
            return;
        }
    }

    if (c == '\r') {
        if (tty_iflag(t, IGNCR))
            return;
        if (tty_iflag(t, ICRNL))
            c = '\n';
    } else if (c == '\n' && tty_iflag(t, INLCR)) {
        c = '\r';
    }

    if (t->canon_on) {
        if (c == tty_cc(t, VERASE) || c == tty_cc(t, VKILL) ||
            (c == tty_cc(t, VWERASE) && tty_lflag(t, IEXTEN))) {
            eraser(c, t);
            process_echoes(t);
            return;
        }
        if (c == tty_cc(t, VLNEXT) && tty_lflag(t, IEXTEN)) {
            t->quote_next = 1;
            if (tty_lflag(t, ECHO)) {
                finish_erasing(t);
                if (tty_lflag(t, ECHOCTL)) {
                    echo_char_raw('^', t);
                    echo_char_raw('\b', t);
                    process_echoes(t);
                }
            }
            return;
        }
        if (c == tty_cc(t, VREPRINT) && tty_lflag(t, ECHO) && tty_lflag(t, IEXTEN)) {
            finish_erasing(t);
            echo_char(c, t);
            echo_char_raw('\n', t);
            for (unsigned tail = t->canon_end; tail != tty_ring_head(t); tail = (tail + 1) & RING_MASK)
                echo_char(t->rbuf[tail], t);
            process_echoes(t);
            return;
        }
        if (c == '\n') {
            receive_newline(t);
            return;
        }
        if (c == tty_cc(t, VEOF)) {
            if (tty_ring_count(t) >= N_TTY_BUF_SIZE)
                return;
            if (t->canon_end != tty_ring_head(t))
                set_bit(TTYF_PUSH, &t->flags);
            end_line(t, DISABLED_CHAR);
            return;
        }
        if (c == tty_cc(t, VEOL) || (c == tty_cc(t, VEOL2) && tty_lflag(t, IEXTEN))) {
            bool parmrk = c == 0xff && tty_iflag(t, PARMRK);
            if (tty_ring_count(t) >= (unsigned)(N_TTY_BUF_SIZE - parmrk)) {
                bell(t);
                return;
            }
            if (tty_lflag(t, ECHO)) {
                if (t->canon_end == tty_ring_head(t))
                    echo_op(t, ECHO_OP_SET_CANON_COL);
                echo_char(c, t);
                process_echoes(t);
            }
            if (parmrk)
                put_queue(t, c);
            end_line(t, c);
            return;
        }
    }
    receive_plain(t, c, true);
}

// Copies n bytes, no more than the ring's room, in at its head.
static void ring_put_block(tty *t, const u8 *cp, int n) REQUIRES(t->read_lock) {
    int to_end = N_TTY_BUF_SIZE - (int)t->rhead;
    int first = n < to_end ? n : to_end;
    memcpy(t->rbuf + t->rhead, cp, (size_t)first);
    if (n > first)
        memcpy(t->rbuf, cp + first, (size_t)(n - first));
    t->rhead = (t->rhead + (unsigned)n) & RING_MASK;
    t->rcount += (unsigned)n;
}

// Whether ordinary bytes pass unchanged, unechoed and alone: no stripping
// or case folding, no output restart by any byte, no closing port, no
// literal-next pending, no echo.
static bool plain_runs(const tty *t) {
    if (t->raw_input || t->port_closing || t->quote_next || tty_lflag(t, ECHO))
        return false;
    if (tty_iflag(t, ISTRIP) || (tty_iflag(t, IUCLC) && tty_lflag(t, IEXTEN)))
        return false;
    return !(t->stopped && !t->flow_stopped && tty_iflag(t, IXON) && tty_iflag(t, IXANY));
}

// Queues the run of normal-flagged ordinary bytes at the start of cp under
// one hold of the ring lock, each as the byte-wise path would (dropped once
// 4095 are buffered); returns the length of the run.
static int receive_plain_run(tty *t, const u8 *cp, const u8 *fp, int count) {
    // The flags bound the run first, so that the byte scan tests only the
    // map (and 0xff when marked).
    int limit = count;
    if (fp) {
        // A word of normal flags at a time once aligned.
        int k = 0;
        while (k < limit && ((unsigned long)(fp + k) & 3) && fp[k] == TTY_NORMAL)
            k++;
        if (!((unsigned long)(fp + k) & 3))
            while (k + 4 <= limit && *(const u32 *)(fp + k) == 0)
                k += 4;
        while (k < limit && fp[k] == TTY_NORMAL)
            k++;
        limit = k;
    }
    const unsigned long *map = t->special_chars;
    int n = 0;
    if (tty_iflag(t, PARMRK)) {
        while (n < limit && !ring_test(map, cp[n]) && cp[n] != 0xff)
            n++;
    } else {
        while (n < limit && !ring_test(map, cp[n]))
            n++;
    }
    if (!n)
        return 0;
    irq_spin_guard g(&t->read_lock);
    int room = N_TTY_BUF_SIZE - 1 - (int)tty_ring_count(t);
    if (room > 0)
        ring_put_block(t, cp, n < room ? n : room);
    return n;
}

static __noinline void receive_unknown_flag(tty *t, u8 flag) {
    char name[64];
    printk(KERN_ERR "%s: unknown flag %d\n", tty_name(t, name), flag);
}

// Input through the modes, byte by byte but for runs of ordinary bytes.
__attribute__((noinline)) static void receive_cooked(tty *t, const u8 *cp, const u8 *fp,
                                                     int count) {
    u8 flag = TTY_NORMAL;
    for (int i = 0; i < count; i++) {
        if (plain_runs(t)) {
            i += receive_plain_run(t, cp + i, fp ? fp + i : nullptr, count - i);
            if (i == count)
                break;
        }
        if (fp)
            flag = fp[i];
        switch (flag) {
        case TTY_NORMAL:
            // A newline the settings make no other control character
            // skips the comparisons, when no state of the moment asks for
            // them.
            if (cp[i] == '\n' && t->nl_plain && !(t->quote_next | t->port_closing | t->stopped))
                receive_newline(t);
            else
                receive_char(t, cp[i]);
            break;
        case TTY_BREAK:
            receive_break(t);
            break;
        case TTY_PARITY:
        case TTY_FRAME:
            receive_parity_error(t, cp[i]);
            break;
        case TTY_OVERRUN:
            receive_overrun(t);
            break;
        default:
            receive_unknown_flag(t, flag);
            break;
        }
    }
    if (t->ops->flush_chars)
        t->ops->flush_chars(t);
}

static void n_tty_receive_buf(tty *t, const u8 *cp, const u8 *fp, int count) {
    if (!t->rbuf)
        return;
    if (t->raw_copy) {
        irq_spin_guard g(&t->read_lock);
        int room = N_TTY_BUF_SIZE - (int)tty_ring_count(t);
        ring_put_block(t, cp, count < room ? count : room);
    } else {
        receive_cooked(t, cp, fp, count);
    }
    n_tty_set_room(t);
    if (!t->canon_on && tty_ring_count(t) >= t->wake_threshold) {
        if (t->async_list)
            kill_fasync(&t->async_list, SIGIO, POLL_IN);
        if (waitqueue_active(&t->read_waitq))
            wake_up_interruptible(&t->read_waitq);
    }
    // In canonical mode the room stays 1 until a line ends: no throttle
    // for a line that is still being typed.
    if (t->ldisc_room < THROTTLE_BELOW)
        tty_throttle(t);
}

static void set_special(tty *t, u8 c) { t->special_chars[c / 32] |= 1UL << (c % 32); }

// Whether '\n' on input is more than the line's end: turned into '\r', or
// one of the characters the input compares with before the newline.
static bool newline_is_control(const tty *t) {
    const u8 nl = '\n';
    if (tty_iflag(t, INLCR))
        return true;
    if (tty_iflag(t, IXON) && (tty_cc(t, VSTART) == nl || tty_cc(t, VSTOP) == nl))
        return true;
    if (tty_lflag(t, ISIG) && (tty_cc(t, VINTR) == nl || tty_cc(t, VQUIT) == nl || tty_cc(t, VSUSP) == nl))
        return true;
    if (tty_cc(t, VERASE) == nl || tty_cc(t, VKILL) == nl)
        return true;
    return tty_lflag(t, IEXTEN) && (tty_cc(t, VWERASE) == nl || tty_cc(t, VLNEXT) == nl ||
                                    (tty_cc(t, VREPRINT) == nl && tty_lflag(t, ECHO)));
}

static void n_tty_set_termios(tty *t, ktermios *old) {
    bool canon_change = !old || ((old->c_lflag ^ t->termios->c_lflag) & ICANON);
    if (canon_change) {
        memset(t->line_ends, 0, sizeof(t->line_ends));
        t->canon_end = tty_ring_tail(t);
        t->lines_ready = 0;
        t->erase_shown = 0;
        if (!tty_lflag(t, ICANON) && tty_ring_count(t))
            wake_up_interruptible(&t->read_waitq);
    }
    t->canon_on = tty_lflag(t, ICANON);
    t->nl_plain = 0;
    if (test_bit(TTYF_HW_COOK_IN, &t->flags)) {
        t->raw_input = 1;
        t->raw_copy = 1;
        n_tty_set_room(t);
        return;
    }
    if (tty_iflag(t, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK) ||
        tty_lflag(t, ICANON | ISIG | ECHO)) {
        memset(t->special_chars, 0, sizeof(t->special_chars));
        if (tty_iflag(t, IGNCR | ICRNL))
            set_special(t, '\r');
        if (tty_iflag(t, INLCR))
            set_special(t, '\n');
        if (tty_lflag(t, ICANON)) {
            set_special(t, tty_cc(t, VERASE));
            set_special(t, tty_cc(t, VKILL));
            set_special(t, tty_cc(t, VEOF));
            set_special(t, '\n');
            set_special(t, tty_cc(t, VEOL));
            if (tty_lflag(t, IEXTEN)) {
                set_special(t, tty_cc(t, VWERASE));
                set_special(t, tty_cc(t, VLNEXT));
                set_special(t, tty_cc(t, VEOL2));
                if (tty_lflag(t, ECHO))
                    set_special(t, tty_cc(t, VREPRINT));
            }
        }
        if (tty_iflag(t, IXON)) {
            set_special(t, tty_cc(t, VSTART));
            set_special(t, tty_cc(t, VSTOP));
        }
        if (tty_lflag(t, ISIG)) {
            set_special(t, tty_cc(t, VINTR));
            set_special(t, tty_cc(t, VQUIT));
            set_special(t, tty_cc(t, VSUSP));
        }
        t->special_chars[0] &= ~1UL;
        t->raw_input = 0;
        t->raw_copy = 0;
        t->nl_plain = t->canon_on && !newline_is_control(t);
    } else {
        t->raw_input = 1;
        t->raw_copy = (tty_iflag(t, IGNBRK) || !tty_iflag(t, BRKINT | PARMRK)) &&
                      (tty_iflag(t, IGNPAR) || !tty_iflag(t, INPCK)) &&
                      (t->driver->flags & TTYDRV_REAL_RAW);
    }
    n_tty_set_room(t);
    wake_up_interruptible(&t->write_waitq);
    wake_up_interruptible(&t->read_waitq);
}

static void n_tty_close(tty *t) {
    n_tty_flush_buffer(t);
    kfree(t->rbuf);
    kfree(t->ebuf);
    t->rbuf = t->ebuf = nullptr;
}

static int n_tty_open(tty *t) {
    if (!t)
        return -EINVAL;
    bool new_rbuf = !t->rbuf;
    if (new_rbuf) {
        t->rbuf = (u8 *)kzalloc(N_TTY_BUF_SIZE, GFP_KERNEL);
        if (!t->rbuf)
            return -ENOMEM;
    }
    if (!t->ebuf) {
        t->ebuf = (u8 *)kzalloc(N_TTY_BUF_SIZE, GFP_KERNEL);
        if (!t->ebuf) {
            // No close follows a failed open: the ring made here goes.
            if (new_rbuf) {
                kfree(t->rbuf);
                t->rbuf = nullptr;
            }
            return -ENOMEM;
        }
    }
    reset_rings(t);
    t->out_col = 0;
    n_tty_set_termios(t, nullptr);
    t->wake_threshold = 1;
    t->port_closing = 0;
    return 0;
}

// Reads.

static bool input_available(tty *t, unsigned amount) {
    flip_wait_fed(t);
    if (t->canon_on)
        return t->lines_ready;
    return tty_ring_count(t) >= (amount ? amount : 1);
}

// Copies the bytes from the read index up to the ring's wrap, at most *nr,
// straight to the user; the bytes the copy could not store. The copy runs
// without the ring lock and may sleep on a fault: bytes at and after the
// read index stay put meanwhile, since only this reader takes them, but a
// flush may reset the ring. It then took those bytes too: the read counts
// none of them and leaves the ring as the reset left it.
static int copy_from_ring(tty *t, u8 **b, size_t *nr) {
    unsigned n, tail, resets;
    {
        irq_spin_guard g(&t->read_lock);
        tail = tty_ring_tail(t);
        resets = t->rresets;
        n = tty_ring_count(t);
        if (n > N_TTY_BUF_SIZE - tail)
            n = N_TTY_BUF_SIZE - tail;
        if (n > *nr)
            n = (unsigned)*nr;
    }
    if (!n)
        return 0;
    unsigned left = (unsigned)copy_to_user(*b, t->rbuf + tail, n);
    n -= left;
    {
        irq_spin_guard g(&t->read_lock);
        if (t->rresets != resets)
            return (int)left;
        t->rtail = (tail + n) & RING_MASK;
        t->rcount -= n;
    }
    *b += n;
    *nr -= n;
    return (int)left;
}

// Bytes a canonical read takes from the ring under one hold of its lock.
#define CANON_ROUND 128

// The offset of the first line end among the n ring positions from start
// (start + n within the ring), or -1.
static int line_end_within(const unsigned long *map, unsigned start, unsigned n) {
    unsigned end = start + n;
    for (unsigned pos = start; pos < end; pos = (pos | 31) + 1) {
        unsigned long w = map[pos / 32] >> (pos % 32);
        if (w) {
            unsigned at = pos + (unsigned)__ffs(w);
            return at < end ? (int)(at - start) : -1;
        }
    }
    return -1;
}

// One round of a canonical read: the bytes from the read index up to and
// including the first line end, at most *nr, up to the wrap of the ring
// and CANON_ROUND, are taken under the ring lock into a bounce buffer
// (the ring may refill their places once the lock is dropped), then
// copied out; an end-of-file marker is taken but not copied. *eol tells
// whether a line end was taken; -EFAULT when the copy failed.
static int canon_take(tty *t, u8 **b, size_t *nr, bool *eol) {
    u8 bounce[CANON_ROUND];
    unsigned copy;
    {
        irq_spin_guard g(&t->read_lock);
        unsigned tail = tty_ring_tail(t);
        unsigned n = tty_ring_count(t);
        if (n > N_TTY_BUF_SIZE - tail)
            n = N_TTY_BUF_SIZE - tail;
        if (n > *nr)
            n = (unsigned)*nr;
        if (n > CANON_ROUND)
            n = CANON_ROUND;
        int end = line_end_within(t->line_ends, tail, n);
        unsigned take = end < 0 ? n : (unsigned)end + 1;
        copy = take;
        if (end >= 0) {
            unsigned at = tail + (unsigned)end;
            t->line_ends[at / 32] &= ~(1UL << (at % 32));
            if (--t->lines_ready < 0)
                t->lines_ready = 0;
            if (t->rbuf[at] == DISABLED_CHAR)
                copy--;
            *eol = true;
        }
        memcpy(bounce, t->rbuf + tail, copy);
        t->rtail = (tail + take) & RING_MASK;
        t->rcount -= take;
    }
    // The whole buffer passed the range check of the read call.
    unsigned left = copy ? (unsigned)__copy_tofrom_user(*b, bounce, copy) : 0;
    *b += copy - left;
    *nr -= copy - left;
    return left ? -EFAULT : 0;
}

// The canonical rounds of one pass of a read: up to a line end, what is
// wanted or what is there. -EFAULT when a copy failed.
static inline int canon_read(tty *t, u8 **b, size_t *nr) {
    bool eol = false;
    while (*nr && tty_ring_count(t) && !eol)
        if (canon_take(t, b, nr, &eol))
            return -EFAULT;
    return 0;
}

bool tty_signal_ignored(int sig) {
    task_struct *me = current;
    return sigismember(&me->blocked_mask, sig) ||
           me->handlers->action[sig - 1].sa_handler == SIG_IGN;
}

// Reads through a file other than /dev/console, on the caller's
// controlling terminal, from outside the foreground group stop the group.
static int job_control(tty *t, file *f) {
    if (f->f_op->write == redirected_tty_write || current->group_sig->tty != t)
        return 0;
    pid *pg = t->pgrp;
    if (!pg) {
        printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
        return 0;
    }
    if (task_pgrp(current) == pg)
        return 0;
    if (tty_signal_ignored(SIGTTIN) || current_pgrp_is_orphaned())
        return -EIO;
    kill_pgrp(task_pgrp(current), SIGTTIN, 1);
    ti_flags_set(task_stack_info(current), _TIF_SIGPENDING);
    return -ERESTARTSYS;
}

enum { READ_WAIT_TAKE = 1, READ_WAIT_AGAIN = 2, READ_WAIT_STOP = 3 };

// A read that found nothing: queued (once) and in the sleep state, it
// looks again, then stops, fails or sleeps up to the time-out. TAKE when
// input came, AGAIN after a sleep, STOP to end the read, or an error.
static __noinline int read_wait(tty *t, file *f, wait_queue_t *wait, bool *queued,
                                long *timeout) {
    if (!*queued) {
        init_waitqueue_entry(wait, current);
        add_wait_queue(&t->read_waitq, wait);
        *queued = true;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    if (input_available(t, 0))
        return READ_WAIT_TAKE;
    if (test_bit(TTYF_PEER_CLOSED, &t->flags))
        return -EIO;
    if (tty_hung_up_p(f) || !*timeout)
        return READ_WAIT_STOP;
    if (f->f_flags & O_NONBLOCK)
        return -EAGAIN;
    if (signal_pending(current))
        return -ERESTARTSYS;
    n_tty_set_room(t);
    *timeout = schedule_timeout(*timeout);
    return READ_WAIT_AGAIN;
}

static ssize_t n_tty_read(tty *t, file *f, u8 *buf, size_t nr) {
    u8 *b;
    ssize_t retval;
again:
    b = buf;
    retval = 0;
    BUG_ON(!t->rbuf);
    int c = job_control(t, f);
    if (c < 0)
        return c;

    unsigned minimum = 0;
    long time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
    if (!t->canon_on) {
        time = 100 * (long)tty_cc(t, VTIME);
        minimum = tty_cc(t, VMIN);
        if (minimum) {
            if (time)
                t->wake_threshold = 1;
            else if (!waitqueue_active(&t->read_waitq) || t->wake_threshold > minimum)
                t->wake_threshold = (u16)minimum;
        } else {
            timeout = time;
            time = 0;
            t->wake_threshold = 1;
            minimum = 1;
        }
    }

    if (f->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&t->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&t->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    bool packet = t->packet;
    // The reader joins its queue only before its first sleep: until then
    // the wake-ups of its own pushes would only find it running. The
    // entry is filled then.
    wait_queue_t wait;
    bool queued = false;
    while (nr) {
        tty *peer = t->peer;
        if (packet && peer->ctrl_status) {
            if (b != buf)
                break;
            u8 cs;
            {
                irq_spin_guard g(&peer->ctrl_lock);
                cs = peer->ctrl_status;
                peer->ctrl_status = 0;
            }
            if (put_user(cs, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
            break;
        }
        unsigned got = (unsigned)(b - buf);
        if (minimum > got && minimum - got < t->wake_threshold)
            t->wake_threshold = (u16)(minimum - got);

        // The push runs while this task is still running. Only when nothing
        // came is the task queued, the sleep state set and the input looked
        // at again.
        if (!input_available(t, 0)) {
            int w = read_wait(t, f, &wait, &queued, &timeout);
            if (w == READ_WAIT_AGAIN)
                continue;
            if (w != READ_WAIT_TAKE) {
                retval = w == READ_WAIT_STOP ? 0 : w;
                break;
            }
        }
        __set_current_state(TASK_RUNNING);

        if (packet && b == buf) {
            if (put_user((u8)TIOCPKT_DATA, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
        }

        if (t->canon_on) {
            retval = canon_read(t, &b, &nr);
            if (retval)
                break;
        } else {
            int left = copy_from_ring(t, &b, &nr);
            if (!left && nr && tty_ring_count(t))
                left = copy_from_ring(t, &b, &nr);
            if (left) {
                retval = -EFAULT;
                break;
            }
        }

        // A look without the ring lock: the count is as stale once the
        // lock is dropped.
        if (readable(t) <= UNTHROTTLE_AT) {
            n_tty_set_room(t);
            check_unthrottle(t);
        }
        if ((unsigned)(b - buf) >= minimum)
            break;
        if (time)
            timeout = time;
    }
    __set_current_state(TASK_RUNNING);
    mutex_unlock(&t->atomic_read_lock);
    if (queued)
        remove_wait_queue(&t->read_waitq, &wait);
    if (!waitqueue_active(&t->read_waitq))
        t->wake_threshold = (u16)minimum;

    ssize_t size = b - buf;
    if (size) {
        retval = size;
        if (nr)
            clear_bit(TTYF_PUSH, &t->flags);
    } else if (test_and_clear_bit(TTYF_PUSH, &t->flags)) {
        goto again;
    }
    n_tty_set_room(t);
    return retval;
}

// Writes.

static ssize_t n_tty_write(tty *t, file *f, const u8 *buf, size_t nr) {
    const u8 *b = buf;
    ssize_t retval = 0;
    if (tty_lflag(t, TOSTOP) && f->f_op->write != redirected_tty_write) {
        retval = tty_check_change(t);
        if (retval)
            return retval;
    }
    process_echoes(t);
    // A first pass runs with the task running and not yet queued: the
    // wake-ups its own output causes have nobody to find. A pass that
    // cannot finish is done again queued and in the sleep state before
    // sleeping, so that a change meanwhile is not missed. The entry is
    // filled when first queued.
    wait_queue_t wait;
    bool queued = false;
    bool sleep_set = false;
    for (;;) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(f) || (t->peer && !t->peer->count)) {
            retval = -EIO;
            break;
        }
        if (tty_oflag(t, OPOST) && !test_bit(TTYF_HW_COOK_OUT, &t->flags)) {
            while (nr > 0) {
                bool full = false;
                ssize_t num = process_output_round(t, b, nr, &full);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto out;
                }
                b += num;
                nr -= (size_t)num;
                if (full)
                    break;
            }
            if (t->ops->flush_chars)
                t->ops->flush_chars(t);
        } else {
            while (nr > 0) {
                int c = t->ops->write(t, b, (int)nr);
                if (c < 0) {
                    retval = c;
                    goto out;
                }
                if (!c)
                    break;
                b += c;
                nr -= (size_t)c;
            }
        }
        if (!nr)
            break;
        if (f->f_flags & O_NONBLOCK) {
            retval = -EAGAIN;
            break;
        }
        if (!sleep_set) {
            if (!queued) {
                init_waitqueue_entry(&wait, current);
                add_wait_queue(&t->write_waitq, &wait);
                queued = true;
            }
            set_current_state(TASK_INTERRUPTIBLE);
            sleep_set = true;
            continue;
        }
        schedule();
        sleep_set = false;
    }
out:
    __set_current_state(TASK_RUNNING);
    if (queued)
        remove_wait_queue(&t->write_waitq, &wait);
    if (nr && t->async_list)
        set_bit(TTYF_WRITE_WAKEUP, &t->flags);
    return (b - buf) ? (b - buf) : retval;
}

static unsigned n_tty_poll(tty *t, file *f, poll_wait_table *wait) {
    unsigned mask = 0;
    poll_wait(f, &t->read_waitq, wait);
    poll_wait(f, &t->write_waitq, wait);
    if (input_available(t, tty_cc(t, VTIME) ? 0 : tty_cc(t, VMIN)))
        mask |= POLLIN | POLLRDNORM;
    if (t->packet && t->peer->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTYF_PEER_CLOSED, &t->flags) || tty_hung_up_p(f))
        mask |= POLLHUP;
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
        if (tty_cc(t, VMIN) && !tty_cc(t, VTIME))
            t->wake_threshold = tty_cc(t, VMIN);
        else
            t->wake_threshold = 1;
    }
    if (t->ops->write && !mutex_is_locked(&t->atomic_write_lock) &&
        tty_chars_in_buffer(t) < WAKEUP_CHARS && tty_write_room(t) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// The bytes of complete lines less their end-of-file markers.
static unsigned canon_readable(tty *t) {
    irq_spin_guard g(&t->read_lock);
    unsigned n = 0;
    for (unsigned tail = tty_ring_tail(t); tail != t->canon_end; tail = (tail + 1) & RING_MASK)
        if (!ring_test(t->line_ends, tail) || t->rbuf[tail] != DISABLED_CHAR)
            n++;
    return n;
}

static int n_tty_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case TIOCOUTQ:
        return put_user((int)tty_chars_in_buffer(t), (int *)arg);
    case FIONREAD: {
        int n = !t->canon_on ? (int)tty_ring_count(t) : t->lines_ready ? (int)canon_readable(t) : 0;
        return put_user(n, (int *)arg);
    }
    default:
        return n_tty_ioctl_helper(t, f, cmd, arg);
    }
}

ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
};
EXPORT_KSYM(tty_ldisc_N_TTY);
