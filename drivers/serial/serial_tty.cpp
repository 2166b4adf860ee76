// The serial core's terminal operations: open and close with the wait for
// carrier and the exclusion of direct users, output through the line's
// transmit ring, flow control, settings, modem lines, hang-up and the
// serial requests (settings, reconfiguration, line status, modem-status
// waits).
#include <asm/uaccess.h>
#include <xumel/bitops.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/serial_core.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/wait.h>

#include "serial_internal.h"

// Connects terminals to UART hardware: the terminal layer enters through uart_tty_ops, methods
// find their line in drv_data, where open stored it, and the hardware is reached through
// port->ops. Output is copied into the line's transmit ring, from which the hardware driver sends
// it once start_tx is called. The port mutex serialises open, close, hang-up and reconfiguration;
// the port spin lock is taken inside it for short work on the ring and modem lines.
// PORTF_INITIALIZED means the hardware runs, PORTF_ACTIVE that an open has completed, and
// TTYF_IO_ERROR marks a terminal whose hardware is not running.
static uart_line_state *tty_line(tty *t) { return (uart_line_state *)t->drv_data; }

static uart_port_driver *tty_uart_driver(tty *t) {
    return (uart_port_driver *)t->driver->driver_state;
}

// Changes the modem lines, writing them only when they change. Port lock
// held.
static void __uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear) {
    unsigned int old = port->mctrl;
    // Clearing comes before setting, so a bit passed in both masks ends up set.
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl)
        port->ops->set_mctrl(port, port->mctrl);
}

// Takes the port lock itself, so a caller must not already hold it.
static void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear) {
    irq_spin_guard g(&port->lock);
    __uart_update_mctrl(port, set, clear);
}

// A speed of zero asks for a hang-up in termios terms, so callers raise DTR and RTS only when this
// is true.
static bool tty_cbaud(tty *t) { return t->termios->c_cflag & CBAUD; }

// Port lock held.
static void __uart_start(tty *t) {
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    // Stopped output stays in the ring; whoever clears stopped or hw_stopped has to come back
    // here, or the remaining characters would wait for the next write.
    if (!uart_ring_empty(&state->xmit) && state->xmit.buf && !t->stopped && !t->hw_stopped)
        port->ops->start_tx(port);
}

// Does nothing on a line that already runs, so each open may call it. With hw_init false the
// caller applies the settings itself afterwards, as uart_tty_open does once it has chosen the
// termios flags.
int uart_line_startup(uart_line_state *state, bool hw_init) {
    tty_port *tport = &state->port;
    uart_port *port = state->uart_port;
    tty *t = tport->tty;
    if (test_bit(PORTF_INITIALIZED, &tport->flags))
        return 0;
    // Set first and cleared only after a successful start, so each early return below leaves the
    // terminal marked as unusable for I/O.
    if (t)
        set_bit(TTYF_IO_ERROR, &t->flags);
    // A port without a type has no hardware to start. Success lets the terminal open anyway, so
    // that TIOCSSERIAL or TIOCSERCONFIG can still give it a type.
    if (!port->type)
        return 0;
    // The ring may already exist, for instance the static one of a polled console, and is then
    // kept together with its contents.
    if (!state->xmit.buf) {
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        state->xmit.buf = (char *)page;
        state->xmit.head = state->xmit.tail = 0;
    }

    int ret = port->ops->startup(port);
    if (!ret) {
        // The settings go to the hardware before RTS and DTR rise, so the other end is not invited
        // to send at the wrong speed.
        if (hw_init && t) {
            uart_apply_line_settings(state, nullptr);
            if (tty_cbaud(t))
                uart_update_mctrl(port, TIOCM_RTS | TIOCM_DTR, 0);
        }
        // With CTS flow control the line may start while the other end is not ready. Without this
        // check output would begin at once, since hw_stopped otherwise follows only later changes
        // of CTS.
        if (t && test_bit(UART_PORTF_CTS_FLOW, &tport->flags)) {
            irq_spin_guard g(&port->lock);
            if (!(port->ops->get_mctrl(port) & TIOCM_CTS))
                t->hw_stopped = 1;
        }
        set_bit(PORTF_INITIALIZED, &tport->flags);
        if (t)
            clear_bit(TTYF_IO_ERROR, &t->flags);
    }
    // setserial by the administrator must be able to fix a port that
    // does not start.
    if (ret && capable(PRIV_ADMIN))
        ret = 0;
    return ret;
}

