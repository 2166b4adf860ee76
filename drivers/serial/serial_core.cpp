// The serial core: UART drivers and their ports, the per-line transmit ring
// and wake-up tasklet, and the helpers drivers share (timeouts, divisors,
// console options and writing, matching ports).
#include <xumel/bitops.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/serial_core.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "serial_internal.h"

extern "C" void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud) {
    // 5 to 8 data bits plus the start and one stop bit.
    unsigned int bits = 7 + ((cflag & CSIZE) >> 8);
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    if (!baud)
        baud = 9600;
    port->timeout = port->fifosize * 1000 * bits / baud + 20;
}
EXPORT_KSYM(uart_update_timeout);

extern "C" unsigned int uart_get_divisor(uart_port *port, unsigned int baud) {
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    if (!baud)
        baud = 9600;
    return (port->uartclk + 8 * baud) / (16 * baud);
}
EXPORT_KSYM(uart_get_divisor);

// The substitute for 38400 from the port's speed field.
static unsigned int uart_alt_baud(const uart_port *port) {
    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:
        return 57600;
    case UPF_SPD_VHI:
        return 115200;
    case UPF_SPD_SHI:
        return 230400;
    case UPF_SPD_WARP:
        return 460800;
    }
    return 38400;
}

// The rate of the new settings when the port can do it; else that of the
// old settings, else 9600, written back into the new settings. A rate of
// 0 (hang-up) is taken as 9600 and leaves the settings alone.
extern "C" unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, ktermios *old,
                                           unsigned int min, unsigned int max) {
    bool hung_up = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        if (baud == 38400)
            baud = uart_alt_baud(port);
        if (!baud) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;
        termios->c_cflag &= ~CBAUD;
        unsigned int next = 9600;
        if (old) {
            next = tty_termios_baud_rate(old);
            old = nullptr;
        }
        if (!hung_up)
            tty_termios_encode_baud_rate(termios, next, next);
    }
    // Nothing in range: a rate the divisor can be computed from.
    return 9600;
}
EXPORT_KSYM(uart_get_baud_rate);

extern "C" void uart_console_write(uart_port *port, const char *s, unsigned int count,
                                   void (*putchar)(uart_port *, int)) {
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}
EXPORT_KSYM(uart_console_write);

// "115200n8r": the rate, then a parity, a data-bits digit and a flow
// character, each when present.
extern "C" void uart_parse_options(const char *options, int *baud, int *parity, int *bits,
                                   int *flow) {
    const char *s = options;
    *baud = simple_strtoul(s, nullptr, 10);
    while (isdigit(*s))
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}
EXPORT_KSYM(uart_parse_options);

// Rate codes for console options: the first row not above the rate.
static const struct {
    unsigned int rate;
    tcflag_t code;
} uart_console_rates[] = {
    { 921600, B921600 }, { 460800, B460800 }, { 230400, B230400 }, { 115200, B115200 },
    { 57600, B57600 },   { 38400, B38400 },   { 19200, B19200 },   { 9600, B9600 },
    { 4800, B4800 },     { 2400, B2400 },     { 1200, B1200 },
};

extern "C" int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits,
                                int flow) {
    __raw_spin_lock_init(&port->lock, "&(&port->lock)->rlock", nullptr);
    ktermios termios = {};
    tcflag_t code = B38400; // below 1200
    for (auto &r : uart_console_rates) {
        if (r.rate <= (unsigned int)baud) {
            code = r.code;
            break;
        }
    }
    termios.c_cflag = code | CREAD | HUPCL | CLOCAL | (bits == 7 ? CS7 : CS8);
    if (parity == 'o' || parity == 'O')
        termios.c_cflag |= PARENB | PARODD;
    else if (parity == 'e' || parity == 'E')
        termios.c_cflag |= PARENB;
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, nullptr);
    if (co)
        co->cflag = termios.c_cflag;
    return 0;
}
EXPORT_KSYM(uart_set_options);

extern "C" int uart_match_port(uart_port *a, uart_port *b) {
    if (a->iotype != b->iotype)
        return 0;
    switch (a->iotype) {
    case UPIO_PORT:
        return a->iobase == b->iobase;
    case UPIO_HUB6:
        return a->iobase == b->iobase && a->hub6 == b->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_DWAPB:
        if (a->mapbase || b->mapbase)
            return a->mapbase == b->mapbase;
        return a->membase == b->membase;
    }
    return 0;
}
EXPORT_KSYM(uart_match_port);

// The console's line when it lies in the table and has an address, else
// the first port that has one; the index equals nr when none has.
extern "C" uart_port *uart_console_choose_port(uart_port *ports, int nr, console *co) {
    int idx = co->index;
    if (idx < 0 || idx >= nr || (!ports[idx].iobase && !ports[idx].membase)) {
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase || ports[idx].membase)
                break;
    }
    co->index = idx;
    return &ports[idx];
}

