// Terminal settings: the termios record and its line-speed encodings, the
// one path that changes settings (locked bits, the driver's hardware part,
// the discipline's notice, packet-mode flow notices), the wrappers of the
// optional driver operations, and the mode ioctls all disciplines share.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>

#include "tty_internal.h"

// Serves requests to read and change a terminal's termios record. The termio, termios and sgttyb
// setters edit a private copy, taken under termios_mutex, and pass it to termios_change, which
// installs it and calls the driver and the discipline with the previous record for comparison. The
// old character records and the soft-carrier call edit the live record in place under the same
// mutex. Copies to and from user space are made with the mutex released. n_tty_ioctl_helper
// handles flow control, flushing and packet mode and passes other commands on to tty_mode_ioctl.
const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_cc = { 3, 28, 127, 21, 4, 1, 0, 0, 0, 0, 23, 18, 26, 17, 19, 22, 21, 0, 0 },
    .c_line = N_TTY,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
EXPORT_KSYM(tty_std_termios);

// The index is the speed code kept in c_cflag, so the order is fixed: index 13 is 9600 and 15 is
// 38400. Moving an entry would change the meaning of stored settings.
static const u32 baud_table[] = {
    0,      50,     75,     110,    134,    150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,  57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
#define N_BAUD (sizeof(baud_table) / sizeof(baud_table[0]))

// A code past the table (32 to 255) names no speed: 0.
static u32 baud_of_code(u32 code, u32 field) {
    // BOTHER means that the speed is a plain number in the record's own speed field, not a table
    // entry.
    if (code == BOTHER)
        return field;
    return code < N_BAUD ? baud_table[code] : 0;
}

extern "C" speed_t tty_termios_baud_rate(const ktermios *t) {
    return baud_of_code(t->c_cflag & CBAUD, t->c_ospeed);
}
EXPORT_KSYM(tty_termios_baud_rate);

extern "C" speed_t tty_termios_input_baud_rate(const ktermios *t) {
    // One c_cflag holds both codes, the input code IBSHIFT bits above the output code.
    u32 code = (t->c_cflag >> IBSHIFT) & CBAUD;
    // A zero input code does not mean speed 0 here: input then runs at the output speed.
    if (code == B0)
        return tty_termios_baud_rate(t);
    return baud_of_code(code, t->c_ispeed);
}
EXPORT_KSYM(tty_termios_input_baud_rate);

extern "C" void tty_termios_encode_baud_rate(ktermios *t, speed_t ibaud, speed_t obaud) {
    // Output speed 0 forces input speed 0 as well, whatever the caller passed.
    if (obaud == 0)
        ibaud = 0;
    t->c_ispeed = ibaud;
    t->c_ospeed = obaud;
    // A table speed within 2 percent counts as a match. For 9500 the margin is 190, so 9310 to
    // 9690 is accepted and code 13 (9600) is set, while c_ospeed keeps 9500. Speeds below 50 get a
    // margin of 0.
    u32 iclose = ibaud / 50, oclose = obaud / 50;
    // A record that already used BOTHER must match exactly, so 9500 stays BOTHER instead of being
    // rounded to the 9600 code. This and the two reads below need the old c_cflag, before its
    // codes are cleared.
    if ((t->c_cflag & CBAUD) == BOTHER)
        oclose = 0;
    if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;
    bool ibinput = (t->c_cflag >> IBSHIFT) & CBAUD;
    // Both codes are replaced: an old input code would stay beside the new.
    t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    int ifound = -1, ofound = -1;
    for (unsigned i = 0; i < N_BAUD; i++) {
        // Neighbouring nonzero table speeds are more than 8 percent apart, so the window catches
        // at most one of them and the OR never mixes two codes.
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            t->c_cflag |= i;
            ofound = (int)i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            // Equal speeds: no input code unless one was asked for.
            ifound = (int)i;
            // The output test comes first in each pass, so ofound is already known here. 9600 both
            // ways stores only output code 13; input 1200 with output 9600 stores input code 9 as
            // well.
            if (ofound != (int)i || ibinput)
                t->c_cflag |= i << IBSHIFT;
        }
    }
    // No table speed was near enough: the code says BOTHER and the number in c_ospeed carries the
    // speed.
    if (ofound == -1)
        t->c_cflag |= BOTHER;
    // With equal speeds and no earlier input code, the input code stays 0, which already reads
    // back as the output speed.
    if (ifound == -1 && (ibaud != obaud || ibinput))
        t->c_cflag |= BOTHER << IBSHIFT;
}
EXPORT_KSYM(tty_termios_encode_baud_rate);