// Undoes uart_line_startup and may be called on a line that never started: the hardware part
// depends on PORTF_INITIALIZED, the ring part on the buffer. It sleeps, so no spin lock may be
// held.
void uart_line_shutdown(uart_line_state *state) {
    uart_port *port = state->uart_port;
    tty *t = state->port.tty;
    if (t)
        set_bit(TTYF_IO_ERROR, &t->flags);
    // Test and clear in one step, so a second shutdown does not call the driver's shutdown again.
    if (test_and_clear_bit(PORTF_INITIALIZED, &state->port.flags)) {
        // Without HUPCL the modem lines stay up, which keeps a modem connection alive across a
        // close. With no terminal attached they are dropped.
        if (!t || (t->termios->c_cflag & HUPCL))
            uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
        wake_up_interruptible(&state->port.msr_wait);
        port->ops->shutdown(port);
        // A handler may still be running on another CPU; it has to finish before the ring it reads
        // is freed below.
        synchronize_irq(port->irq);
    }
    if (state->ring_flags & UART_RING_TASKLET)
        tasklet_kill(&state->tlet);
    // The static ring did not come from the page allocator, so it must not be freed and stays with
    // the line.
    if (state->xmit.buf && !(state->ring_flags & UART_RING_STATIC)) {
        free_page((unsigned long)state->xmit.buf);
        state->xmit.buf = nullptr;
    }
}

// Output.

static int uart_tty_write(tty *t, const u8 *buf, int count) {
    // Returns how many bytes the ring took, which may be fewer than count; the terminal layer
    // offers the rest again after a wakeup.
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    if (!state->xmit.buf)
        return 0;
    irq_spin_guard g(&port->lock);
    int n = uart_ring_copy(&state->xmit, (const char *)buf, count);
    __uart_start(t);
    return n;
}

// Only queues the character and leaves start_tx to uart_tty_push_chars, so a run of single
// characters starts the hardware once. Returns 0 when the ring is full or absent.
static int uart_tty_put_one(tty *t, u8 ch) {
    uart_line_state *state = tty_line(t);
    uart_xmit_ring *ring = &state->xmit;
    irq_spin_guard g(&state->uart_port->lock);
    if (!ring->buf || !uart_ring_space(ring))
        return 0;
    ring->buf[ring->head] = ch;
    // The ring size is a power of two, so the mask wraps the index: from UART_XMIT_SIZE - 1 the
    // head goes to 0.
    ring->head = (ring->head + 1) & (UART_XMIT_SIZE - 1);
    return 1;
}

static void uart_tty_restart_output(tty *t) {
    irq_spin_guard g(&tty_line(t)->uart_port->lock);
    __uart_start(t);
}

static void uart_tty_push_chars(tty *t) { uart_tty_restart_output(t); }

static int uart_tty_free_space(tty *t) {
    uart_line_state *state = tty_line(t);
    irq_spin_guard g(&state->uart_port->lock);
    return uart_ring_space(&state->xmit);
}

// Counts the ring only. Characters the hardware has already taken are what uart_tty_drain waits
// for.
static int uart_tty_pending_count(tty *t) {
    uart_line_state *state = tty_line(t);
    irq_spin_guard g(&state->uart_port->lock);
    return uart_ring_pending(&state->xmit);
}

static void uart_tty_stop_output(tty *t) {
    uart_port *port = tty_line(t)->uart_port;
    irq_spin_guard g(&port->lock);
    port->ops->stop_tx(port);
}

// Sends a flow-control character ahead of the ring. A driver without send_xchar picks it up from
// x_char when its transmitter runs, and 0 cancels one that is still waiting.
static void uart_tty_flow_char(tty *t, char ch) {
    uart_port *port = tty_line(t)->uart_port;
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
        return;
    }
    port->x_char = ch;
    if (ch) {
        irq_spin_guard g(&port->lock);
        port->ops->start_tx(port);
    }
}

