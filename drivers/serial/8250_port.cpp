// The 8250 family's hardware operations: start-up and shut-down with IRQ
// chains shared by the ports of one interrupt, the interrupt handler, the
// receive, transmit and modem-status paths, the timers of ports without
// interrupts or with a lost transmit interrupt, line settings, and the
// operations of the polled layer.
#include <asm/io.h>
#include <xumel/bitops.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>

#include "8250_internal.h"

// IRQ chains, found by IRQ modulo 32.
#define U8250_IRQ_HASH 32
// The table starts zeroed and its list heads are set up by the first u8250_irq_link. IRQs 4 and 36
// fall into the same bucket, so a lookup must still compare the irq field.
static list_head u8250_irq_hash[U8250_IRQ_HASH];
// Guards the buckets and the creation and removal of chains. The ports within a chain are guarded
// by the chain's own lock, which the interrupt handler can take where it could not sleep on a
// mutex.
static DEFINE_MUTEX(u8250_hash_mutex);

// Passes of the interrupt handler over a chain before it gives up.
#define U8250_PASS_LIMIT 256

// Reading LSR clears its break and error bits in the UART. Code that reads it for another purpose
// parks them here, and u8250_rx_chars adds them to the next character it handles.
static void u8250_lsr_save(u8250_port *up, unsigned int lsr) {
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
}

static void u8250_ier_clear_thri(u8250_port *up) {
    if (up->ier & UART_IER_THRI) {
        up->ier &= ~UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
    }
}

extern "C" unsigned int u8250_tx_empty(uart_port *port) {
    u8250_port *up = to_u8250(port);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    u8250_lsr_save(up, lsr);
    spin_unlock_irqrestore(&port->lock, flags);
    // THRE alone would report empty while the last character is still being shifted out.
    return (lsr & (UART_LSR_THRE | UART_LSR_TEMT)) == (UART_LSR_THRE | UART_LSR_TEMT);
}

extern "C" void u8250_set_mctrl(uart_port *port, unsigned int mctrl) {
    u8250_port *up = to_u8250(port);
    unsigned int mcr = 0;
    if (mctrl & TIOCM_RTS)
        mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR)
        mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1)
        mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2)
        mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP)
        mcr |= UART_MCR_LOOP;
    // Three sources are merged: up->mcr holds bits the driver keeps itself, such as automatic flow
    // control, mcr_force adds bits whatever the caller asks, and mcr_mask limits what the caller
    // may set.
    serial_out(up, UART_MCR, up->mcr | up->mcr_force | (mcr & up->mcr_mask));
}

extern "C" unsigned int u8250_get_mctrl(uart_port *port) {
    // Reading MSR clears its change bits, so the read goes through u8250_modem_status, which acts
    // on any change instead of losing it.
    unsigned int status = u8250_modem_status(to_u8250(port));
    unsigned int lines = 0;
    if (status & UART_MSR_DCD)
        lines |= TIOCM_CAR;
    if (status & UART_MSR_RI)
        lines |= TIOCM_RNG;
    if (status & UART_MSR_DSR)
        lines |= TIOCM_DSR;
    if (status & UART_MSR_CTS)
        lines |= TIOCM_CTS;
    return lines;
}

extern "C" void u8250_stop_tx(uart_port *port) {
    u8250_port *up = to_u8250(port);
    u8250_ier_clear_thri(up);
    // Clearing THRI only stops refilling. The 16C950 can also halt its transmitter, which holds
    // back bytes already in the FIFO; u8250_start_tx must undo this.
    if (port->type == PORT_16C950) {
        up->acr |= UART_ACR_TXDIS;
        u8250_icr_write(up, 0, up->acr);
    }
}

// Normally this sends nothing itself: enabling THRI makes the UART raise its transmit-ready
// interrupt, and u8250_service_port then fills the FIFO from the ring. If THRI is already set,
// that cycle is running and IER needs no write.
extern "C" void u8250_start_tx(uart_port *port) {
    u8250_port *up = to_u8250(port);
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        // Without a reliable transmit-ready interrupt the first bytes go now.
        if (up->bugs & UART_BUG_TXEN) {
            unsigned int lsr = serial_in(up, UART_LSR);
            u8250_lsr_save(up, lsr);
            if (lsr & (port->type == PORT_RM9000 ? UART_LSR_THRE : UART_LSR_TEMT))
                u8250_tx_chars(up);
        }
    }
    // Tested outside the THRI branch, because the transmitter may be disabled whatever the state
    // of the interrupt bit.
    if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
        up->acr &= ~UART_ACR_TXDIS;
        u8250_icr_write(up, 0, up->acr);
    }
}