// Takes no lock itself. A driver calling it from its set_termios operation already runs under
// termios_mutex, which termios_change and soft_carrier_set hold.
extern "C" void tty_encode_baud_rate(tty *t, u32 ibaud, u32 obaud) {
    tty_termios_encode_baud_rate(t->termios, ibaud, obaud);
}
EXPORT_KSYM(tty_encode_baud_rate);

// Keeps only HUPCL, CREAD and CLOCAL from the new record; the other c_cflag bits and both speeds
// come from the old one. termios_change uses it for drivers without set_termios, so that the
// record does not claim a line change nobody carried out.
extern "C" void tty_termios_copy_hw(ktermios *n, const ktermios *old) {
    n->c_cflag &= HUPCL | CREAD | CLOCAL;
    n->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    n->c_ispeed = old->c_ispeed;
    n->c_ospeed = old->c_ospeed;
}
EXPORT_KSYM(tty_termios_copy_hw);

// Ignores the same three bits that tty_termios_copy_hw lets through, so a change of CLOCAL alone
// returns 0.
extern "C" int tty_termios_hw_change(const ktermios *a, const ktermios *b) {
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}
EXPORT_KSYM(tty_termios_hw_change);

extern "C" u32 tty_get_baud_rate(tty *t) {
    u32 baud = tty_termios_baud_rate(t->termios);
    // alt_baud stands in for 38400 only; at another speed, or when it is 0, the record's speed is
    // returned. The warning is printed once per terminal, as alt_warned is kept in it.
    if (baud == 38400 && t->alt_baud) {
        if (!t->alt_warned) {
            printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
            t->alt_warned = 1;
        }
        baud = (u32)t->alt_baud;
    }
    return baud;
}
EXPORT_KSYM(tty_get_baud_rate);

// The optional driver operations.

extern "C" int tty_chars_in_buffer(tty *t) {
    // A driver without this operation counts as drained, so tty_wait_until_sent does not sleep for
    // it.
    return t->ops->chars_in_buffer ? t->ops->chars_in_buffer(t) : 0;
}
EXPORT_KSYM(tty_chars_in_buffer);

extern "C" int tty_write_room(tty *t) { return t->ops->write_room ? t->ops->write_room(t) : 2048; }
EXPORT_KSYM(tty_write_room);

extern "C" void tty_driver_flush_buffer(tty *t) {
    if (t->ops->flush_buffer)
        t->ops->flush_buffer(t);
}
EXPORT_KSYM(tty_driver_flush_buffer);

extern "C" void tty_throttle(tty *t) {
    mutex_guard g(&t->termios_mutex);
    // The bit lets only the first of several throttle calls reach the driver. Changing it and
    // calling the driver under one mutex keeps the driver's throttle and unthrottle calls in the
    // order of the bit.
    if (!test_and_set_bit(TTYF_THROTTLED, &t->flags) && t->ops->throttle)
        t->ops->throttle(t);
}
EXPORT_KSYM(tty_throttle);

extern "C" void tty_unthrottle(tty *t) {
    mutex_guard g(&t->termios_mutex);
    if (test_and_clear_bit(TTYF_THROTTLED, &t->flags) && t->ops->unthrottle)
        t->ops->unthrottle(t);
}
EXPORT_KSYM(tty_unthrottle);

