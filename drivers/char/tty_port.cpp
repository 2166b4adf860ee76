// Tty ports: the per-line state of a hardware terminal driver, kept apart
// from the tty record: the open count, openers blocked waiting for
// carrier, the close sequence (drain, pause, drop the modem lines),
// hang-up and the one-page transmit buffer.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>

#include "tty_internal.h"

// Keeps the state of one serial line behind a tty and runs its open, close and hang-up. port->lock
// guards the open count, the blocked openers and the tty pointer, while port->mutex guards the
// transmit page. An opener sleeps in tty_port_block_til_ready until the line may be used. The last
// close runs tty_port_close_start, tty_port_shutdown and tty_port_close_end in that order. A
// hang-up zeroes the count, so openers and closers test tty_hung_up_p before they change it.
// tty_port_init must come first, since it clears the whole record and sets up the locks and
// queues.
extern "C" void tty_port_init(tty_port *port) {
    memset(port, 0, sizeof(*port));
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->close_wait);
    init_waitqueue_head(&port->msr_wait);
    __mutex_init(&port->mutex, "&port->mutex", nullptr);
    __raw_spin_lock_init(&port->lock, "&(&port->lock)->rlock", nullptr);
    port->close_pause = 500;
    port->drain_timeout = 30000;
}
EXPORT_KSYM(tty_port_init);

// Repeated calls keep the page already there, and the mutex stops two callers from both allocating
// one.
extern "C" int tty_port_alloc_xmit_buf(tty_port *port) {
    mutex_guard g(&port->mutex);
    if (!port->tx_page)
        port->tx_page = (u8 *)get_zeroed_page(GFP_KERNEL);
    return port->tx_page ? 0 : -ENOMEM;
}
EXPORT_KSYM(tty_port_alloc_xmit_buf);

extern "C" void tty_port_free_xmit_buf(tty_port *port) {
    mutex_guard g(&port->mutex);
    if (port->tx_page) {
        free_page((unsigned long)port->tx_page);
        port->tx_page = nullptr;
    }
}
EXPORT_KSYM(tty_port_free_xmit_buf);

// The reference is taken under the lock, so a hang-up cannot drop the port's own reference between
// reading the pointer and counting it. The caller gives it back with tty_kref_put.
extern "C" tty *tty_port_tty_get(tty_port *port) {
    irq_spin_guard g(&port->lock);
    return tty_kref_get(port->tty);
}
EXPORT_KSYM(tty_port_tty_get);

extern "C" void tty_port_tty_set(tty_port *port, tty *t) {
    tty *old;
    {
        irq_spin_guard g(&port->lock);
        old = port->tty;
        port->tty = tty_kref_get(t);
    }
    tty_kref_put(old);
}
EXPORT_KSYM(tty_port_tty_set);

// A port without a carrier test counts as having carrier, so an open is not held up for it.
extern "C" int tty_port_carrier_raised(tty_port *port) {
    if (!port->ops || !port->ops->carrier_up)
        return 1;
    return port->ops->carrier_up(port);
}
EXPORT_KSYM(tty_port_carrier_raised);

extern "C" void tty_port_raise_dtr_rts(tty_port *port) {
    if (port->ops && port->ops->set_dtr_rts)
        port->ops->set_dtr_rts(port, 1);
}
EXPORT_KSYM(tty_port_raise_dtr_rts);

extern "C" void tty_port_lower_dtr_rts(tty_port *port) {
    if (port->ops && port->ops->set_dtr_rts)
        port->ops->set_dtr_rts(port, 0);
}
EXPORT_KSYM(tty_port_lower_dtr_rts);

// Stops the hardware once: only a port that was started is shut down.
static void tty_port_shutdown(tty_port *port) {
    // The flag test comes last, so the flag is cleared only when there is a shutdown to call. If a
    // close and a hang-up meet here, one of them runs it.
    if (port->ops && port->ops->shutdown &&
        test_and_clear_bit(PORTF_INITIALIZED, &port->flags))
        port->ops->shutdown(port);
}

extern "C" void tty_port_hangup(tty_port *port) {
    tty *old;
    {
        irq_spin_guard g(&port->lock);
        port->count = 0;
        clear_bit(PORTF_ACTIVE, &port->flags);
        old = port->tty;
        port->tty = nullptr;
    }
    tty_kref_put(old);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->msr_wait);
    tty_port_shutdown(port);
}
EXPORT_KSYM(tty_port_hangup);