extern "C" tty_driver *uart_console_tty_driver(console *co, int *index) {
    uart_port_driver *drv = (uart_port_driver *)co->data;
    *index = co->index;
    return drv->tty_driver;
}
EXPORT_KSYM(uart_console_tty_driver);

extern "C" void uart_write_wakeup(uart_port *port) {
    uart_line_state *state = port->state;
    if (state->ring_flags & UART_RING_TASKLET)
        tasklet_schedule(&state->tlet);
}
EXPORT_KSYM(uart_write_wakeup);

int uart_ring_copy(uart_xmit_ring *ring, const char *buf, int count) {
    int copied = 0;
    while (count > 0) {
        // The free space up to the end of the buffer, or up to the tail.
        int c = min(uart_ring_space(ring), UART_XMIT_SIZE - ring->head);
        if (c > count)
            c = count;
        if (c <= 0)
            break;
        memcpy(ring->buf + ring->head, buf, c);
        ring->head = (ring->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        copied += c;
    }
    return copied;
}

// Drivers and their lines.

// Serialises adding and removing ports of all drivers; taken before a
// line's port mutex.
static DEFINE_MUTEX(uart_port_mutex);

static void uart_wakeup_tasklet_fn(unsigned long data) {
    uart_line_state *state = (uart_line_state *)data;
    tty *t = tty_port_tty_get(&state->port);
    if (t) {
        tty_wakeup(t);
        tty_kref_put(t);
    }
}

void uart_set_power_state(uart_line_state *state, int pm) {
    uart_port *port = state->uart_port;
    if (state->pm_state == pm)
        return;
    if (port->ops->pm)
        port->ops->pm(port, pm, state->pm_state);
    state->pm_state = pm;
}

void uart_apply_line_settings(uart_line_state *state, ktermios *old) {
    tty *t = state->port.tty;
    uart_port *port = state->uart_port;
    if (!t || !t->termios || port->type == 0)
        return;
    ktermios *termios = t->termios;
    if (termios->c_cflag & CRTSCTS)
        set_bit(UART_PORTF_CTS_FLOW, &state->port.flags);
    else
        clear_bit(UART_PORTF_CTS_FLOW, &state->port.flags);
    if (termios->c_cflag & CLOCAL)
        clear_bit(UART_PORTF_CHECK_CD, &state->port.flags);
    else
        set_bit(UART_PORTF_CHECK_CD, &state->port.flags);
    port->ops->set_termios(port, termios, old);
}

extern "C" int uart_register_driver(uart_port_driver *drv) {
    drv->state = (uart_line_state *)kzalloc(sizeof(uart_line_state) * drv->nr, GFP_KERNEL);
    if (!drv->state)
        return -ENOMEM;
    tty_driver *normal = alloc_tty_driver(drv->nr);
    if (!normal) {
        kfree(drv->state);
        drv->state = nullptr;
        return -ENOMEM;
    }
    drv->tty_driver = normal;
    normal->owner = drv->owner;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->flags = TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_tty_ops);

    for (int i = 0; i < drv->nr; i++) {
        uart_line_state *state = &drv->state[i];
        tty_port_init(&state->port);
        state->port.close_pause = 500;
        state->port.drain_timeout = 30000;
        if (!(state->ring_flags & UART_RING_TASKLET)) {
            tasklet_init(&state->tlet, uart_wakeup_tasklet_fn, (unsigned long)state);
            state->ring_flags |= UART_RING_TASKLET;
        }
    }

    int ret = tty_register_driver(normal);
    if (ret) {
        put_tty_driver(normal);
        drv->tty_driver = nullptr;
        kfree(drv->state);
        drv->state = nullptr;
    }
    return ret;
}
EXPORT_KSYM(uart_register_driver);

extern "C" void uart_unregister_driver(uart_port_driver *drv) {
    tty_driver *p = drv->tty_driver;
    tty_unregister_driver(p);
    put_tty_driver(p);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}
EXPORT_KSYM(uart_unregister_driver);

static const char *uart_type_text(uart_port *port) {
    const char *s = port->ops->type ? port->ops->type(port) : nullptr;
    return s ? s : "unknown";
}

static void uart_report_port(uart_port_driver *drv, uart_port *port) {
    char address[64];
    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_DWAPB:
        if (port->mapbase)
            snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        else
            snprintf(address, sizeof(address), "MMIO 0x%llx membase %p",
                     (unsigned long long)port->mapbase, port->membase);
        break;
    default:
        strlcpy(address, "*unknown*", sizeof(address));
        break;
    }
    printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
           port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + port->line, address,
           port->irq, uart_type_text(port));
}