extern "C" void tty_wait_until_sent(tty *t, long timeout) {
    // A timeout of 0 means no limit, not an immediate return.
    long left = timeout ? timeout : MAX_SCHEDULE_TIMEOUT;
    DEFINE_WAIT(w);
    bool interrupted = false;
    for (;;) {
        // Queued before the buffer is tested: a wake-up that comes between the test and the sleep
        // then ends the sleep instead of being lost.
        prepare_to_wait(&t->write_waitq, &w, TASK_INTERRUPTIBLE);
        if (!tty_chars_in_buffer(t) || !left)
            break;
        if (signal_pending(current)) {
            interrupted = true;
            break;
        }
        // When the time runs out this returns 0, and the next pass leaves the loop through the
        // test of left.
        left = schedule_timeout(left);
    }
    finish_wait(&t->write_waitq, &w);
    // Skipped after a signal. The driver gets the caller's original timeout, including 0, not what
    // is left of it. Nothing is returned, so a caller that cares about signals must test for them
    // itself.
    if (!interrupted && t->ops->wait_until_sent)
        t->ops->wait_until_sent(t, (int)timeout);
}
EXPORT_KSYM(tty_wait_until_sent);

// Changing settings.

static void termios_keep_locked(ktermios *t, const ktermios *old, const ktermios *locked) {
    // Without a lock record nothing is restored and the new settings stand as they are.
    if (!locked) {
        printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
        return;
    }
    // Bits set in locked come from old, the others from the new record. With ECHO locked and on, a
    // request to turn it off leaves it on while the other c_lflag bits change.
    t->c_iflag = (t->c_iflag & ~locked->c_iflag) | (old->c_iflag & locked->c_iflag);
    t->c_oflag = (t->c_oflag & ~locked->c_oflag) | (old->c_oflag & locked->c_oflag);
    t->c_cflag = (t->c_cflag & ~locked->c_cflag) | (old->c_cflag & locked->c_cflag);
    t->c_lflag = (t->c_lflag & ~locked->c_lflag) | (old->c_lflag & locked->c_lflag);
    // The discipline number and the control characters are locked whole: a nonzero byte in locked
    // keeps the entire old byte.
    if (locked->c_line)
        t->c_line = old->c_line;
    for (int i = 0; i < NCCS; i++)
        if (locked->c_cc[i])
            t->c_cc[i] = old->c_cc[i];
}

// True only when output flow control is on with exactly the characters 0x13 and 0x11. Another stop
// or start character makes it false even with IXON set.
static bool xon_xoff(const ktermios *t) {
    return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
}

// Tells the discipline, never while the feeder runs: the feeder backs off
// while TTYF_LDISC_CHANGING is set.
static void termios_tell_ldisc(tty *t, ktermios *old) {
    // There is no reference while the discipline is disabled, for example during a switch; the
    // notice is then dropped, not delayed.
    ldisc_instance *ld = tty_ldisc_ref(t);
    if (!ld)
        return;
    if (ld->ops->set_termios) {
        irq_spin_guard g(&t->buf.lock);
        // The lock is released for the sleep, so the flag is tested again under it: another flush
        // may have begun meanwhile.
        while (test_bit(TTYF_FLUSHING, &t->flags)) {
            g.unlock();
            wait_event(t->read_waitq, !test_bit(TTYF_FLUSHING, &t->flags));
            g.relock();
        }
        // If the flag is already set, as ldisc_switch does, the notice is skipped. Only the call
        // that set the flag here clears it, so a switch in progress keeps its own mark.
        if (!test_and_set_bit(TTYF_LDISC_CHANGING, &t->flags)) {
            g.unlock();
            ld->ops->set_termios(t, old);
            g.relock();
            clear_bit(TTYF_LDISC_CHANGING, &t->flags);
        }
    }
    tty_ldisc_deref(ld);
}

