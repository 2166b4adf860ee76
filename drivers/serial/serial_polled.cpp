// Polled and direct access to UARTs: the registry of drivers that offer it,
// the console that writes with the port's interrupts masked, and the
// product's modules taking a port for themselves. Everything written here
// goes through the port's transmit ring, so console text, terminal output
// and direct output leave the UART in the order they were queued.
#include <xumel/bitops.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/sched.h>
#include <xumel/serial_core.h>
#include <xumel/string.h>

#include "serial_internal.h"

static LIST_HEAD(uart_polled_registry);
static DEFINE_MUTEX(uart_polled_mutex);

static char polled_console_buf[UART_XMIT_SIZE];
uart_line_state polled_console_state;

extern "C" void uart_register_polled(uart_port_driver *drv) {
    mutex_lock(&uart_polled_mutex);
    list_add_tail(&drv->registry, &uart_polled_registry);
    mutex_unlock(&uart_polled_mutex);

    console *co = drv->cons;
    if (drv->polled_count && co && !(co->flags & CONSOLE_ENABLED)) {
        co->write = polled_console_write;
        co->device = uart_console_tty_driver;
        co->setup = polled_console_setup;
        co->flags = CONSOLE_REPLAY;
        co->data = drv;
        co->index = -1;
        register_console(co);
    }
}
EXPORT_KSYM(uart_register_polled);

extern "C" void uart_unregister_polled(uart_port_driver *drv) {
    if (drv->polled_count && drv->cons)
        unregister_console(drv->cons);
    mutex_lock(&uart_polled_mutex);
    list_del(&drv->registry);
    mutex_unlock(&uart_polled_mutex);
}
EXPORT_KSYM(uart_unregister_polled);

extern "C" int polled_console_setup(console *co, char *options) {
    uart_port_driver *drv = (uart_port_driver *)co->data;
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (co->index < 0 || co->index >= drv->polled_count)
        return -ENODEV;
    uart_port *port = drv->polled_ports[co->index];
    if (!port || (!port->iobase && !port->membase))
        return -ENODEV;
    if (port->ops->console_defaults) {
        int err = port->ops->console_defaults(port, &baud, &parity, &bits, &flow);
        if (err)
            return err;
    }
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    uart_set_options(port, co, baud, parity, bits, flow);

    // A port already attached to its line keeps the line's state; the
    // static ring serves a line that has none yet.
    uart_line_state *state = port->state ? port->state : &polled_console_state;
    if (state == &polled_console_state || !state->xmit.buf) {
        irq_spin_guard g(&port->lock);
        state->xmit.buf = polled_console_buf;
        state->xmit.head = state->xmit.tail = 0;
        state->ring_flags |= UART_RING_STATIC;
    }
    port->state = state;
    return 0;
}

// Waits in steps of 1 us: at most 10000 for room for one character, and
// 10000 without progress while draining.
#define POLLED_WAIT 10000

extern "C" void polled_console_write(console *co, const char *s, unsigned int count)
    NO_THREAD_SAFETY_ANALYSIS {
    uart_port_driver *drv = (uart_port_driver *)co->data;
    uart_port *port = drv->polled_ports[co->index];
    const uart_hw_ops *ops = port->ops;
    touch_softlockup_watchdog();
    if (!count)
        return;

    // From the SysRq path or during an oops the lock may be held by the
    // code that stopped: write without it rather than wait.
    unsigned long flags;
    bool locked;
    if (port->sysrq || oops_in_progress) {
        local_irq_save(flags);
        locked = spin_trylock(&port->lock);
        if (!locked)
            local_irq_restore(flags);
    } else {
        spin_lock_irqsave(&port->lock, flags);
        locked = true;
    }

    unsigned int saved;
    if (!ops->poll_begin(port, &saved)) {
        uart_xmit_ring *ring = &port->state->xmit;
        int wait = POLLED_WAIT;
        for (unsigned int i = 0; i < count;) {
            ops->poll(port, UART_POLL_TX);
            int need = s[i] == '\n' ? 2 : 1;
            if (uart_ring_space(ring) < need) {
                if (--wait > 0) {
                    udelay(1);
                    continue;
                }
                if ((port->flags & UPF_CONS_FLOW) && ops->cts_blocked) {
                    for (int n = 1000000; n && ops->cts_blocked(port); n--) {
                        udelay(1);
                        touch_softlockup_watchdog();
                    }
                }
                wait = POLLED_WAIT;
                ops->poll(port, UART_POLL_TX);
                if (uart_ring_space(ring) < need) {
                    i++; // dropped
                    continue;
                }
            }
            if (s[i] == '\n') {
                ring->buf[ring->head] = '\r';
                ring->head = (ring->head + 1) & (UART_XMIT_SIZE - 1);
            }
            ring->buf[ring->head] = s[i++];
            ring->head = (ring->head + 1) & (UART_XMIT_SIZE - 1);
            wait = POLLED_WAIT;
        }

        int pending = uart_ring_pending(ring);
        wait = POLLED_WAIT;
        while (pending) {
            ops->poll(port, UART_POLL_TX);
            int now = uart_ring_pending(ring);
            if (now != pending) {
                pending = now;
                wait = POLLED_WAIT;
            } else if (--wait <= 0) {
                break;
            } else {
                udelay(1);
            }
        }
        ops->poll_end(port, saved);
    }

    if (locked)
        spin_unlock_irqrestore(&port->lock, flags);
    if (test_bit(PORTF_INITIALIZED, &port->state->port.flags))
        uart_write_wakeup(port);
}