static bool uart_enabled_console(uart_port_driver *drv, uart_port *port) {
    return drv->cons && drv->cons->index == (int)port->line && (drv->cons->flags & CONSOLE_ENABLED);
}

extern "C" int uart_add_one_port(uart_port_driver *drv, uart_port *port) {
    if (port->line >= (unsigned int)drv->nr) {
        printk(KERN_INFO "%s:%d: uport->line %d >= drv->nr %d\n", "uart_add_one_port", __LINE__,
               port->line, drv->nr);
        return -EINVAL;
    }
    uart_line_state *state = &drv->state[port->line];
    mutex_guard pg(&uart_port_mutex);
    mutex_guard lg(&state->port.mutex);
    if (state->uart_port) {
        printk(KERN_INFO "%s:%d: state->uart_port already set\n", "uart_add_one_port", __LINE__);
        return -EINVAL;
    }

    state->uart_port = port;
    state->pm_state = -1;
    port->cons = drv->cons;
    // Text the console queued before the line existed stays in order.
    if (port->state && port->state != state) {
        irq_spin_guard g(&port->lock);
        uart_line_state *old = port->state;
        state->xmit = old->xmit;
        state->ring_flags |= old->ring_flags;
    }
    port->state = state;

    // An enabled console's lock may be in use right now.
    if (!uart_enabled_console(drv, port))
        __raw_spin_lock_init(&port->lock, "&(&uport->lock)->rlock", nullptr);

    if (port->iobase || port->mapbase || port->membase) {
        int flags = 0;
        if (port->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        if (port->flags & UPF_BOOT_AUTOCONF) {
            if (!(port->flags & UPF_FIXED_TYPE)) {
                port->type = 0;
                flags |= UART_CONFIG_TYPE;
            }
            port->ops->config_port(port, flags);
        }
    }

    if (port->type) {
        uart_report_port(drv, port);
        uart_set_power_state(state, UART_PM_ON);
        {
            irq_spin_guard g(&port->lock);
            port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
        }
        if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
            register_console(port->cons);
        if (!uart_console_port(port, drv))
            uart_set_power_state(state, UART_PM_OFF);
    }

    device *dev = tty_register_device(drv->tty_driver, port->line, port->dev);
    if (IS_ERR(dev))
        printk(KERN_ERR "Cannot register tty device on line %d\n", port->line);

    port->flags &= ~UPF_DEAD;
    return 0;
}
EXPORT_KSYM(uart_add_one_port);

extern "C" int uart_remove_one_port(uart_port_driver *drv, uart_port *port) {
    uart_line_state *state = &drv->state[port->line];
    if (state->uart_port != port)
        printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->uart_port, port);

    mutex_lock(&uart_port_mutex);
    mutex_lock(&state->port.mutex);
    port->flags |= UPF_DEAD;
    mutex_unlock(&state->port.mutex);

    tty_unregister_device(drv->tty_driver, port->line);
    tty *t = tty_port_tty_get(&state->port);
    if (t) {
        tty_vhangup(t);
        tty_kref_put(t);
    }
    if (port->type)
        port->ops->release_port(port);
    port->type = 0;
    if (state->ring_flags & UART_RING_TASKLET)
        tasklet_kill(&state->tlet);
    state->uart_port = nullptr;
    mutex_unlock(&uart_port_mutex);
    return 0;
}
EXPORT_KSYM(uart_remove_one_port);

// Power transitions.

extern "C" int uart_suspend_port(uart_port_driver *drv, uart_port *port) {
    uart_line_state *state = &drv->state[port->line];
    mutex_guard g(&state->port.mutex);
    bool console = uart_console_port(port, drv);
    if (!console_suspend_enabled && console)
        return 0;
    port->suspended = 1;

    if (test_bit(PORTF_INITIALIZED, &state->port.flags)) {
        set_bit(UART_PORTF_SUSPENDED, &state->port.flags);
        clear_bit(PORTF_INITIALIZED, &state->port.flags);
        {
            irq_spin_guard lg(&port->lock);
            port->ops->stop_tx(port);
            port->ops->set_mctrl(port, 0);
            port->ops->stop_rx(port);
        }
        int tries = 3;
        while (!port->ops->tx_empty(port) && tries--)
            msleep(10);
        if (!port->ops->tx_empty(port))
            printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n",
                   port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", drv->dev_name,
                   drv->tty_driver->name_base + port->line);
        port->ops->shutdown(port);
    }
    if (console)
        console_stop(port->cons);
    uart_set_power_state(state, UART_PM_OFF);
    return 0;
}
EXPORT_KSYM(uart_suspend_port);