// Holds termios_mutex to the end, so changes run one at a time and a caller must not hold it
// already. The order matters: locked bits are restored first, then the driver may adjust the
// record, and the discipline sees the result last.
extern "C" void termios_change(tty *t, ktermios *n) {
    mutex_guard g(&t->termios_mutex);
    ktermios old = *t->termios;
    *t->termios = *n;
    termios_keep_locked(t->termios, &old, t->termios_locked);

    tty *peer = t->peer;
    if (peer && peer->packet) {
        // Compared after the locked bits are back, so a change that the lock undid sends no
        // notice.
        bool was = xon_xoff(&old), now = xon_xoff(t->termios);
        if (was != now) {
            {
                irq_spin_guard cg(&t->ctrl_lock);
                // Both bits are cleared before one is set, so an unread older notice is replaced
                // and the reader never finds the two together.
                t->ctrl_status &= (u8)~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
                t->ctrl_status |= now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            }
            wake_up_interruptible(&peer->read_waitq);
        }
    }
    if (t->ops->set_termios)
        t->ops->set_termios(t, &old);
    else
        tty_termios_copy_hw(t->termios, &old);
    termios_tell_ldisc(t, &old);
}

extern "C" void tty_reset_termios(tty *t) {
    mutex_guard g(&t->termios_mutex);
    *t->termios = t->driver->init_termios;
    // Fills the numeric speeds from the codes, so a driver whose initial record sets just B9600 in
    // c_cflag gets 9600 in both fields.
    t->termios->c_ispeed = tty_termios_input_baud_rate(t->termios);
    t->termios->c_ospeed = tty_termios_baud_rate(t->termios);
}

extern "C" int termios_set_from_user(tty *t, const void *arg, int opt) {
    int err = tty_check_change(t);
    if (err)
        return err;
    ktermios tmp;
    {
        // The copy serves as the base for a termio request, which supplies only part of the
        // record. The mutex is released again because the steps below may sleep, and
        // termios_change takes it itself.
        mutex_guard g(&t->termios_mutex);
        tmp = *t->termios;
    }
    if (opt & TERMIOS_TERMIO) {
        termio old;
        if (copy_from_user(&old, arg, sizeof(old)))
            return -EFAULT;
        // A termio carries 16-bit flags, so the upper halves stay as they were: 0x00010500 with an
        // incoming 0x0002 becomes 0x00010002.
        tmp.c_iflag = (tmp.c_iflag & 0xffff0000) | old.c_iflag;
        tmp.c_oflag = (tmp.c_oflag & 0xffff0000) | old.c_oflag;
        tmp.c_cflag = (tmp.c_cflag & 0xffff0000) | old.c_cflag;
        tmp.c_lflag = (tmp.c_lflag & 0xffff0000) | old.c_lflag;
        tmp.c_line = old.c_line;
        // Only as many characters as a termio holds are replaced; the later slots keep their
        // current values.
        memcpy(tmp.c_cc, old.c_cc, sizeof(old.c_cc));
    } else if (copy_from_user(&tmp, arg, sizeof(tmp))) {
        return -EFAULT;
    }
    // Old-style codes get usable speeds.
    tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    // The codes win over the numbers passed in: with B9600 in c_cflag, c_ospeed becomes 9600
    // whatever it held. Only BOTHER lets the caller's number through.
    tmp.c_ospeed = tty_termios_baud_rate(&tmp);

    if (opt & TERMIOS_FLUSH) {
        ldisc_instance *ld = tty_ldisc_ref(t);
        if (ld) {
            if (ld->ops->flush_buffer)
                ld->ops->flush_buffer(t);
            tty_ldisc_deref(ld);
        }
    }
    // Output already queued leaves under the old settings before the new ones apply. The wait does
    // not report a signal, so it is tested here, and -EINTR means that the settings were not
    // changed, though a requested flush has been done.
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(t, 0);
        if (signal_pending(current))
            return -EINTR;
    }
    termios_change(t, &tmp);
    return 0;
}