// Asks the other end to pause, by the STOP character, by dropping RTS, or by both, as the termios
// flags say.
static void uart_tty_throttle_input(tty *t) {
    uart_port *port = tty_line(t)->uart_port;
    if (t->termios->c_iflag & IXOFF)
        uart_tty_flow_char(t, tty_cc(t, VSTOP));
    if (t->termios->c_cflag & CRTSCTS)
        uart_update_mctrl(port, 0, TIOCM_RTS);
}

static void uart_tty_unthrottle_input(tty *t) {
    uart_port *port = tty_line(t)->uart_port;
    if (t->termios->c_iflag & IXOFF) {
        // A character still waiting here has not been sent, so it is withdrawn instead of being
        // followed by a START.
        if (port->x_char)
            port->x_char = 0;
        else
            uart_tty_flow_char(t, tty_cc(t, VSTART));
    }
    if (t->termios->c_cflag & CRTSCTS)
        uart_update_mctrl(port, TIOCM_RTS, 0);
}

static int uart_tty_set_break(tty *t, int on) {
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    mutex_guard g(&state->port.mutex);
    if (port->type)
        port->ops->break_ctl(port, on);
    return 0;
}

static void uart_tty_ldisc_changed(tty *t) {
    uart_port *port = tty_line(t)->uart_port;
    if (port->ops->set_ldisc)
        port->ops->set_ldisc(port);
}

void uart_tty_discard_output(tty *t) {
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    {
        irq_spin_guard g(&port->lock);
        // Equal indices mean an empty ring. The driver's flush_buffer runs under the same lock, so
        // no new output can be queued between the two steps.
        state->xmit.head = state->xmit.tail = 0;
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    // Called after the lock is released, because a writer that gets going again takes the port
    // lock itself.
    tty_wakeup(t);
}

static int uart_tty_read_modem_lines(tty *t, file *f) {
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    mutex_guard g(&state->port.mutex);
    if ((f && tty_hung_up_p(f)) || test_bit(TTYF_IO_ERROR, &t->flags))
        return -EIO;
    irq_spin_guard lg(&port->lock);
    // mctrl holds the output lines as last set and get_mctrl reads the inputs, so the caller sees
    // both in one word.
    return (int)(port->mctrl | port->ops->get_mctrl(port));
}

static int uart_tty_set_modem_lines(tty *t, file *f, unsigned set, unsigned clear) {
    uart_line_state *state = tty_line(t);
    mutex_guard g(&state->port.mutex);
    if ((f && tty_hung_up_p(f)) || test_bit(TTYF_IO_ERROR, &t->flags))
        return -EIO;
    uart_update_mctrl(state->uart_port, set, clear);
    return 0;
}

static int uart_tty_get_counters(tty *t, void *out) {
    uart_port *port = tty_line(t)->uart_port;
    // The lock keeps the interrupt handler from moving counters halfway through the copy.
    irq_spin_guard g(&port->lock);
    memcpy(out, &port->icount, sizeof(port->icount));
    return 0;
}

// Waits for the hardware to empty, polling about five times per character time. With port->timeout
// 340 and a FIFO of 16, the period is (340 - 20) / 16 / 5 = 4 jiffies and the limit 680. A timeout
// of 3 from the caller lowers both to 3, while 0 leaves them as computed.
static void uart_tty_drain(tty *t, int timeout) {
    uart_port *port = tty_line(t)->uart_port;
    if (!port->type || !port->fifosize)
        return;
    unsigned long period = (port->timeout - 20) / port->fifosize / 5;
    // A period of 0 would turn the loop into a busy wait.
    if (!period)
        period = 1;
    if (timeout && (unsigned long)timeout < period)
        period = timeout;
    unsigned long limit = 2 * port->timeout;
    if (timeout && (unsigned long)timeout < limit)
        limit = timeout;
    unsigned long end = jiffies + limit;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible((unsigned int)jiffies_to_msecs(period));
        if (signal_pending(current) || time_after(jiffies, end))
            break;
    }
}

// Open and close.