static int hup_result(tty_port *port) {
    return test_bit(PORTF_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
}

static bool speed_nonzero(tty *t) { return (t->termios->c_cflag & CBAUD) != B0; }

// The caller must already have counted this open in port->count. The count is taken back while the
// open waits and restored afterwards, so a close by another user can still be the last one: with
// one finished open and one waiting, count is 1 and blocked_open is 1.
extern "C" int tty_port_block_til_ready(tty_port *port, tty *t, file *f) {
    if (tty_hung_up_p(f) || test_bit(PORTF_CLOSING, &port->flags)) {
        wait_event_interruptible(port->close_wait, !test_bit(PORTF_CLOSING, &port->flags));
        return hup_result(port);
    }
    if (test_bit(TTYF_IO_ERROR, &t->flags)) {
        set_bit(PORTF_ACTIVE, &port->flags);
        return 0;
    }
    if (f->f_flags & O_NONBLOCK) {
        if (speed_nonzero(t))
            tty_port_raise_dtr_rts(port);
        set_bit(PORTF_ACTIVE, &port->flags);
        return 0;
    }

    bool do_clocal = t->termios->c_cflag & CLOCAL;
    {
        irq_spin_guard g(&port->lock);
        if (!tty_hung_up_p(f))
            port->count--;
        port->blocked_open++;
    }
    int ret = 0;
    DEFINE_WAIT(w);
    for (;;) {
        if (speed_nonzero(t))
            tty_port_raise_dtr_rts(port);
        // The task is queued before the tests below, so a wake-up arriving between a test and
        // schedule() is not lost.
        prepare_to_wait(&port->open_wait, &w, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(f) || !test_bit(PORTF_INITIALIZED, &port->flags)) {
            ret = hup_result(port);
            break;
        }
        if (!test_bit(PORTF_CLOSING, &port->flags) &&
            (do_clocal || tty_port_carrier_raised(port)))
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&port->open_wait, &w);

    irq_spin_guard g(&port->lock);
    if (!tty_hung_up_p(f))
        port->count++;
    port->blocked_open--;
    if (!ret)
        set_bit(PORTF_ACTIVE, &port->flags);
    return ret;
}
EXPORT_KSYM(tty_port_block_til_ready);

extern "C" int tty_port_close_start(tty_port *port, tty *t, file *f) {
    irq_spin_guard g(&port->lock);
    if (tty_hung_up_p(f))
        return 0;
    // The tty's last user must also be the port's last. The count is set to 1 so that this close
    // goes on as the final one.
    if (t->count == 1 && port->count != 1) {
        printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n",
               port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
        port->count = 0;
    }
    if (port->count) {
        g.unlock();
        if (port->ops && port->ops->drop)
            port->ops->drop(port);
        return 0;
    }
    set_bit(PORTF_CLOSING, &port->flags);
    t->port_closing = 1;
    g.unlock();

    // Output held back by flow control would never drain.
    if (t->flow_stopped)
        tty_driver_flush_buffer(t);
    if (test_bit(PORTF_INITIALIZED, &port->flags) && port->drain_timeout != PORT_DRAIN_FOREVER)
        tty_wait_until_sent(t, port->drain_timeout);
    if (port->drain_pause) {
        u32 bps = tty_get_baud_rate(t);
        long pause = 2000;
        // The pause shrinks with line speed but not below 100. With drain_pause 256, 9600 baud
        // gives 2560000 / 9600 = 266, and 115200 baud gives 22, raised to 100.
        if (bps > 1200) {
            pause = (long)(10000u * port->drain_pause / bps);
            if (pause < 100)
                pause = 100;
        }
        schedule_timeout_interruptible(pause);
    }
    return 1;
}
EXPORT_KSYM(tty_port_close_start);

extern "C" void tty_port_close_end(tty_port *port, tty *t) {
    tty_ldisc_flush(t);
    if (t->termios->c_cflag & HUPCL)
        tty_port_lower_dtr_rts(port);

    irq_spin_guard g(&port->lock);
    t->port_closing = 0;
    if (port->blocked_open) {
        // The spinlock cannot be held while sleeping. PORTF_CLOSING stays set through the pause,
        // so new openers wait on close_wait until it is cleared below.
        g.unlock();
        if (port->close_pause)
            schedule_timeout_interruptible((long)port->close_pause);
        g.relock();
        wake_up_interruptible(&port->open_wait);
    }
    clear_bit(PORTF_ACTIVE, &port->flags);
    clear_bit(PORTF_CLOSING, &port->flags);
    g.unlock();
    wake_up_interruptible(&port->close_wait);
}
EXPORT_KSYM(tty_port_close_end);

extern "C" void tty_port_close(tty_port *port, tty *t, file *f) {
    if (!tty_port_close_start(port, t, f))
        return;
    tty_port_shutdown(port);
    tty_port_close_end(port, t);
    tty_port_tty_set(port, nullptr);
}
EXPORT_KSYM(tty_port_close);