// The console's saved settings, or those of the attached terminal.
static void uart_console_settings(uart_line_state *state, uart_port *port, ktermios *termios) {
    *termios = {};
    termios->c_cflag = port->cons->cflag;
    if (!termios->c_cflag && state->port.tty && state->port.tty->termios) {
        *termios = *state->port.tty->termios;
    } else {
        termios->c_ispeed = tty_termios_input_baud_rate(termios);
        termios->c_ospeed = tty_termios_baud_rate(termios);
    }
}

extern "C" int uart_resume_port(uart_port_driver *drv, uart_port *port) {
    uart_line_state *state = &drv->state[port->line];
    mutex_guard g(&state->port.mutex);
    bool console = uart_console_port(port, drv);
    ktermios termios;
    if (!console_suspend_enabled && console) {
        uart_console_settings(state, port, &termios);
        port->ops->set_termios(port, &termios, nullptr);
        return 0;
    }
    port->suspended = 0;
    if (console) {
        uart_set_power_state(state, UART_PM_ON);
        uart_console_settings(state, port, &termios);
        port->ops->set_termios(port, &termios, nullptr);
        console_start(port->cons);
    }
    if (test_bit(UART_PORTF_SUSPENDED, &state->port.flags)) {
        uart_set_power_state(state, UART_PM_ON);
        {
            irq_spin_guard lg(&port->lock);
            port->ops->set_mctrl(port, 0);
        }
        if (port->ops->startup(port)) {
            uart_line_shutdown(state);
        } else {
            uart_apply_line_settings(state, nullptr);
            {
                irq_spin_guard lg(&port->lock);
                port->ops->set_mctrl(port, port->mctrl);
                port->ops->start_tx(port);
            }
            set_bit(PORTF_INITIALIZED, &state->port.flags);
        }
        clear_bit(UART_PORTF_SUSPENDED, &state->port.flags);
    }
    return 0;
}
EXPORT_KSYM(uart_resume_port);

// The driver's report file in /proc/tty/driver.

static void uart_serinfo_line(seq_file *m, uart_port_driver *drv, int line) {
    uart_line_state *state = &drv->state[line];
    uart_port *port = state->uart_port;
    bool mmio = port->iotype > UPIO_HUB6;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", line, uart_type_text(port),
               mmio ? "mmio:0x" : "port:",
               mmio ? (unsigned long long)port->mapbase : (unsigned long long)port->iobase,
               port->irq);
    if (!port->type || !capable(PRIV_ADMIN)) {
        seq_putc(m, '\n');
        return;
    }

    unsigned int status;
    {
        mutex_guard g(&state->port.mutex);
        int pm = state->pm_state;
        if (pm)
            uart_set_power_state(state, UART_PM_ON);
        {
            irq_spin_guard lg(&port->lock);
            status = port->ops->get_mctrl(port);
        }
        if (pm)
            uart_set_power_state(state, pm);
    }
    seq_printf(m, " tx:%d rx:%d", port->icount.tx, port->icount.rx);
    if (port->icount.frame)
        seq_printf(m, " fe:%d", port->icount.frame);
    if (port->icount.parity)
        seq_printf(m, " pe:%d", port->icount.parity);
    if (port->icount.brk)
        seq_printf(m, " brk:%d", port->icount.brk);
    if (port->icount.overrun)
        seq_printf(m, " oe:%d", port->icount.overrun);

    static const struct {
        unsigned int bit;
        bool read;
        const char *name;
    } lines[] = {
        { TIOCM_RTS, false, "|RTS" }, { TIOCM_CTS, true, "|CTS" }, { TIOCM_DTR, false, "|DTR" },
        { TIOCM_DSR, true, "|DSR" },  { TIOCM_CAR, true, "|CD" },  { TIOCM_RNG, true, "|RI" },
    };
    char text[31] = "";
    for (auto &l : lines)
        if ((l.read ? status : port->mctrl) & l.bit)
            strlcat(text, l.name, sizeof(text));
    if (text[0])
        text[0] = ' ';
    seq_printf(m, "%s\n", text);
}

static int uart_serinfo_show(seq_file *m, void *v) {
    tty_driver *t = (tty_driver *)m->private_data;
    uart_port_driver *drv = (uart_port_driver *)t->driver_state;
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        if (drv->state[i].uart_port)
            uart_serinfo_line(m, drv, i);
    return 0;
}

static int uart_serinfo_open(inode *ino, file *f) {
    return single_open(f, uart_serinfo_show, PDE(ino)->data);
}

const file_operations uart_serinfo_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = uart_serinfo_open,
    .release = single_release,
};