// Waits for carrier unless the line needs none; the port mutex is held and
// given up while sleeping.
static int uart_block_til_ready(file *f, uart_line_state *state) NO_THREAD_SAFETY_ANALYSIS {
    tty_port *tport = &state->port;
    uart_port *port = state->uart_port;
    int ret = 0;
    DEFINE_WAIT_FUNC(w, default_wake_function);
    tport->blocked_open++;
    // A waiting opener is counted in blocked_open instead, so that the last real user's close
    // still brings count to 0 and shuts the line down.
    tport->count--;
    add_wait_queue(&tport->open_wait, &w);
    for (;;) {
        // Set before the conditions are tested: a wakeup arriving between the test and schedule()
        // then makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        tty *t = tport->tty;
        if (tty_hung_up_p(f) || !t || !test_bit(PORTF_INITIALIZED, &tport->flags) ||
            (f->f_flags & O_NONBLOCK) || (t->termios->c_cflag & CLOCAL) ||
            test_bit(TTYF_IO_ERROR, &t->flags))
            break;
        // A modem may wait for DTR before it raises carrier; at speed zero DTR must stay low.
        if (tty_cbaud(t))
            uart_update_mctrl(port, TIOCM_DTR, 0);
        unsigned int mctrl;
        {
            irq_spin_guard g(&port->lock);
            // Without modem-status interrupts nothing would report a later rise of carrier.
            port->ops->enable_ms(port);
            mctrl = port->ops->get_mctrl(port);
        }
        if (mctrl & TIOCM_CAR)
            break;
        // Close and hang-up need this mutex, so holding it across the sleep would block them until
        // carrier came.
        mutex_unlock(&tport->mutex);
        schedule();
        mutex_lock(&tport->mutex);
        if (signal_pending(current))
            break;
        // While the mutex was free, a close may have cleared UPF_TTY_OPEN and a direct user may
        // have taken the port. The test and the claim share one lock hold, so the two users
        // exclude each other.
        irq_spin_guard g(&port->lock);
        if (port->flags & UPF_DIRECT) {
            ret = -EAGAIN;
            break;
        }
        port->flags |= UPF_TTY_OPEN;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&tport->open_wait, &w);
    tport->count++;
    tport->blocked_open--;
    if (!ret && signal_pending(current))
        ret = -ERESTARTSYS;
    // The line was closed or hung up during the wait. The caller gets -EAGAIN and may open it
    // afresh.
    if (!ret && (!tport->tty || tty_hung_up_p(f)))
        ret = -EAGAIN;
    if (ret) {
        irq_spin_guard g(&port->lock);
        port->flags &= ~UPF_TTY_OPEN;
    }
    return ret;
}

static void uart_clear_tty_open(uart_port *port) {
    irq_spin_guard g(&port->lock);
    port->flags &= ~UPF_TTY_OPEN;
}

// Claims the port against direct users, starts it, waits for carrier, and lets the first open to
// get through apply the settings. The port mutex is held throughout, except while
// uart_block_til_ready sleeps.
static int uart_tty_open(tty *t, file *f) {
    uart_port_driver *drv = tty_uart_driver(t);
    if (t->index >= drv->nr)
        return -ENODEV;
    uart_line_state *state = &drv->state[t->index];
    tty_port *tport = &state->port;
    if (mutex_lock_interruptible(&tport->mutex))
        return -ERESTARTSYS;
    // The mutex is already locked; the guard adopts it and only does the unlocking on each return.
    mutex_guard mg(&tport->mutex, guard_adopt);
    tport->count++;
    uart_port *port = state->uart_port;
    int ret = 0;
    if (!port || (port->flags & UPF_DEAD)) {
        ret = -ENXIO;
    } else {
        // uart_get_direct_port tests the same two flags under this lock, so only one side can win.
        irq_spin_guard g(&port->lock);
        if (port->flags & UPF_DIRECT)
            ret = -EAGAIN;
        else
            port->flags |= UPF_TTY_OPEN;
    }
    if (ret) {
        tport->count--;
        return ret;
    }

    t->drv_data = state;
    port->state = state;
    t->low_latency = (port->flags & UPF_LOW_LATENCY) ? 1 : 0;
    t->alt_baud = 0;
    tty_port_tty_set(tport, t);

    if (tty_hung_up_p(f)) {
        tport->count--;
        uart_clear_tty_open(port);
        return -EAGAIN;
    }
    // Other openers that got this far have already powered the line.
    if (tport->count == 1)
        uart_set_power_state(state, UART_PM_ON);
    ret = uart_line_startup(state, false);
    if (!ret)
        ret = uart_block_til_ready(f, state);
    if (ret) {
        uart_clear_tty_open(port);
        return ret;
    }

    // Only the first completed open after a close or hang-up gets here; later ones keep the
    // settings in force.
    if (!test_and_set_bit(PORTF_ACTIVE, &tport->flags)) {
        // The terminal takes over the console's settings, so opening it does not change the speed
        // of running console output. Zeroing cflag makes this happen once.
        if (uart_console_port(port, drv) && port->cons->cflag) {
            t->termios->c_cflag = port->cons->cflag;
            port->cons->cflag = 0;
        }
        if (!test_bit(TTYF_IO_ERROR, &t->flags)) {
            uart_apply_line_settings(state, nullptr);
            if (tty_cbaud(t))
                uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
        }
    }
    return 0;
}