extern "C" int tty_send_flow_char(tty *t, u8 ch) {
    if (t->ops->send_xchar) {
        t->ops->send_xchar(t, (char)ch);
        return 0;
    }
    // Read before start_tty can change it; the terminal is stopped again afterwards only if it was
    // stopped on entry.
    bool was_stopped = t->stopped;
    if (tty_write_begin(t, 0))
        return -ERESTARTSYS;
    // A stopped terminal is restarted just long enough to write this one character, since flow
    // control for the other end must pass even while our own output is held.
    if (was_stopped)
        start_tty(t);
    t->ops->write(t, &ch, 1);
    if (was_stopped)
        stop_tty(t);
    tty_write_end(t);
    return 0;
}

extern "C" int tty_perform_flush(tty *t, unsigned long how) {
    int err = tty_check_change(t);
    if (err)
        return err;
    // how is unsigned, so this one comparison also rejects negative arguments.
    if (how > TCIOFLUSH)
        return -EINVAL;
    // Waits until the discipline is usable, so ld is not null here and a flush during a switch is
    // delayed, not lost.
    ldisc_instance *ld = tty_ldisc_ref_wait(t);
    // TCIOFLUSH passes this test and the next one, so it clears both directions.
    if (how != TCOFLUSH && ld->ops->flush_buffer)
        ld->ops->flush_buffer(t);
    if (how != TCIFLUSH)
        tty_driver_flush_buffer(t);
    tty_ldisc_deref(ld);
    return 0;
}
EXPORT_KSYM(tty_perform_flush);

// The old records.

static int sgttyb_flags(const ktermios *tp) {
    int flags = 0;
    // Character-at-a-time input is reported as 0x02 while signal characters still work and as 0x20
    // when they do not. With ISIG and ECHO on and ICANON off the result is 0x0a, plus 0x10 if
    // newline output mapping is on.
    if (!(tp->c_lflag & ICANON))
        flags |= tp->c_lflag & ISIG ? 0x02 : 0x20;
    if (tp->c_lflag & ECHO)
        flags |= 0x08;
    if ((tp->c_oflag & OPOST) && (tp->c_oflag & ONLCR))
        flags |= 0x10;
    return flags;
}

static void sgttyb_apply_flags(ktermios *tp, int flags) {
    // Starts from a fixed base instead of the current flags, so input, output and local bits that
    // the old record cannot express are dropped.
    tp->c_iflag = ICRNL | IXON;
    tp->c_oflag = 0;
    tp->c_lflag = ISIG | ICANON;
    if (flags & 0x02) {
        tp->c_iflag = 0;
        tp->c_lflag &= ~ICANON;
    }
    if (flags & 0x08)
        tp->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & 0x10)
        tp->c_oflag |= OPOST | ONLCR;
    // Comes after the 0x02 case and overrides it: with 0x22 signals are off too, and reading the
    // flags back gives 0x20 alone.
    if (flags & 0x20) {
        tp->c_iflag = 0;
        tp->c_lflag &= ~(ISIG | ICANON);
    }
    if (!(tp->c_lflag & ICANON)) {
        // Without line mode a read is satisfied by one character, with no timer.
        tp->c_cc[VMIN] = 1;
        tp->c_cc[VTIME] = 0;
    }
}

static int sgttyb_get(tty *t, sgttyb *arg) {
    sgttyb s;
    {
        mutex_guard g(&t->termios_mutex);
        s.sg_ispeed = (u8)t->termios->c_ispeed;
        s.sg_ospeed = (u8)t->termios->c_ospeed;
        s.sg_erase = t->termios->c_cc[VERASE];
        s.sg_kill = t->termios->c_cc[VKILL];
        s.sg_flags = (u16)sgttyb_flags(t->termios);
    }
    return copy_to_user(arg, &s, sizeof(s)) ? -EFAULT : 0;
}

static int sgttyb_set(tty *t, const sgttyb *arg) {
    int err = tty_check_change(t);
    if (err)
        return err;
    sgttyb s;
    if (copy_from_user(&s, arg, sizeof(s)))
        return -EFAULT;
    ktermios tmp;
    {
        mutex_guard g(&t->termios_mutex);
        tmp = *t->termios;
        tmp.c_cc[VERASE] = s.sg_erase;
        tmp.c_cc[VKILL] = s.sg_kill;
        sgttyb_apply_flags(&tmp, s.sg_flags);
        // The speeds in the caller's record are not used; the current ones are encoded again.
        tty_termios_encode_baud_rate(&tmp, tmp.c_ispeed, tmp.c_ospeed);
    }
    // Called after the guarded block has ended, because termios_change takes the same mutex.
    termios_change(t, &tmp);
    return 0;
}

