// Shared pieces of the interrupt suites (start-up has brought up the
// descriptors and the board's interrupt controller).
#pragma once

#include <asm/irq.h>
#include <asm/mpic.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/of.h>

// A controller node of its own for a test host, so that lookups by node
// never reach the board's controller.
struct fake_ctrl_node {
    of_node node;
    char name[32];
    void init(const char *n) {
        __builtin_memset(&node, 0, sizeof(node));
        __builtin_strcpy(name, n);
        node.name = name;
        node.type = "<NULL>";
        node.full_name = name;
        node.refcount.counter = 1;
    }
};

// The console UART's line is the serial driver's once the console is open:
// a test that drives the line itself takes the driver's actions off, and
// its interrupt enables with them, and puts them back when it is done.
struct irq_line_borrow {
    struct saved_action {
        irq_handler_t primary, thread;
        u32 flags;
        const char *name;
        void *cookie;
    };
    unsigned int irq = 0;
    volatile u8 *uart = nullptr; // the UART whose interrupt enables are kept
    u8 uart_ier = 0;
    saved_action saved[4];
    int n = 0;

    void take(unsigned int v, volatile u8 *regs) {
        irq = v;
        uart = regs;
        n = 0;
        if (uart)
            uart_ier = uart[1];
        irq_descriptor *d = irq_to_desc(v);
        while (d && d->action && n < 4) {
            irq_action *a = d->action;
            saved[n++] = { a->primary_handler, a->thread_handler, a->flags, a->name, a->cookie };
            free_irq(v, a->cookie);
        }
    }
    void give_back() {
        if (!irq)
            return;
        if (uart)
            uart[1] = uart_ier;
        for (int i = 0; i < n; i++)
            (void)request_threaded_irq(irq, saved[i].primary, saved[i].thread, saved[i].flags,
                                       saved[i].name, saved[i].cookie);
        irq = 0;
        n = 0;
    }
};

// The same for one scope.
struct irq_line_borrow_scoped : irq_line_borrow {
    ~irq_line_borrow_scoped() { give_back(); }
};