extern "C" void u8250_stop_rx(uart_port *port) {
    u8250_port *up = to_u8250(port);
    up->ier &= ~UART_IER_RLSI;
    port->read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

extern "C" void u8250_enable_ms(uart_port *port) {
    u8250_port *up = to_u8250(port);
    if (up->bugs & UART_BUG_NOMSR)
        return;
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

extern "C" void u8250_set_break(uart_port *port, int state) {
    u8250_port *up = to_u8250(port);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // -1 starts the break and any other value ends it. The whole LCR shadow is written, so word
    // length and parity survive, and the lock keeps this write out of the bank switching in
    // u8250_apply_termios.
    if (state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
    spin_unlock_irqrestore(&port->lock, flags);
}

extern "C" void u8250_power(uart_port *port, unsigned int state, unsigned int old) {
    u8250_port *up = to_u8250(port);
    if (up->capabilities & UART_CAP_SLEEP) {
        // On chips with an EFR, the sleep bit of IER can be changed only while the enhanced
        // functions are unlocked. The EFR is visible only with the bank value in LCR, so the code
        // opens the bank, sets ECB, closes it, writes IER, then locks again.
        if (up->capabilities & UART_CAP_EFR) {
            serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
            serial_out(up, UART_EFR, UART_EFR_ECB);
            serial_out(up, UART_LCR, 0);
        }
        serial_out(up, UART_IER, state ? UART_IER_SLEEP : 0);
        if (up->capabilities & UART_CAP_EFR) {
            serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
            serial_out(up, UART_EFR, 0);
            serial_out(up, UART_LCR, 0);
        }
    }
    if (up->pm)
        up->pm(port, state, old);
}

// The polled layer's operations.

extern "C" int u8250_poll_begin(uart_port *port, unsigned int *saved) {
    u8250_port *up = to_u8250(port);
    *saved = serial_in(up, UART_IER);
    // Where IER also holds the unit-enable bit, writing plain 0 would switch the UART off, so that
    // bit is kept set.
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    return 0;
}

extern "C" void u8250_poll_end(uart_port *port, unsigned int saved) {
    u8250_port *up = to_u8250(port);
    serial_out(up, UART_IER, saved);
    // Changes of the modem lines noted by u8250_cts_blocked while interrupts were off are handled
    // now, as no interrupt will report them again.
    if (up->msr_saved_flags)
        u8250_modem_status(up);
}

// Sends at most one byte of the ring, never the pending flow character.
extern "C" void u8250_poll(uart_port *port, unsigned int bits) {
    u8250_port *up = to_u8250(port);
    unsigned int lsr = serial_in(up, UART_LSR);
    // u8250_rx_chars returns a fresh LSR, so the transmit test below sees the state after
    // reception. If nothing is received here, the error bits just read are saved for later.
    if ((bits & UART_POLL_RX) && (lsr & UART_LSR_DR))
        lsr = u8250_rx_chars(up, lsr);
    else
        u8250_lsr_save(up, lsr);
    if (bits & UART_POLL_MSR)
        u8250_modem_status(up);
    if ((bits & UART_POLL_TX) && (lsr & UART_LSR_THRE)) {
        uart_xmit_ring *ring = &port->state->xmit;
        if (!uart_ring_empty(ring)) {
            serial_out(up, UART_TX, ring->buf[ring->tail]);
            // The mask wraps the tail from UART_XMIT_SIZE - 1 to 0, which needs a size that is a
            // power of two.
            ring->tail = (ring->tail + 1) & (UART_XMIT_SIZE - 1);
            port->icount.tx++;
        }
    }
}

extern "C" int u8250_cts_blocked(uart_port *port) {
    u8250_port *up = to_u8250(port);
    unsigned int msr = serial_in(up, UART_MSR);
    // This read clears the change bits in the UART; they are kept for the next u8250_modem_status.
    // The result is nonzero while CTS is off.
    up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
    return !(msr & UART_MSR_CTS);
}

extern "C" unsigned int u8250_poll_period(uart_port *port) {
    // In jiffies, a little under half the port timeout: 20 gives 8 and 7 gives 1. At 6 or below
    // the subtraction could reach 0 or wrap, so 1 is returned.
    return port->timeout > 6 ? port->timeout / 2 - 2 : 1;
}

// The data path.

// How long a character lasts on the line, in microseconds.
static unsigned int u8250_char_time(u8250_port *up, tty *t) {
    static const unsigned int bit_times[4] = { 8000000, 9000000, 10000000, 11000000 };
    // Without a terminal or a rate, the rate of a line nobody set up.
    unsigned int baud = t ? tty_get_baud_rate(t) : 0;
    if (!baud)
        baud = 9600;
    // The low two LCR bits select 5 to 8 data bits, and the table adds three for start, parity and
    // stop. 8 bits at 9600 give 11000000 / 9600 = 1145, plus 1 to round up: 1146.
    return bit_times[up->lcr & 0x3] / baud + 1;
}

static tty *u8250_tty(uart_port *port) { return port->state ? port->state->port.tty : nullptr; }

// Drains the receiver, starting from an LSR value the caller has already read, and returns the
// last one read so that the caller can test THRE without another access. Runs with the port lock
// held; handing the batch to the terminal is left to u8250_rx_done.
extern "C" unsigned int u8250_rx_chars(u8250_port *up, unsigned int lsr) {
    uart_port *port = &up->port;
    const uart_direct_hooks *direct = port->state ? port->state->direct : nullptr;
    tty *t = u8250_tty(port);
    int budget = 256;
    do {
        // A break can be signalled with no data ready; the character then counts as 0 and the
        // receive register is not read here.
        unsigned int ch = (lsr & UART_LSR_DR) ? serial_in(up, UART_RX) : 0;
        unsigned int flag = TTY_NORMAL;
        port->icount.rx++;
        // Error bits saved by other readers are used once, on the first character of the batch,
        // and then cleared.
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;

        if (lsr & UART_LSR_BRK_ERROR_BITS) {
            if (lsr & UART_LSR_BI) {
                port->icount.brk++;
                // The break's own character, then the one that ends it.
                (void)serial_in(up, UART_RX);
                // Waits one character time between the two reads, so that the second one finds
                // what arrived as the break ended.
                udelay(u8250_char_time(up, t));
                (void)serial_in(up, UART_RX);
                // A break also looks like a framing error, and perhaps a parity error, so these
                // are dropped and it is counted once, as a break.
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                if (direct) {
                    if (direct->break_rx)
                        direct->break_rx(port);
                } else if (port->cons && uart_console_port(port, &u8250_uart_driver) &&
                           !port->sysrq) {
                    // A break on the console opens the SysRq window.
                    port->sysrq = jiffies + 5000;
                    // The break that opens the window is not passed to the terminal.
                    goto next;
                } else {
                    // A second break while the window is open closes it and is then delivered like
                    // an ordinary break.
                    port->sysrq = 0;
                    if ((port->flags & UPF_SAK) && t)
                        do_SAK(t);
                }
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;
            // Counting is done before this mask, so the statistics include errors the terminal did
            // not ask for. Without INPCK, for example, a character with a parity error is counted
            // but delivered as TTY_NORMAL.
            lsr &= port->read_status_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }

        // The character after a console break is a SysRq command; with no
        // SysRq handler in this system it is dropped.
        if (port->sysrq) {
            bool in_window = time_before(jiffies, port->sysrq);
            // One character closes the window, whether or not it came in time. A zero byte, or one
            // that came late, goes on as normal data.
            port->sysrq = 0;
            if (ch && in_window)
                goto next;
        }

        if (direct) {
            if (direct->rx_char)
                direct->rx_char(port, lsr, UART_LSR_OE, ch, flag);
        } else if (t) {
            // With CREAD off, u8250_apply_termios puts DR in the ignore mask; DR accompanies
            // received data, so it is read from the UART and dropped here.
            if (!(lsr & port->ignore_status_mask & ~UART_LSR_OE))
                tty_insert_flip_char(t, (u8)ch, (u8)flag);
            // An overrun concerns a character that was lost, not the one just read, so it gets an
            // entry of its own after it.
            if ((lsr & UART_LSR_OE) && !(port->ignore_status_mask & UART_LSR_OE))
                tty_insert_flip_char(t, 0, TTY_OVERRUN);
        }
    next:
        // The count is tested after each pass, from 256 down to 0, so one call handles at most 257
        // characters and a stuck status bit cannot hold it forever.
        lsr = serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && budget-- > 0);
    return lsr;
}

// Reads MSR, acts on the changes it reports and returns the levels. The read clears the change
// bits, so those saved by earlier readers are merged in first; the saved bits are changes only, so
// the levels returned are current.
extern "C" unsigned int u8250_modem_status(u8250_port *up) {
    uart_port *port = &up->port;
    unsigned int status = serial_in(up, UART_MSR) | up->msr_saved_flags;
    up->msr_saved_flags = 0;
    // Changes are dropped when modem-status interrupts are not wanted or the port has no line
    // state; the level bits are still returned.
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
        uart_line_state *state = port->state;
        const uart_direct_hooks *direct = state->direct;
        tty *t = state->port.tty;
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD) {
            if (direct) {
                if (direct->carrier)
                    direct->carrier(port, status & UART_MSR_DCD);
            } else {
                port->icount.dcd++;
                // With carrier checking on, a rising carrier lets waiting opens proceed and a
                // falling one hangs up the terminal.
                if (test_bit(UART_PORTF_CHECK_CD, &state->port.flags)) {
                    if (status & UART_MSR_DCD)
                        wake_up_interruptible(&state->port.open_wait);
                    else if (t)
                        tty_hangup(t);
                }
            }
        }
        if (status & UART_MSR_DCTS) {
            if (direct) {
                if (direct->cts)
                    direct->cts(port, status & UART_MSR_CTS);
            } else {
                port->icount.cts++;
                if (t && test_bit(UART_PORTF_CTS_FLOW, &state->port.flags)) {
                    // Both branches compare hw_stopped with the new CTS level, so a change that
                    // ends at the level already acted on starts or stops nothing twice.
                    if (t->hw_stopped && (status & UART_MSR_CTS)) {
                        t->hw_stopped = 0;
                        port->ops->start_tx(port);
                        uart_write_wakeup(port);
                    } else if (!t->hw_stopped && !(status & UART_MSR_CTS)) {
                        t->hw_stopped = 1;
                        port->ops->stop_tx(port);
                    }
                }
            }
        }
        // Any change wakes the waiters, which includes ones that no branch above acted on.
        wake_up_interruptible(&state->port.msr_wait);
    }
    return status;
}

// Refills the transmitter once THRE is set, or TEMT in the case of u8250_start_tx. The caller must
// hold the port lock, and port->state must be set because the ring lives there.
extern "C" void u8250_tx_chars(u8250_port *up) {
    uart_port *port = &up->port;
    uart_xmit_ring *ring = &port->state->xmit;
    // The flow character goes ahead of the ring and even while output is stopped, since it may be
    // what lets the other side continue. Ring data waits for the next transmit-ready event.
    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    tty *t = u8250_tty(port);
    if (t && (t->stopped || t->hw_stopped)) {
        u8250_stop_tx(port);
        return;
    }
    if (uart_ring_empty(ring)) {
        // THRI must go off when nothing is left, or the empty transmitter would keep interrupting.
        // u8250_stop_tx is not used here because on a 16C950 it would also hold back bytes still
        // in the FIFO.
        u8250_ier_clear_thri(up);
        return;
    }
    // THRE means the FIFO is empty, so up to tx_loadsz bytes fit without reading the status
    // between them.
    for (unsigned int n = up->tx_loadsz; n && !uart_ring_empty(ring); n--) {
        serial_out(up, UART_TX, ring->buf[ring->tail]);
        ring->tail = (ring->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
    }
    // Writers are woken while up to 255 bytes are still pending, which gives them time to refill
    // the ring before the line goes idle.
    if (uart_ring_pending(ring) < 256)
        uart_write_wakeup(port);
    if (uart_ring_empty(ring))
        u8250_ier_clear_thri(up);
}

// The receive batch goes on with the port lock free.
static void u8250_rx_done(u8250_port *up) {
    uart_line_state *state = up->port.state;
    if (!state)
        return;
    if (state->direct) {
        if (state->direct->rx_done)
            state->direct->rx_done(&up->port);
    } else if (state->port.tty) {
        tty_flip_buffer_push(state->port.tty);
    }
}

// The common service routine of the interrupt handler and both timers. It receives, then handles
// modem changes, then transmits, so that a CTS change seen in this pass already decides whether
// output goes out.
extern "C" void u8250_service_port(u8250_port *up) {
    uart_port *port = &up->port;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    if (lsr & (UART_LSR_DR | UART_LSR_BI)) {
        lsr = u8250_rx_chars(up, lsr);
        // The lock is dropped around the hand-over of the batch. The lsr used afterwards was read
        // before that, and nothing else read from the port is carried across.
        spin_unlock_irqrestore(&port->lock, flags);
        u8250_rx_done(up);
        spin_lock_irqsave(&port->lock, flags);
    }
    u8250_modem_status(up);
    if (lsr & UART_LSR_THRE)
        u8250_tx_chars(up);
    spin_unlock_irqrestore(&port->lock, flags);
}

// Walks the ports of the chain from its head until a whole pass finds no
// port with work.
static irqreturn_t u8250_irq_handler(int irq, void *cookie) {
    u8250_irq_chain *chain = (u8250_irq_chain *)cookie;
    int pass = 0;
    bool handled = false;
    unsigned long flags;
    spin_lock_irqsave(&chain->lock, flags);
    // The head is never null here: u8250_irq_link sets it before requesting the IRQ, and
    // u8250_irq_unlink clears it only after freeing the IRQ.
    list_head *l = chain->head, *end = nullptr;
    do {
        u8250_port *up = list_entry(l, u8250_port, list);
        unsigned int iir = serial_in(up, UART_IIR);
        if (!(iir & UART_IIR_NO_INT)) {
            u8250_service_port(up);
            handled = true;
            // end marks the first idle port since work was last found, and work resets it. With
            // ports A and B, A busy at first: A is served, B becomes end, A is found idle, and the
            // walk stops on reaching B again. An edge-triggered line needs this, since it signals
            // again only after all ports were quiet.
            end = nullptr;
        } else if (up->port.iotype == UPIO_DWAPB && (iir & UART_IIR_BUSY) == UART_IIR_BUSY) {
            // A write to LCR while the UART was busy: read its status, write LCR again.
            (void)*(volatile u32 *)up->port.private_data;
            serial_out(up, UART_LCR, up->lcr);
            handled = true;
            end = nullptr;
        } else if (!end) {
            end = l;
        }
        l = l->next;
        // pass goes up each time the walk returns to the head, and the test sees the old value, so
        // the loop gives up on the 258th return.
        if (l == chain->head && pass++ > U8250_PASS_LIMIT) {
            printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
            break;
        }
    } while (l != end);
    spin_unlock_irqrestore(&chain->lock, flags);
    return handled ? IRQ_CLAIMED : IRQ_UNCLAIMED;
}

static int u8250_irq_link(u8250_port *up) {
    uart_port *port = &up->port;
    list_head *bucket = &u8250_irq_hash[port->irq % U8250_IRQ_HASH];
    u8250_irq_chain *chain = nullptr, *c;
    int ret = 0;
    mutex_guard g(&u8250_hash_mutex);
    // A null link means the table was never used, so all buckets are initialised at once, under
    // the mutex.
    if (!bucket->next)
        for (auto &b : u8250_irq_hash)
            INIT_LIST_HEAD(&b);
    list_for_each_entry(c, bucket, node) {
        if (c->irq == port->irq) {
            chain = c;
            break;
        }
    }
    if (!chain) {
        chain = (u8250_irq_chain *)kzalloc(sizeof(*chain), GFP_KERNEL);
        if (!chain)
            return -ENOMEM;
        __raw_spin_lock_init(&chain->lock, "&(&i->lock)->rlock", nullptr);
        chain->irq = port->irq;
        list_add(&chain->node, bucket);
    }

    {
        // A chain with a head already has its IRQ requested, so joining is enough. The ports form
        // a ring without a separate list head, so adding before the first port puts this one at
        // the end.
        irq_spin_guard cg(&chain->lock);
        if (chain->head) {
            list_add_tail(&up->list, chain->head);
            return 0;
        }
        INIT_LIST_HEAD(&up->list);
        // The head must be set before request_irq, because the handler may run as soon as the IRQ
        // is granted and starts from it.
        chain->head = &up->list;
    }

    // The first port requests the IRQ with the hash mutex held: a port of
    // the same IRQ starting meanwhile waits, so that it joins no chain
    // whose request may still fail. A failure leaves this port alone in
    // the chain, which goes.
    unsigned long irqflags = port->irqflags;
    if (port->flags & UPF_SHARE_IRQ)
        irqflags |= IRQF_SHARABLE;
    ret = request_irq(port->irq, u8250_irq_handler, irqflags, "serial", chain);
    if (ret) {
        {
            irq_spin_guard cg(&chain->lock);
            chain->head = nullptr;
        }
        list_del(&chain->node);
        kfree(chain);
    }
    return ret;
}

static void u8250_irq_unlink(u8250_port *up) {
    uart_port *port = &up->port;
    list_head *bucket = &u8250_irq_hash[port->irq % U8250_IRQ_HASH];
    u8250_irq_chain *chain = nullptr, *c;
    mutex_lock(&u8250_hash_mutex);
    list_for_each_entry(c, bucket, node) {
        if (c->irq == port->irq) {
            chain = c;
            break;
        }
    }
    BUG_ON(!chain);
    // An empty link means this port is alone in the ring, and the mutex keeps others from joining.
    // free_irq comes before the chain lock is taken because it waits for a running handler, which
    // needs that lock. Afterwards no handler can touch the chain freed below.
    if (list_empty(&up->list))
        free_irq(port->irq, chain);
    unsigned long flags;
    spin_lock_irqsave(&chain->lock, flags);
    if (list_empty(&up->list)) {
        chain->head = nullptr;
    } else {
        // If the leaving port is the head, the head moves to the next port first, so the handler
        // never starts from an unlinked one.
        if (chain->head == &up->list)
            chain->head = up->list.next;
        list_del_init(&up->list);
    }
    bool empty = !chain->head;
    spin_unlock_irqrestore(&chain->lock, flags);
    if (empty) {
        list_del(&chain->node);
        kfree(chain);
    }
    mutex_unlock(&u8250_hash_mutex);
}

// Stands in for the interrupt on ports without one: it looks for a pending condition in IIR,
// serves it and arms itself again.
extern "C" void u8250_poll_timer(unsigned long data) {
    u8250_port *up = (u8250_port *)data;
    unsigned int iir = serial_in(up, UART_IIR);
    if (!(iir & UART_IIR_NO_INT))
        u8250_service_port(up);
    mod_timer(&up->timer, jiffies + u8250_poll_period(&up->port));
}

// For UARTs that lose the transmit-ready interrupt: a transmitter that is
// ready while output waits counts as an interrupt.
extern "C" void u8250_backup_timer(unsigned long data) {
    u8250_port *up = (u8250_port *)data;
    uart_port *port = &up->port;
    unsigned int ier = 0;
    if (port->irq) {
        ier = serial_in(up, UART_IER);
        // Interrupts are masked while the timer inspects the UART, so the status is not taken by
        // the handler in between. The decision below therefore uses the shadow up->ier, not the
        // register.
        serial_out(up, UART_IER, 0);
    }
    unsigned int iir = serial_in(up, UART_IIR);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    u8250_lsr_save(up, lsr);
    spin_unlock_irqrestore(&port->lock, flags);
    bool waiting = port->state && (!uart_ring_empty(&port->state->xmit) || port->x_char);
    // All four must hold: no interrupt reported, THRI wanted, output waiting and the transmitter
    // ready. Clearing NO_INT then sends the port through the normal service path.
    if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && waiting &&
        (lsr & UART_LSR_THRE))
        iir &= ~(UART_IIR_NO_INT | 0x0e);
    if (!(iir & UART_IIR_NO_INT))
        u8250_service_port(up);
    if (port->irq)
        serial_out(up, UART_IER, ier);
    // 200 jiffies beyond the polling period, as this timer only backs up an interrupt that
    // normally does the work.
    mod_timer(&up->timer, jiffies + u8250_poll_period(port) + 200);
}

// An IER write that has reached the UART before the code goes on.
static void u8250_ier_write_sync(u8250_port *up, unsigned int value) {
    serial_out(up, UART_IER, value);
    u8 t = up->port.iotype;
    // Writes to memory-mapped registers may be posted on the bus; reading back from the same
    // device forces them out. Port I/O needs no such read.
    if (t == UPIO_MEM || t == UPIO_MEM32 || t == UPIO_DWAPB)
        (void)serial_in(up, UART_LCR);
}

static void u8250_wait_tx_ready(u8250_port *up) {
    // Gives up after 10000 waits of 1 µs, about 10 ms, so a dead transmitter cannot hang the
    // caller. The CTS wait below is limited to about a second and touches the watchdog, as it may
    // run with interrupts off.
    for (int n = 10000; n; n--) {
        unsigned int lsr = serial_in(up, UART_LSR);
        u8250_lsr_save(up, lsr);
        if (lsr & UART_LSR_THRE)
            break;
        udelay(1);
    }
    if (up->port.flags & UPF_CONS_FLOW) {
        for (int n = 1000000; n; n--) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
            touch_softlockup_watchdog();
        }
    }
}

// Each read clears a condition: line errors, received data, the transmit-ready interrupt and modem
// changes. The values are discarded, so call this only when old state should be forgotten.
static void u8250_read_clear(u8250_port *up) {
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
}

// Ports of one board share a control register: iobase 0x1a0 and 0x1a8 both give 0x1bf.
static unsigned long u8250_fourport_ctl(const uart_port *p) { return (p->iobase & 0xfe0) | 0x1f; }

// Eight times the usual 1843200 Hz; u8250_shutdown uses the value of uartclk to tell whether the
// fast mode is on.
#define RSA_CLOCK 14745600

// Brings the port up in a fixed order: wake and reset the chip, check that it answers, test its
// transmit interrupt, attach the timer or IRQ, then enable receive interrupts last. The tests use
// the UART's interrupt logic directly, so they must precede the final IER value.
extern "C" int u8250_startup(uart_port *port) {
    u8250_port *up = to_u8250(port);
    unsigned long flags;
    // A type beyond the table gets the entry of the unknown type instead of reading past the end.
    up->capabilities = u8250_types[port->type > PORT_MAX_8250 ? 0 : port->type].flags;
    up->mcr = 0;
    if (up->cur_iotype != port->iotype)
        u8250_select_access(port);

    if (port->type == PORT_16C950) {
        // Out of power-down and reset.
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        u8250_icr_write(up, 0x0c, 0);
        serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }
    if (port->type == PORT_RSA) {
        if (port->uartclk != RSA_CLOCK) {
            spin_lock_irqsave(&port->lock, flags);
            u8250_rsa_enable(up);
            spin_unlock_irqrestore(&port->lock, flags);
        }
        // The clock is tested again because u8250_rsa_enable may have changed it.
        if (port->uartclk == RSA_CLOCK)
            serial_out(up, UART_RSA_FRR, 0);
    }

    u8250_clear_fifos(up);
    u8250_read_clear(up);
    // All ones is what a bus returns when no device responds, and a UART just cleared would not
    // show every status and error bit. UPF_BUGGY_UART skips the test.
    if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n",
               port->line + u8250_uart_driver.minor - 64);
        return -ENODEV;
    }

    if (port->type == PORT_16850) {
        // Receive and transmit trigger levels of 96.
        serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
        // With the bank value in LCR, these offsets reach other registers than IER and the receive
        // buffer. The two control writes differ in bit 7, which selects the direction whose level,
        // 0x60 = 96, is written next.
        unsigned int fctr = serial_in(up, UART_IER) & 0x7f;
        serial_out(up, UART_IER, fctr | 0x30);
        serial_out(up, UART_RX, 0x60);
        serial_out(up, UART_IER, fctr | 0xb0);
        serial_out(up, UART_RX, 0x60);
        serial_out(up, UART_LCR, 0);
    }

    up->bugs &= ~UART_BUG_THRE;
    if (port->irq) {
        // Does the transmit-ready interrupt come back when IER is rewritten?
        bool shared = port->irqflags & IRQF_SHARABLE;
        // The line may already serve other devices, and this port is in no chain yet, so no
        // handler could quiet the interrupt the test raises.
        if (shared)
            disable_irq_nosync(port->irq);
        spin_lock_irqsave(&port->lock, flags);
        // The transmitter must be ready first, or the missing interrupt would prove nothing.
        u8250_wait_tx_ready(up);
        u8250_ier_write_sync(up, UART_IER_THRI);
        udelay(1);
        unsigned int iir1 = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        u8250_ier_write_sync(up, UART_IER_THRI);
        udelay(1);
        unsigned int iir2 = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        spin_unlock_irqrestore(&port->lock, flags);
        if (shared)
            enable_irq(port->irq);
        // The first IIR read acknowledges the interrupt. If enabling THRI again then raises none,
        // the UART signals only once, and the backup timer is needed.
        if (!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT))
            up->bugs |= UART_BUG_THRE;
    }

    if (!port->irq) {
        // This relies on the timer function being the polling one, which u8250_shutdown restores.
        // UART_BUG_THRE is set only for ports with an IRQ, so the two timers are never both
        // wanted.
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + u8250_poll_period(port));
    } else {
        int ret = u8250_irq_link(up);
        if (ret)
            return ret;
    }
    // The backup timer starts once the port is in its chain: a failed
    // start-up leaves no timer behind.
    if (up->bugs & UART_BUG_THRE) {
        up->timer.function = u8250_backup_timer;
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + u8250_poll_period(port) + 200);
    }

    serial_out(up, UART_LCR, UART_LCR_WLEN8);

    spin_lock_irqsave(&port->lock, flags);
    if (port->flags & UPF_FOURPORT) {
        if (!port->irq)
            port->mctrl |= TIOCM_OUT1;
    } else if (port->irq) {
        // On PC-style boards OUT2 connects the UART's interrupt output to the bus, so without it
        // the IRQ would stay silent.
        port->mctrl |= TIOCM_OUT2;
    }
    u8250_set_mctrl(port, port->mctrl);
    if (!skip_txen_test && !(port->flags & UPF_NO_TXEN_TEST)) {
        // A transmitter that is idle but raises no interrupt when enabled.
        serial_out(up, UART_IER, UART_IER_THRI);
        unsigned int lsr = serial_in(up, UART_LSR);
        unsigned int iir = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        // An empty transmitter should interrupt as soon as THRI is set. If it does not,
        // u8250_start_tx sends the first bytes itself. A good result clears a mark left by an
        // earlier start.
        if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
            up->bugs |= UART_BUG_TXEN;
        else
            up->bugs &= ~UART_BUG_TXEN;
    }
    spin_unlock_irqrestore(&port->lock, flags);

    // The tests above left conditions pending; they and the saved flags are dropped so that old
    // errors are not attached to the first character received.
    u8250_read_clear(up);
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;
    // THRI stays off until u8250_start_tx has something to send.
    up->ier = UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);

    if (port->flags & UPF_FOURPORT) {
        udelay(1);
        outb(0x80, u8250_fourport_ctl(port));
        (void)inb(u8250_fourport_ctl(port));
    }
    return 0;
}

