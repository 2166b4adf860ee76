// The registers of 16550-type UARTs: their indices (before the register
// shift) and bits.
#pragma once

#include <xumel/types.h>

enum : int {
    UART_RX = 0,  // receive buffer (read)
    UART_TX = 0,  // transmit holding (write)
    UART_DLL = 0, // divisor low byte, with LCR 0x80
    UART_IER = 1,
    UART_DLM = 1, // divisor high byte, with LCR 0x80
    UART_IIR = 2, // read
    UART_FCR = 2, // write
    UART_EFR = 2, // with LCR 0xBF
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
    UART_ICR = 5, // 16C950 indexed-register data port (write)
    UART_MSR = 6,
    UART_SCR = 7, // scratch; 16C950 register index
    UART_RSA_MSR = -8, // RSA mode register, below the UART
    UART_RSA_FRR = -6, // RSA FIFO reset
};

enum : u8 {
    UART_IER_RDI = 0x01,   // receive data
    UART_IER_THRI = 0x02,  // transmit holding register empty
    UART_IER_RLSI = 0x04,  // line status
    UART_IER_MSI = 0x08,   // modem status
    UART_IER_SLEEP = 0x10,
    UART_IER_UUE = 0x40,   // unit enable (XScale)

    UART_IIR_NO_INT = 0x01,
    UART_IIR_BUSY = 0x07,

    UART_FCR_ENABLE = 0x01,
    UART_FCR_CLEAR = 0x06, // both FIFOs

    UART_LCR_WLEN8 = 0x03,
    UART_LCR_STOP = 0x04,
    UART_LCR_PARITY = 0x08,
    UART_LCR_EPAR = 0x10,
    UART_LCR_SPAR = 0x20,
    UART_LCR_SBC = 0x40,   // send break
    UART_LCR_DLAB = 0x80,
    UART_LCR_EFR_BANK = 0xBF,
    UART_LCR_E0_BANK = 0xE0,

    UART_MCR_DTR = 0x01,
    UART_MCR_RTS = 0x02,
    UART_MCR_OUT1 = 0x04,
    UART_MCR_OUT2 = 0x08,
    UART_MCR_LOOP = 0x10,
    UART_MCR_AFE = 0x20,   // automatic flow control

    UART_LSR_DR = 0x01,
    UART_LSR_OE = 0x02,
    UART_LSR_PE = 0x04,
    UART_LSR_FE = 0x08,
    UART_LSR_BI = 0x10,
    UART_LSR_THRE = 0x20,
    UART_LSR_TEMT = 0x40,
    UART_LSR_BRK_ERROR_BITS = 0x1E,

    UART_MSR_DCTS = 0x01,
    UART_MSR_DDSR = 0x02,
    UART_MSR_TERI = 0x04,
    UART_MSR_DDCD = 0x08,
    UART_MSR_ANY_DELTA = 0x0F,
    UART_MSR_CTS = 0x10,
    UART_MSR_DSR = 0x20,
    UART_MSR_RI = 0x40,
    UART_MSR_DCD = 0x80,

    UART_EFR_ECB = 0x10,   // enhanced bits
    UART_EFR_CTS = 0x80,

    UART_ACR_TXDIS = 0x02, // 16C950 transmitter off
    UART_ACR_ICRRD = 0x40, // indexed-register read enable
    UART_RSA_MSR_FIFO = 0x04,
};