// The old character records, six control characters each: byte i is read
// from slot get[i] and written to slot set[i]. The delayed suspend has no
// slot of its own: it reads as the suspend character and is written to
// VEOL2, where the flush character, written after it, wins.
struct old_chars_slots {
    u8 get[6], set[6];
};
// Both records travel through one six-byte array, so their size must be exactly that.
static_assert(sizeof(tchars) == 6 && sizeof(ltchars) == 6);
static constexpr old_chars_slots tchars_slots = {
    { VINTR, VQUIT, VSTART, VSTOP, VEOF, VEOL2 },
    { VINTR, VQUIT, VSTART, VSTOP, VEOF, VEOL2 },
};
static constexpr old_chars_slots ltchars_slots = {
    { VSUSP, VSUSP, VREPRINT, VEOL2, VWERASE, VLNEXT },
    { VSUSP, VEOL2, VREPRINT, VEOL2, VWERASE, VLNEXT },
};

static int old_chars_get(tty *t, void *arg, const old_chars_slots *slots) {
    u8 c[6];
    {
        mutex_guard g(&t->termios_mutex);
        for (int i = 0; i < 6; i++)
            c[i] = t->termios->c_cc[slots->get[i]];
    }
    return copy_to_user(arg, c, sizeof(c)) ? -EFAULT : 0;
}

static int old_chars_set(tty *t, const void *arg, const old_chars_slots *slots) {
    u8 c[6];
    if (copy_from_user(c, arg, sizeof(c)))
        return -EFAULT;
    mutex_guard g(&t->termios_mutex);
    // The loop must run upward: with ltchars_slots, bytes 1 and 3 both go to VEOL2, and the later
    // write is the one that stays.
    for (int i = 0; i < 6; i++)
        t->termios->c_cc[slots->set[i]] = c[i];
    return 0;
}

static int soft_carrier_set(tty *t, const int *arg) {
    int v;
    if (get_user(v, arg))
        return -EFAULT;
    mutex_guard g(&t->termios_mutex);
    ktermios old = *t->termios;
    u32 want = v ? CLOCAL : 0;
    t->termios->c_cflag = (t->termios->c_cflag & ~CLOCAL) | want;
    if (t->ops->set_termios)
        t->ops->set_termios(t, &old);
    // Read again after the driver's call: a driver that put CLOCAL back to its old state makes the
    // request fail with -EINVAL.
    return (t->termios->c_cflag & CLOCAL) != want ? -EINVAL : 0;
}

