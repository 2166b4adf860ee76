// The early debug console on a 16550-compatible UART: polled character
// hooks, line set-up and reading back the speed the firmware left.
#include <asm/io.h>
#include <asm/udbg.h>
#include <xumel/serial_reg.h>

#include "udbg_internal.h"

// The MCR bit that divides the UART clock by four.
enum : u8 { MCR_PRESCALE = 0x80 };

extern "C" {
volatile u8 *udbg_comport;
}

static void udbg_550_flush(void) {
    if (!udbg_comport)
        return;
    while (!(in_8(udbg_comport + UART_LSR) & UART_LSR_THRE))
        ;
}

static void udbg_550_putc(char c) {
    if (!udbg_comport)
        return;
    if (c == '\n')
        udbg_550_putc('\r');
    udbg_550_flush();
    out_8(udbg_comport + UART_TX, c);
}

static int udbg_550_getc(void) {
    if (!udbg_comport)
        return -1;
    while (!(in_8(udbg_comport + UART_LSR) & UART_LSR_DR))
        ;
    return in_8(udbg_comport + UART_RX);
}

static int udbg_550_getc_poll(void) {
    if (udbg_comport && (in_8(udbg_comport + UART_LSR) & UART_LSR_DR))
        return in_8(udbg_comport + UART_RX);
    return -1;
}

extern "C" void udbg_uart_remap(unsigned long old_base, unsigned long size, unsigned long new_base) {
    unsigned long at = (unsigned long)udbg_comport;
    if (at >= old_base && at - old_base < size)
        udbg_comport = (volatile u8 *)(new_base + (at - old_base));
}

extern "C" void udbg_init_uart(volatile u8 *comport, unsigned int speed, unsigned int clock) {
    if (!speed)
        speed = 9600;
    if (!comport)
        return;
    unsigned int dll = (clock ? clock / 16 : 115200) / speed;
    if (!dll) // a speed above the clock's reach: the fastest the UART can do
        dll = 1;
    udbg_comport = comport;
    out_8(comport + UART_LCR, 0);
    out_8(comport + UART_IER, 0xff);
    out_8(comport + UART_IER, 0);
    out_8(comport + UART_LCR, UART_LCR_DLAB);
    out_8(comport + UART_DLL, dll & 0xff);
    out_8(comport + UART_DLM, dll >> 8);
    out_8(comport + UART_LCR, 3); // 8 data bits, no parity, 1 stop bit
    out_8(comport + UART_MCR, 3); // DTR, RTS
    out_8(comport + UART_FCR, 7); // enable and clear both FIFOs
    udbg_putc = udbg_550_putc;
    udbg_flush = udbg_550_flush;
    udbg_getc = udbg_550_getc;
    udbg_getc_poll = udbg_550_getc_poll;
}

extern "C" unsigned int udbg_probe_uart_speed(volatile u8 *comport, unsigned int clock) {
    u8 old_lcr = in_8(comport + UART_LCR);
    out_8(comport + UART_LCR, old_lcr | UART_LCR_DLAB);
    unsigned int dll = in_8(comport + UART_DLL);
    unsigned int dlm = in_8(comport + UART_DLM);
    unsigned int divisor = dlm << 8 | dll;
    out_8(comport + UART_LCR, old_lcr);
    unsigned int prescaler = (in_8(comport + UART_MCR) & MCR_PRESCALE) ? 4 : 1;
    if (!divisor)
        return 9600;
    unsigned int speed = clock / prescaler / (divisor * 16);
    if (speed > clock / 16)
        return 9600;
    return speed;
}
