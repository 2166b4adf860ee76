// Tty ports behind a loop-back driver whose lines open and close through
// the port helpers: waiting for carrier, non-blocking opens, the drain
// and pause of the last close, hang-up of waiting openers, the transmit
// page.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "tty_fixture.h"

// Shared by all cases: the driver callbacks pick a port by terminal index, while the cases inspect
// ports and counters directly. State outlives a case, so each one starts with ports_reset(). The
// two entries match setup(2, ...); a third line would index past the array.
static tty_port ports[2];
// Read in the opener's thread while the case changes it. Setting it wakes nobody: a sleeping
// opener also needs a wake-up on open_wait.
static volatile int carrier;
static int dtr_raised, dtr_lowered, shutdowns, buffered;

static int xt_carrier_up(tty_port *p) { return carrier; }
// Counts calls, not changes of level, so raising twice counts two.
static void xt_set_dtr_rts(tty_port *p, int on) { (on ? dtr_raised : dtr_lowered)++; }
static void xt_shutdown(tty_port *p) { shutdowns++; }
static const tty_port_ops xt_port_ops = {
    .carrier_up = xt_carrier_up,
    .set_dtr_rts = xt_set_dtr_rts,
    .shutdown = xt_shutdown,
};

// Counts the opener and ties port and terminal together before waiting, so a waiting opener
// already has its port in place.
static int xt_open(tty *t, file *f) {
    tty_port *port = &ports[t->index];
    t->port = port;
    {
        // The guard's scope ends before tty_port_block_til_ready(), which may sleep; a spin lock
        // must not be held across that.
        irq_spin_guard g(&port->lock);
        port->count++;
    }
    set_bit(PORTF_INITIALIZED, &port->flags);
    tty_port_tty_set(port, t);
    return tty_port_block_til_ready(port, t, f);
}

static void xt_close(tty *t, file *f) { tty_port_close(&ports[t->index], t, f); }
static int xt_chars(tty *t) { return buffered; }

static tty_driver_ops port_loop_ops;

// Run this before the driver is set up and with no line open, since it reinitialises both ports.
// The copy of loop_ops must precede the overrides or it would erase them.
static void ports_reset() {
    for (auto &p : ports) {
        tty_port_init(&p);
        p.ops = &xt_port_ops;
    }
    carrier = 0;
    dtr_raised = dtr_lowered = shutdowns = buffered = 0;
    port_loop_ops = loop_ops;
    port_loop_ops.open = xt_open;
    port_loop_ops.close = xt_close;
    port_loop_ops.chars_in_buffer = xt_chars;
}

// With CLOCAL set an open ignores carrier. It is cleared in the driver's initial settings, before
// the first open, so that the opener really waits.
static void clocal_off(ktermios &s) { s.c_cflag &= ~CLOCAL; }

// A blocking open waits for carrier and then counts once; a non-blocking
// one returns at once with DTR and RTS raised.
static void tty_port_open_waits_for_carrier(xtest *t) {
    run_in_thread([&] {
        ports_reset();
        loop_driver l;
        XT_ASSERT(t, l.setup(2, &port_loop_ops) == 0);
        clocal_off(l.d->init_termios);
        static int fd;
        fd = -1;
        auto opener = [&] { fd = l.open(0, O_RDWR | O_NOCTTY); };
        bg_thread bg;
        XT_ASSERT(t, bg.start(opener));
        // The counts below are settled only once the opener sleeps.
        XT_EXPECT(t, bg.wait_blocked());
        XT_EXPECT_EQ(t, ports[0].blocked_open, 1);
        // xt_open() added one, but a blocked opener gives its count back while it waits and
        // regains it when carrier comes.
        XT_EXPECT_EQ(t, ports[0].count, 0);
        XT_EXPECT(t, dtr_raised > 0);
        // Carrier goes up before the wake-up: an opener woken with carrier still down would sleep
        // again and join() would hang.
        carrier = 1;
        wake_up_interruptible(&ports[0].open_wait);
        bg.join();
        XT_EXPECT(t, fd >= 0);
        XT_EXPECT_EQ(t, ports[0].count, 1);
        XT_EXPECT_EQ(t, ports[0].blocked_open, 0);
        XT_EXPECT(t, test_bit(PORTF_ACTIVE, &ports[0].flags));
        sys_close((unsigned)fd);
        XT_EXPECT_EQ(t, ports[0].count, 0);
        XT_EXPECT(t, !test_bit(PORTF_ACTIVE, &ports[0].flags));
        XT_EXPECT_EQ(t, shutdowns, 1);
        XT_EXPECT(t, dtr_lowered > 0); // HUPCL

        // Carrier is down again, so success here shows that the open did not wait for it. The
        // counter is cleared because the first open raised the lines too.
        carrier = 0;
        dtr_raised = 0;
        int nb = l.open(1, O_RDWR | O_NOCTTY | O_NONBLOCK);
        XT_EXPECT(t, nb >= 0);
        XT_EXPECT_EQ(t, dtr_raised, 1);
        XT_EXPECT_EQ(t, ports[1].count, 1);
        sys_close((unsigned)nb);
    });
}