extern "C" int tty_mode_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
    // A call on a pty master works on the settings of its peer, for reading as well as for
    // changing.
    tty *real = tty_is_pty_master(t) ? t->peer : t;
    void *p = (void *)arg;
    switch (cmd) {
    case TIOCGETP:
        return sgttyb_get(real, (sgttyb *)p);
    case TIOCSETP:
    case TIOCSETN:
        return sgttyb_set(real, (const sgttyb *)p);
    case TIOCGETC:
        return old_chars_get(real, p, &tchars_slots);
    case TIOCSETC:
        return old_chars_set(real, p, &tchars_slots);
    case TIOCGLTC:
        return old_chars_get(real, p, &ltchars_slots);
    case TIOCSLTC:
        return old_chars_set(real, p, &ltchars_slots);
    case TCGETS: {
        ktermios tmp;
        {
            mutex_guard g(&real->termios_mutex);
            tmp = *real->termios;
        }
        return copy_to_user(p, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case TCSETSF:
        // A non-blocking file still flushes the input but does not wait for output to drain.
        // TCSETSW below waits regardless of this flag.
        if (f->f_flags & O_NONBLOCK)
            return termios_set_from_user(real, p, TERMIOS_FLUSH | TERMIOS_OLD);
        return termios_set_from_user(real, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return termios_set_from_user(real, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return termios_set_from_user(real, p, TERMIOS_OLD);
    case TCGETA: {
        termio tmp = {};
        {
            mutex_guard g(&real->termios_mutex);
            const ktermios *tp = real->termios;
            // Only the low 16 bits fit in a termio. termios_set_from_user keeps the upper halves
            // when such a record is written back.
            tmp.c_iflag = (u16)tp->c_iflag;
            tmp.c_oflag = (u16)tp->c_oflag;
            tmp.c_cflag = (u16)tp->c_cflag;
            tmp.c_lflag = (u16)tp->c_lflag;
            tmp.c_line = tp->c_line;
            memcpy(tmp.c_cc, tp->c_cc, sizeof(tmp.c_cc));
        }
        return copy_to_user(p, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case TCSETAF:
        return termios_set_from_user(real, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return termios_set_from_user(real, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return termios_set_from_user(real, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS: {
        ktermios tmp;
        {
            mutex_guard g(&real->termios_mutex);
            tmp = *real->termios_locked;
        }
        return copy_to_user(p, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case TIOCSLCKTRMIOS: {
        if (!capable(PRIV_ADMIN))
            return -EPERM;
        ktermios tmp;
        if (copy_from_user(&tmp, p, sizeof(tmp)))
            return -EFAULT;
        // The new locks act from the next termios_change on; the current settings are not touched.
        mutex_guard g(&real->termios_mutex);
        *real->termios_locked = tmp;
        return 0;
    }
    case TIOCGSOFTCAR: {
        int v;
        {
            mutex_guard g(&real->termios_mutex);
            v = (real->termios->c_cflag & CLOCAL) ? 1 : 0;
        }
        return put_user(v, (int *)p);
    }
    case TIOCSSOFTCAR:
        return soft_carrier_set(real, (const int *)p);
    default:
        return -ENOIOCTLCMD;
    }
}
EXPORT_KSYM(tty_mode_ioctl);

extern "C" int n_tty_ioctl_helper(tty *t, file *f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case TCXONC: {
        int err = tty_check_change(t);
        if (err)
            return err;
        switch (arg) {
        case TCOOFF:
            // flow_stopped marks a stop made by TCOOFF. A second TCOOFF does nothing, and TCOON
            // does not release a terminal that was stopped in another way.
            if (!t->flow_stopped) {
                t->flow_stopped = 1;
                stop_tty(t);
            }
            return 0;
        case TCOON:
            if (t->flow_stopped) {
                t->flow_stopped = 0;
                start_tty(t);
            }
            return 0;
        // Asks the other end to pause by sending it the stop character. If that character is
        // disabled nothing is sent, and the call still succeeds.
        case TCIOFF:
            if (tty_cc(t, VSTOP) != DISABLED_CHAR)
                return tty_send_flow_char(t, tty_cc(t, VSTOP));
            return 0;
        case TCION:
            if (tty_cc(t, VSTART) != DISABLED_CHAR)
                return tty_send_flow_char(t, tty_cc(t, VSTART));
            return 0;
        default:
            return -EINVAL;
        }
    }
    case TCFLSH:
        return tty_perform_flush(t, arg);
    case TIOCPKT: {
        if (!tty_is_pty_master(t))
            return -ENOTTY;
        int mode;
        if (get_user(mode, (int *)arg))
            return -EFAULT;
        irq_spin_guard g(&t->ctrl_lock);
        if (mode) {
            // Only the step from off to on clears the peer's status, which discards notices from
            // before packet mode. Enabling it again keeps those not yet read.
            if (!t->packet) {
                t->packet = 1;
                t->peer->ctrl_status = 0;
            }
        } else {
            t->packet = 0;
        }
        return 0;
    }
    default:
        return tty_mode_ioctl(t, f, cmd, arg);
    }
}
EXPORT_KSYM(n_tty_ioctl_helper);