extern "C" void u8250_shutdown(uart_port *port) {
    u8250_port *up = to_u8250(port);
    unsigned long flags;
    // Interrupts go off first, in the shadow too, so nothing new is raised while the rest is taken
    // down. The timer and the IRQ chain go last.
    up->ier = 0;
    serial_out(up, UART_IER, 0);

    spin_lock_irqsave(&port->lock, flags);
    if (port->flags & UPF_FOURPORT) {
        (void)inb(u8250_fourport_ctl(port));
        port->mctrl |= TIOCM_OUT1;
    } else {
        port->mctrl &= ~TIOCM_OUT2;
    }
    u8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);

    // A break still in progress would otherwise hold the line after the port is closed.
    serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
    u8250_clear_fifos(up);
    if (port->type == PORT_RSA && port->uartclk == RSA_CLOCK) {
        spin_lock_irqsave(&port->lock, flags);
        unsigned int mode = serial_in(up, UART_RSA_MSR);
        if (mode & UART_RSA_MSR_FIFO) {
            serial_out(up, UART_RSA_MSR, mode & ~UART_RSA_MSR_FIFO);
            mode = serial_in(up, UART_RSA_MSR);
        }
        // The clock returns to the normal rate only if the register confirms that the fast mode is
        // off; otherwise uartclk keeps matching the hardware.
        if (!(mode & UART_RSA_MSR_FIFO))
            port->uartclk = 1843200;
        spin_unlock_irqrestore(&port->lock, flags);
    }
    (void)serial_in(up, UART_RX);

    // Both timer functions arm themselves again, so a running one must be waited for, and only
    // then may the function be replaced.
    del_timer_sync(&up->timer);
    up->timer.function = u8250_poll_timer;
    if (port->irq)
        u8250_irq_unlink(up);
}

