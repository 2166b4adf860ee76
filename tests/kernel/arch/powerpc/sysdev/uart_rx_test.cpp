// The console UART's receive interrupt through the MPIC: in loopback mode
// the bytes it sends come back to its receiver, which raises the interrupt
// on source 42; the handler drains them.
#include <tests/kernel/arch/powerpc/kernel/irq_fixture.h>

#include <asm/io.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/of.h>
#include <tests/kernel/framework/xtest.h>

enum {
    UART_RBR = 0, UART_THR = 0, UART_IER = 1, UART_IIR = 2, UART_FCR = 2, UART_MCR = 4,
    UART_LSR = 5, UART_FCR_CLEAR_1BYTE = 0x07,
    UART_IER_RDI = 0x01, UART_MCR_LOOP = 0x10, UART_LSR_DR = 0x01, UART_LSR_TEMT = 0x40,
};

struct uart_rx {
    volatile u8 *regs;
    int hits;
    char got[8];
    int len;
};
static uart_rx rx;

static irqreturn_t uart_receive(int irq, void *dev) {
    uart_rx *u = (uart_rx *)dev;
    u->hits++;
    (void)in_8(u->regs + UART_IIR);
    while (in_8(u->regs + UART_LSR) & UART_LSR_DR) {
        char c = (char)in_8(u->regs + UART_RBR);
        if (u->len < (int)sizeof(u->got) - 1)
            u->got[u->len++] = c;
    }
    return IRQ_CLAIMED;
}

static void uart_receive_interrupt(xtest *t) {
    of_node *np = of_find_node_by_path("/soc@fe0000000/serial@4500");
    XT_ASSERT(t, np);
    rx.regs = (volatile u8 *)of_iomap(np, 0);
    unsigned int virq = irq_of_parse_and_map(np, 0);
    of_node_put(np);
    XT_ASSERT(t, rx.regs && virq);
    irq_line_borrow_scoped line;
    line.take(virq, rx.regs);
    XT_ASSERT(t, request_irq(virq, uart_receive, 0, "uart-rx-test", &rx) == 0);
    unsigned int before = kstat_irqs_cpu(virq, 0);
    {
        // Nothing may print while the transmitter is looped back.
        irq_off_guard g;
        while (!(in_8(rx.regs + UART_LSR) & UART_LSR_TEMT))
            ;
        u8 mcr = in_8(rx.regs + UART_MCR);
        out_8(rx.regs + UART_MCR, mcr | UART_MCR_LOOP);
        // The serial driver runs the FIFO with a receive trigger of 8 bytes:
        // empty both FIFOs and interrupt on every byte.
        out_8(rx.regs + UART_FCR, UART_FCR_CLEAR_1BYTE);
        out_8(rx.regs + UART_IER, UART_IER_RDI);
        out_8(rx.regs + UART_THR, 'x');
        out_8(rx.regs + UART_THR, 'y');
        local_irq_enable();
        for (int i = 0; i < 200000 && rx.len < 2; i++)
            asm volatile("" ::: "memory");
        local_irq_disable();
        out_8(rx.regs + UART_IER, 0);
        out_8(rx.regs + UART_MCR, mcr);
    }
    free_irq(virq, &rx);
    XT_EXPECT(t, rx.hits >= 1);
    XT_EXPECT_STREQ(t, rx.got, "xy");
    XT_EXPECT_EQ(t, kstat_irqs_cpu(virq, 0) - before, (unsigned)rx.hits);
}

XTEST_SUITE(uart_rx, XTEST_CASE(uart_receive_interrupt));