// Each close lowers count, and only the last one drains and stops the hardware. The order matters:
// the ring drains first, then reception stops, then the FIFO empties, and only then is the line
// shut down.
static void uart_close(tty *t, file *f) {
    uart_line_state *state = tty_line(t);
    if (!state)
        return;
    uart_port_driver *drv = tty_uart_driver(t);
    tty_port *tport = &state->port;
    uart_port *port = state->uart_port;
    mutex_guard g(&tport->mutex);
    // uart_tty_hang_up has already reset the count and stopped the line, so lowering it again
    // would take away a newer opener's share.
    if (tty_hung_up_p(f))
        return;

    // The terminal layer sees its last user, so any other port count is out of step. It is
    // corrected to 1, so the code below reaches 0 and shuts the line down.
    if (t->count == 1 && tport->count != 1) {
        printk(KERN_ERR "uart_close: bad serial port count; tty->count is 1, port->count is %d\n",
               tport->count);
        tport->count = 1;
    }
    if (--tport->count < 0) {
        char name[64];
        printk(KERN_ERR "uart_close: bad serial port count for %s: %d\n", tty_name(t, name),
               tport->count);
        tport->count = 0;
    }
    if (tport->count)
        return;

    t->port_closing = 1;
    // By this test PORT_DRAIN_FOREVER skips the wait; other values are milliseconds.
    if (tport->drain_timeout != PORT_DRAIN_FOREVER)
        tty_wait_until_sent(t, msecs_to_jiffies(tport->drain_timeout));
    if (test_bit(PORTF_INITIALIZED, &tport->flags)) {
        {
            irq_spin_guard lg(&port->lock);
            port->ops->stop_rx(port);
        }
        // The ring was handled above; this waits for characters already in the hardware, which a
        // shutdown would cut off.
        uart_tty_drain(t, port->timeout);
    }
    uart_line_shutdown(state);
    uart_tty_discard_output(t);
    tty_ldisc_flush(t);
    t->port_closing = 0;
    tty_port_tty_set(tport, nullptr);

    // Someone is waiting to open the line, so it keeps its power; the pause holds the modem lines
    // in their closed state for a moment first. A console's port also stays powered, since kernel
    // messages still go there.
    if (tport->blocked_open) {
        if (tport->close_pause)
            msleep_interruptible(tport->close_pause);
    } else if (!uart_console_port(port, drv)) {
        uart_set_power_state(state, UART_PM_OFF);
    }
    clear_bit(PORTF_ACTIVE, &tport->flags);
    uart_clear_tty_open(port);
    // The waiters need the port mutex, held until return, so they see the finished close: with no
    // terminal attached, uart_block_til_ready leaves its loop with -EAGAIN.
    wake_up_interruptible(&tport->open_wait);
}

// Ends all opens of the line at once, without draining. The closes that follow find the file hung
// up and return early.
static void uart_tty_hang_up(tty *t) {
    uart_line_state *state = tty_line(t);
    tty_port *tport = &state->port;
    mutex_guard g(&tport->mutex);
    if (!test_bit(PORTF_ACTIVE, &tport->flags))
        return;
    uart_tty_discard_output(t);
    uart_line_shutdown(state);
    tport->count = 0;
    clear_bit(PORTF_ACTIVE, &tport->flags);
    tty_port_tty_set(tport, nullptr);
    wake_up_interruptible(&tport->open_wait);
    wake_up_interruptible(&tport->msr_wait);
}