// Line settings.
extern "C" void u8250_apply_termios(uart_port *port, ktermios *termios, ktermios *old) {
    u8250_port *up = to_u8250(port);
    tcflag_t cflag = termios->c_cflag, iflag = termios->c_iflag;
    // Moves the character-size field down to the low two LCR bits, where 0 to 3 mean 5 to 8 data
    // bits.
    unsigned int cval = (cflag & CSIZE) >> 8;
    if (cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (cflag & PARENB)
        cval |= UART_LCR_PARITY;
    if (!(cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (cflag & CMSPAR)
        cval |= UART_LCR_SPAR;

    // The limits follow from a 16-bit divisor: 0xffff0 is 16 * 0xffff, the slowest rate, and a
    // divisor of 1 is the fastest. At 1843200 Hz the range is 1 to 115200.
    unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 0xffff0,
                                           port->uartclk / 16);
    unsigned int quot;
    if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
        quot = 0x8001;
    else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
        quot = 0x8002;
    else
        quot = uart_get_divisor(port, baud);
    // A divisor of 0x100 becomes 0x101, an error of under half a percent.
    if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
        quot++;

    unsigned int fcr = 0;
    // Below 2400 baud the FIFO is enabled without the type's trigger level, so slow characters are
    // not held back until several have gathered.
    if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1)
        fcr = baud < 2400 ? UART_FCR_ENABLE : u8250_types[port->type].fcr;
    if ((up->capabilities & UART_CAP_AFE) && port->fifosize >= 32) {
        // Changes only the shadow; u8250_set_mctrl at the end writes it to MCR.
        up->mcr &= ~UART_MCR_AFE;
        if (cflag & CRTSCTS)
            up->mcr |= UART_MCR_AFE;
    }

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // Also sets the pace of the timers, which derive their period from port->timeout.
    uart_update_timeout(port, cflag, baud);
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (iflag & INPCK)
        port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (iflag & (BRKINT | PARMRK))
        port->read_status_mask |= UART_LSR_BI;
    port->ignore_status_mask = 0;
    if (iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (iflag & IGNBRK) {
        // Ignored breaks are dropped in u8250_rx_chars; overruns are ignored as well only if
        // parity errors are too.
        port->ignore_status_mask |= UART_LSR_BI;
        if (iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(cflag & CREAD))
        port->ignore_status_mask |= UART_LSR_DR;

    up->ier &= ~UART_IER_MSI;
    // Modem interrupts are needed when CTS controls output, when carrier matters because CLOCAL is
    // off, or when carrier carries a time pulse.
    if (!(up->bugs & UART_BUG_NOMSR) &&
        ((port->flags & UPF_HARDPPS_CD) || (cflag & CRTSCTS) || !(cflag & CLOCAL)))
        up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE)
        up->ier |= UART_IER_UUE | UART_IER_SLEEP;
    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & UART_CAP_EFR) {
        serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
        serial_out(up, UART_EFR, (cflag & CRTSCTS) ? UART_EFR_CTS : 0);
    }
    // Opens the divisor latches. The lock must cover everything up to the write of cval, since
    // until then data and IER accesses would hit the divisor.
    serial_out(up, UART_LCR, (up->capabilities & UART_NATSEMI) ? UART_LCR_E0_BANK
                                                              : cval | UART_LCR_DLAB);
    serial_out(up, UART_DLL, quot & 0xff);
    serial_out(up, UART_DLM, quot >> 8 & 0xff);
    // The 16750 accepts its 64-byte FIFO mode only while DLAB is set, so its FCR is written here
    // and not after LCR is closed.
    if (port->type == PORT_16750)
        serial_out(up, UART_FCR, fcr);
    serial_out(up, UART_LCR, cval);
    // The shadow is used later by u8250_set_break, by the character time and by the handler when
    // it repeats a lost LCR write.
    up->lcr = cval;
    if (port->type != PORT_16750) {
        // The FIFO is enabled first and its trigger level set by a second write, since the other
        // FCR bits may not take effect until the FIFO is on.
        if (fcr & UART_FCR_ENABLE)
            serial_out(up, UART_FCR, UART_FCR_ENABLE);
        serial_out(up, UART_FCR, fcr);
    }
    u8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
    // Reports the rate actually chosen back to the caller. A requested rate of 0 means hang up and
    // is left as it is.
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}