// A hang-up while an opener waits: it gives up with -EAGAIN when the port
// asks for the notice.
static void tty_port_hangup_wakes_openers(xtest *t) {
    run_in_thread([&] {
        ports_reset();
        loop_driver l;
        XT_ASSERT(t, l.setup(2, &port_loop_ops) == 0);
        clocal_off(l.d->init_termios);
        // Set after ports_reset(), which reinitialises the port, and before the opener starts.
        set_bit(PORTF_HUP_NOTIFY, &ports[0].flags);
        static int fd;
        auto opener = [&] { fd = l.open(0, O_RDWR | O_NOCTTY); };
        bg_thread bg;
        XT_ASSERT(t, bg.start(opener));
        XT_EXPECT(t, bg.wait_blocked());
        tty_port_hangup(&ports[0]);
        bg.join();
        XT_EXPECT_EQ(t, fd, -EAGAIN);
        XT_EXPECT_EQ(t, ports[0].count, 0);
        XT_EXPECT_EQ(t, shutdowns, 1);
    });
}

// The last close: waits for output to drain up to drain_timeout (65535:
// not at all), then pauses drain_pause character times.
static void tty_port_close_timing(xtest *t) {
    // Row two has no pause and times the drain alone; the last two skip the drain and time the
    // pause. At 115200, 10000 * 1 / 115200 is 0 in integers, so the minimum of 100 applies.
    static const struct {
        unsigned drain_timeout, drain_pause;
        tcflag_t speed;
        unsigned min_ms, max_ms;
    } cases[] = {
        { PORT_DRAIN_FOREVER, 0, B9600, 0, 40 },
        { 100, 0, B9600, 90, 250 },
        { PORT_DRAIN_FOREVER, 100, B9600, 95, 250 },  // max(10000 * 100 / 9600, 100) = 104
        { PORT_DRAIN_FOREVER, 1, B115200, 95, 250 },  // the 100-jiffy minimum
    };
    run_in_thread([&] {
        for (const auto &c : cases) {
            ports_reset();
            loop_driver l;
            XT_ASSERT(t, l.setup(2, &port_loop_ops) == 0);
            // The speed is a multi-bit code, so the old one is masked out first; ORing alone would
            // blend two codes.
            l.d->init_termios.c_cflag = (l.d->init_termios.c_cflag & ~CBAUD) | c.speed | CLOCAL;
            int fd = l.open(0);
            XT_ASSERT(t, fd >= 0);
            ports[0].drain_timeout = c.drain_timeout;
            ports[0].drain_pause = c.drain_pause;
            buffered = 10; // never drains
            // Sampled after the open, so that only the close is timed.
            unsigned long start = jiffies;
            sys_close((unsigned)fd);
            unsigned ms = jiffies_to_msecs(jiffies - start);
            if (ms < c.min_ms || ms > c.max_ms)
                xtest_fail(t, __FILE__, __LINE__, "drain %u pause %u: %u ms", c.drain_timeout,
                           c.drain_pause, ms);
            // Cleared before the driver is destroyed at the end of the iteration, so teardown
            // finds no pending output.
            buffered = 0;
        }
    });
}

// A second allocation must keep the existing page, or the first would leak; one free then releases
// it. The last two checks expect the defaults even after the timing case changed drain_timeout on
// this port.
static void tty_port_xmit_page(xtest *t) {
    ports_reset();
    XT_ASSERT(t, tty_port_alloc_xmit_buf(&ports[0]) == 0);
    u8 *page = ports[0].tx_page;
    XT_EXPECT(t, page && page[0] == 0 && page[4095] == 0);
    XT_ASSERT(t, tty_port_alloc_xmit_buf(&ports[0]) == 0);
    XT_EXPECT(t, ports[0].tx_page == page);
    tty_port_free_xmit_buf(&ports[0]);
    XT_EXPECT(t, ports[0].tx_page == nullptr);
    XT_EXPECT_EQ(t, ports[0].close_pause, 500u);
    XT_EXPECT_EQ(t, ports[0].drain_timeout, 30000u);
}

XTEST_SUITE(tty_port,
    XTEST_CASE(tty_port_open_waits_for_carrier),
    XTEST_CASE(tty_port_hangup_wakes_openers),
    XTEST_CASE(tty_port_close_timing),
    XTEST_CASE(tty_port_xmit_page));
