// Terminal settings: the 44-byte termios record (the same layout inside the
// system and at the user interface), the old user records, the flag values
// and the encoding of line speeds (drivers/char/tty_ioctl.cpp).
#pragma once

#include <xumel/types.h>

typedef u32 tcflag_t;
typedef u8 cc_t;
typedef u32 speed_t;

#define NCCS 19
struct ktermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_cc[NCCS];
    cc_t c_line;
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(ktermios) == 44);
static_assert(__builtin_offsetof(ktermios, c_line) == 35);

// The old user records.
struct termio {
    u16 c_iflag, c_oflag, c_cflag, c_lflag;
    u8 c_line;
    u8 c_cc[10];
    u8 pad;
};
static_assert(sizeof(termio) == 20);
struct sgttyb {
    u8 sg_ispeed, sg_ospeed, sg_erase, sg_kill;
    u16 sg_flags;
};
static_assert(sizeof(sgttyb) == 6);
struct tchars {
    u8 t_intrc, t_quitc, t_startc, t_stopc, t_eofc, t_brkc;
};
struct ltchars {
    u8 t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
struct winsize {
    u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

// Control-character indices; a control character of 0 is disabled.
enum : int {
    VINTR = 0,
    VQUIT = 1,
    VERASE = 2,
    VKILL = 3,
    VEOF = 4,
    VMIN = 5,
    VEOL = 6,
    VTIME = 7,
    VEOL2 = 8,
    VSWTC = 9,
    VWERASE = 10,
    VREPRINT = 11,
    VSUSP = 12,
    VSTART = 13,
    VSTOP = 14,
    VLNEXT = 15,
    VDISCARD = 16,
};
#define DISABLED_CHAR 0

// Input flags.
enum : tcflag_t {
    IGNBRK = 0x1,
    BRKINT = 0x2,
    IGNPAR = 0x4,
    PARMRK = 0x8,
    INPCK = 0x10,
    ISTRIP = 0x20,
    INLCR = 0x40,
    IGNCR = 0x80,
    ICRNL = 0x100,
    IXON = 0x200,
    IXOFF = 0x400,
    IXANY = 0x800,
    IUCLC = 0x1000,
    IMAXBEL = 0x2000,
    IUTF8 = 0x4000,
};

// Output flags.
enum : tcflag_t {
    OPOST = 0x1,
    ONLCR = 0x2,
    OLCUC = 0x4,
    OCRNL = 0x8,
    ONOCR = 0x10,
    ONLRET = 0x20,
    TABDLY = 0xc00,
    XTABS = 0xc00,
};

// Control flags: the output speed code in bits 0-7, the input speed code
// in bits 16-23 (0: as the output).
enum : tcflag_t {
    CBAUD = 0xff,
    B0 = 0,
    B50 = 1,
    B75 = 2,
    B110 = 3,
    B134 = 4,
    B150 = 5,
    B200 = 6,
    B300 = 7,
    B600 = 8,
    B1200 = 9,
    B1800 = 10,
    B2400 = 11,
    B4800 = 12,
    B9600 = 13,
    B19200 = 14,
    B38400 = 15,
    B57600 = 16,
    B115200 = 17,
    B230400 = 18,
    B460800 = 19,
    B500000 = 20,
    B576000 = 21,
    B921600 = 22,
    B1000000 = 23,
    B1152000 = 24,
    B1500000 = 25,
    B2000000 = 26,
    B2500000 = 27,
    B3000000 = 28,
    B3500000 = 29,
    B4000000 = 30,
    BOTHER = 31, // the speed field holds the speed
    CSIZE = 0x300,
    CS5 = 0,
    CS6 = 0x100,
    CS7 = 0x200,
    CS8 = 0x300,
    CSTOPB = 0x400,
    CREAD = 0x800,
    PARENB = 0x1000,
    PARODD = 0x2000,
    HUPCL = 0x4000,
    CLOCAL = 0x8000,
    CIBAUD = 0xff0000,
    CMSPAR = 0x40000000, // stick parity
    CRTSCTS = 0x80000000,
};
#define IBSHIFT 16

// Local flags.
enum : tcflag_t {
    ECHOKE = 0x1,
    ECHOE = 0x2,
    ECHOK = 0x4,
    ECHO = 0x8,
    ECHONL = 0x10,
    ECHOPRT = 0x20,
    ECHOCTL = 0x40,
    ISIG = 0x80,
    ICANON = 0x100,
    IEXTEN = 0x400,
    TOSTOP = 0x400000,
    NOFLSH = 0x80000000,
};

extern "C" {
// The default settings that drivers copy into their init_termios.
extern const ktermios tty_std_termios;
speed_t tty_termios_baud_rate(const ktermios *termios);
speed_t tty_termios_input_baud_rate(const ktermios *termios);
// Stores both speeds and the codes that stand for them (BOTHER when none
// is within 1/50).
void tty_termios_encode_baud_rate(ktermios *termios, speed_t ibaud, speed_t obaud);
// Keeps new's HUPCL, CREAD and CLOCAL and takes the other control bits and
// both speeds from old; whether two records differ in those.
void tty_termios_copy_hw(ktermios *n, const ktermios *old);
int tty_termios_hw_change(const ktermios *a, const ktermios *b);
}