static void uart_tty_settings_changed(tty *t, ktermios *old) {
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    unsigned int cflag = t->termios->c_cflag;
    // Changes that do not concern the hardware end here; in c_iflag only the bits of 0x1F are
    // compared.
    if (cflag == old->c_cflag && t->termios->c_ispeed == old->c_ispeed &&
        t->termios->c_ospeed == old->c_ospeed &&
        !((t->termios->c_iflag ^ old->c_iflag) & 0x1F))
        return;
    uart_apply_line_settings(state, old);

    if ((old->c_cflag & CBAUD) && !(cflag & CBAUD))
        uart_update_mctrl(port, 0, TIOCM_RTS | TIOCM_DTR);
    if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int set = TIOCM_DTR;
        // With CRTSCTS and a throttled terminal RTS stays low, and uart_tty_unthrottle_input
        // raises it once there is room for input.
        if (!(cflag & CRTSCTS) || !test_bit(TTYF_THROTTLED, &t->flags))
            set |= TIOCM_RTS;
        uart_update_mctrl(port, set, 0);
    }
    // No CTS change will restart the output once flow control is off, so a stop it left behind is
    // lifted here.
    if ((old->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
        irq_spin_guard g(&port->lock);
        t->hw_stopped = 0;
        __uart_start(t);
    }
    if (!(old->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
        irq_spin_guard g(&port->lock);
        // CTS may already be low when flow control is turned on, and no further change would
        // report it, so output stops at once.
        if (!(port->ops->get_mctrl(port) & TIOCM_CTS)) {
            t->hw_stopped = 1;
            port->ops->stop_tx(port);
        }
    }
}

// The serial requests.

static int uart_get_serial_info(uart_line_state *state, serial_port_info *user) {
    uart_port *port = state->uart_port;
    // Zeroed first, so fields not filled in below reach the caller as 0.
    serial_port_info info = {};
    {
        mutex_guard g(&state->port.mutex);
        info.type = (s32)port->type;
        info.line = (s32)port->line;
        info.port = (u32)port->iobase;
        info.irq = (s32)port->irq;
        info.flags = (s32)port->flags;
        info.xmit_fifo_size = (s32)port->fifosize;
        // The interface counts clocks in units of 16: a uartclk of 1843200 is reported as 115200.
        info.baud_base = (s32)(port->uartclk / 16);
        // Milliseconds become hundredths of a second: 500 is reported as 50, and
        // uart_set_serial_info multiplies by 10 again.
        info.close_delay = (u16)(state->port.close_pause / 10);
        info.closing_wait = state->port.drain_timeout == PORT_DRAIN_FOREVER
                                ? PORT_DRAIN_FOREVER
                                : (u16)(state->port.drain_timeout / 10);
        info.custom_divisor = (s32)port->custom_divisor;
        info.hub6 = port->hub6;
        info.io_type = port->iotype;
        info.iomem_reg_shift = port->regshift;
        info.iomem_base = (u32)port->mapbase;
    }
    return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
}

// Whoever has the line open: openers and those waiting to be.
static int uart_line_users(uart_line_state *state) {
    return state->port.count + state->port.blocked_open;
}

// Checks the request first, then stops the line only if its interrupt or addresses change, stores
// the new values and restarts it. Changes to speed flags or divisor alone reach a running line
// without a restart.
int uart_set_serial_info(tty *t, uart_line_state *state, serial_port_info *user) {
    serial_port_info info;
    if (copy_from_user(&info, user, sizeof(info)))
        return -EFAULT;
    tty_port *tport = &state->port;
    uart_port *port = state->uart_port;
    unsigned int close_delay = info.close_delay * 10u;
    unsigned int closing_wait =
        info.closing_wait == PORT_DRAIN_FOREVER ? PORT_DRAIN_FOREVER : info.closing_wait * 10u;

    mutex_guard g(&tport->mutex);
    // On a fixed port, differing interrupt, address and type values are ignored rather than
    // refused.
    bool fixed = port->flags & UPF_FIXED_PORT;
    bool change_irq = !fixed && info.irq != (int)port->irq;
    bool change_port = !fixed && (info.port != (u32)port->iobase ||
                                  (u64)info.iomem_base != port->mapbase ||
                                  info.hub6 != port->hub6 || info.io_type != port->iotype ||
                                  info.iomem_reg_shift != port->regshift ||
                                  info.type != (int)port->type);
    u32 old_flags = port->flags;
    u32 new_flags = (u32)info.flags;
    unsigned int old_custom = port->custom_divisor;
    int ret = 0;

    // Without the privilege only the flags in UPF_USR_MASK and the divisor may differ. A FIFO size
    // of 0 means no change, so it passes.
    if (!capable(PRIV_ADMIN)) {
        if (change_irq || change_port || info.baud_base != (int)(port->uartclk / 16) ||
            close_delay != tport->close_pause || closing_wait != tport->drain_timeout ||
            (info.xmit_fifo_size && info.xmit_fifo_size != (int)port->fifosize) ||
            ((new_flags ^ old_flags) & ~UPF_USR_MASK))
            return -EPERM;
        port->flags = (port->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
        port->custom_divisor = info.custom_divisor;
        goto check_and_exit;
    }

    if (port->ops->verify_port) {
        ret = port->ops->verify_port(port, &info);
        if (ret)
            return ret;
    }
    if (info.irq < 0 || info.irq >= NR_IRQS || info.baud_base < 9600)
        return -EINVAL;

    if (change_irq || change_port) {
        // The caller's own open counts as one; any further user would lose the running line.
        if (uart_line_users(state) > 1)
            return -EBUSY;
        uart_line_shutdown(state);
    }
    if (change_port) {
        unsigned long old_iobase = port->iobase;
        u64 old_mapbase = port->mapbase;
        unsigned int old_type = port->type, old_hub6 = port->hub6, old_iotype = port->iotype,
                     old_shift = port->regshift;
        // The old addresses must be released before the fields are overwritten, because
        // release_port finds them in the port.
        if (old_type)
            port->ops->release_port(port);
        port->iobase = info.port;
        port->type = (unsigned int)info.type;
        port->hub6 = (u8)info.hub6;
        port->iotype = info.io_type;
        port->regshift = (u8)info.iomem_reg_shift;
        port->mapbase = info.iomem_base;
        ret = port->type ? port->ops->request_port(port) : 0;
        // The new range could not be had, so the old values return and their range is requested
        // again. If that fails too, the type becomes 0, and uart_line_startup then leaves the
        // hardware alone.
        if (ret && old_type) {
            port->iobase = old_iobase;
            port->type = old_type;
            port->hub6 = (u8)old_hub6;
            port->iotype = (u8)old_iotype;
            port->regshift = (u8)old_shift;
            port->mapbase = old_mapbase;
            if (port->ops->request_port(port))
                port->type = 0;
            return -EBUSY;
        }
        ret = 0;
    }
    if (change_irq)
        port->irq = (unsigned int)info.irq;
    if (!fixed)
        port->uartclk = (unsigned int)info.baud_base * 16;
    port->flags = (port->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    port->custom_divisor = info.custom_divisor;
    tport->close_pause = close_delay;
    tport->drain_timeout = closing_wait;
    if (info.xmit_fifo_size)
        port->fifosize = (unsigned int)info.xmit_fifo_size;
    t->low_latency = (port->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
    if (!port->type)
        return 0;
    // Still running means neither interrupt nor addresses changed, so only a new speed needs
    // passing on.
    if (test_bit(PORTF_INITIALIZED, &tport->flags)) {
        if (((old_flags ^ port->flags) & UPF_SPD_MASK) || old_custom != port->custom_divisor) {
            if (port->flags & UPF_SPD_MASK) {
                char name[64];
                printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n",
                       current->comm, tty_name(t, name));
            }
            uart_apply_line_settings(state, nullptr);
        }
        return 0;
    }
    // hw_init is true because the open that would otherwise apply the settings is already over.
    return uart_line_startup(state, true);
}

// Lets the driver detect the port again. The caller must be the only user, as the line is stopped
// and its addresses released before config_port probes.
static int uart_reconfigure(uart_line_state *state) {
    uart_port *port = state->uart_port;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&state->port.mutex))
        return -ERESTARTSYS;
    int ret = -EBUSY;
    if (uart_line_users(state) == 1) {
        uart_line_shutdown(state);
        if (port->type)
            port->ops->release_port(port);
        int flags = UART_CONFIG_TYPE;
        // The interrupt is probed only where the port's flags ask for it; otherwise the configured
        // number stays.
        if (port->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        port->ops->config_port(port, flags);
        ret = uart_line_startup(state, true);
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

// Sleeps until a counter of a selected modem line moves.
static int uart_wait_status_change(uart_line_state *state, unsigned long lines) {
    uart_port *port = state->uart_port;
    uart_port_counters prev, now;
    {
        irq_spin_guard g(&port->lock);
        prev = port->icount;
        port->ops->enable_ms(port);
    }
    DEFINE_WAIT_FUNC(w, default_wake_function);
    add_wait_queue(&state->port.msr_wait, &w);
    int ret;
    for (;;) {
        // Set before the counters are read, so a change just after the reading still wakes the
        // task.
        set_current_state(TASK_INTERRUPTIBLE);
        {
            irq_spin_guard g(&port->lock);
            now = port->icount;
        }
        // Counters are compared rather than line levels, so a short pulse that has already ended
        // is still noticed. With no line selected only a signal ends the wait.
        if (((lines & TIOCM_RNG) && now.rng != prev.rng) ||
            ((lines & TIOCM_DSR) && now.dsr != prev.dsr) ||
            ((lines & TIOCM_CAR) && now.dcd != prev.dcd) ||
            ((lines & TIOCM_CTS) && now.cts != prev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        prev = now;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&state->port.msr_wait, &w);
    return ret;
}

static int uart_tty_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
    uart_line_state *state = tty_line(t);
    uart_port *port = state->uart_port;
    // These requests come before the TTYF_IO_ERROR test, because they are the means of repairing a
    // line that did not start.
    switch (cmd) {
    case TIOCGSERIAL:
        return uart_get_serial_info(state, (serial_port_info *)arg);
    case TIOCSSERIAL:
        return uart_set_serial_info(t, state, (serial_port_info *)arg);
    case TIOCSERCONFIG:
        return uart_reconfigure(state);
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        return 0;
    }
    if (test_bit(TTYF_IO_ERROR, &t->flags))
        return -EIO;
    // Handled before the mutex is taken: the wait may last indefinitely and would otherwise keep
    // close and hang-up out.
    if (cmd == TIOCMIWAIT)
        return uart_wait_status_change(state, arg);

    mutex_guard g(&state->port.mutex);
    if (tty_hung_up_p(f))
        return -EIO;
    if (cmd == TIOCSERGETLSR) {
        unsigned int result = port->ops->tx_empty(port) ? TIOCSER_TEMT : 0;
        // An empty transmitter is not enough: a waiting flow-control character or sendable ring
        // data means output is still to come. Data held back by a stop does not count.
        if (port->x_char || (!uart_ring_empty(&state->xmit) && !t->stopped && !t->hw_stopped))
            result &= ~TIOCSER_TEMT;
        return put_user(result, (unsigned int *)arg) ? -EFAULT : 0;
    }
    if (port->ops->ioctl)
        return port->ops->ioctl(port, cmd, arg);
    return -ENOIOCTLCMD;
}

// The table holds nothing that belongs to a single hardware driver: open finds the line through
// the tty driver's driver_state, and differences between UARTs lie behind port->ops.
const tty_driver_ops uart_tty_ops = {
    .open = uart_tty_open,
    .close = uart_close,
    .write = uart_tty_write,
    .put_char = uart_tty_put_one,
    .flush_chars = uart_tty_push_chars,
    .write_room = uart_tty_free_space,
    .chars_in_buffer = uart_tty_pending_count,
    .ioctl = uart_tty_ioctl,
    .set_termios = uart_tty_settings_changed,
    .throttle = uart_tty_throttle_input,
    .unthrottle = uart_tty_unthrottle_input,
    .stop = uart_tty_stop_output,
    .start = uart_tty_restart_output,
    .hangup = uart_tty_hang_up,
    .break_ctl = uart_tty_set_break,
    .flush_buffer = uart_tty_discard_output,
    .set_ldisc = uart_tty_ldisc_changed,
    .wait_until_sent = uart_tty_drain,
    .send_xchar = uart_tty_flow_char,
    .tiocmget = uart_tty_read_modem_lines,
    .tiocmset = uart_tty_set_modem_lines,
    .get_icount = uart_tty_get_counters,
    .proc_fops = &uart_serinfo_fops,
};