// Unchecked: the registry mutex is skipped when forced.
extern "C" uart_port *uart_get_direct_port(const char *name, int index, int force)
    NO_THREAD_SAFETY_ANALYSIS {
    uart_port *port = nullptr;
    uart_port_driver *drv = nullptr, *d;
    if (!force)
        mutex_lock(&uart_polled_mutex);
    list_for_each_entry(d, &uart_polled_registry, registry) {
        if (!strcmp(d->dev_name, name)) {
            drv = d;
            break;
        }
    }
    // A negative index lies outside the table as well.
    if (!drv || index < 0 || index >= drv->polled_count || !drv->polled_ports[index])
        goto out;
    if (!try_module_get(drv->owner))
        goto out;
    port = drv->polled_ports[index];
    if (force) {
        port->flags |= UPF_DIRECT;
    } else {
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        if (port->flags & (UPF_DIRECT | UPF_TTY_OPEN)) {
            spin_unlock_irqrestore(&port->lock, flags);
            module_put(drv->owner);
            port = nullptr;
            goto out;
        }
        port->flags |= UPF_DIRECT;
        spin_unlock_irqrestore(&port->lock, flags);
    }
out:
    if (!force)
        mutex_unlock(&uart_polled_mutex);
    return port;
}
EXPORT_KSYM(uart_get_direct_port);

// Unchecked: the registry mutex is skipped when forced.
extern "C" int uart_put_direct_port(uart_port *port, int force) NO_THREAD_SAFETY_ANALYSIS {
    int ret = -EINVAL;
    uart_port_driver *drv;
    if (!force)
        mutex_lock(&uart_polled_mutex);
    list_for_each_entry(drv, &uart_polled_registry, registry) {
        int i;
        for (i = 0; i < drv->polled_count && drv->polled_ports[i] != port; i++)
            ;
        if (i == drv->polled_count)
            continue;
        // The module reference goes with the taken flag: a second release
        // finds the flag clear and drops nothing.
        bool held;
        if (force) {
            held = port->flags & UPF_DIRECT;
            port->flags &= ~UPF_DIRECT;
        } else {
            unsigned long flags;
            spin_lock_irqsave(&port->lock, flags);
            held = port->flags & UPF_DIRECT;
            port->flags &= ~UPF_DIRECT;
            spin_unlock_irqrestore(&port->lock, flags);
        }
        if (held)
            module_put(drv->owner);
        ret = 0;
        break;
    }
    if (!force)
        mutex_unlock(&uart_polled_mutex);
    return ret;
}
EXPORT_KSYM(uart_put_direct_port);

// Unchecked: the port lock is taken only when take_lock asks for it.
extern "C" int uart_direct_write(uart_port *port, const char *buf, int count, int take_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags = 0;
    if (take_lock)
        spin_lock_irqsave(&port->lock, flags);
    int n = 0;
    if (port->state && port->state->xmit.buf) {
        n = uart_ring_copy(&port->state->xmit, buf, count);
        if (n)
            port->ops->start_tx(port);
    }
    if (take_lock)
        spin_unlock_irqrestore(&port->lock, flags);
    return n;
}
EXPORT_KSYM(uart_direct_write);
