// Text formatting: vsnprintf and its wrappers, the allocating formatters
// kasprintf/kvasprintf, the hex dumper and the human-readable size formatter.
// Only the allocating formatters allocate; nothing here sleeps, so all of it
// may run in interrupt context.
#include <xumel/bug.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ioport.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" const char hex_asc[] = "0123456789abcdef";
EXPORT_KSYM(hex_asc);

// Number digits; the lower-case flag ORs 0x20 into each one.
static const char digits_upper[] = "0123456789ABCDEF";

// What one step of the format scan found.
enum format_type : u8 {
    FORMAT_TYPE_NONE, // literal text
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_NRCHARS,
};

enum : u8 {
    ZEROPAD = 1,
    SIGN = 2,
    PLUS = 4,
    SPACE = 8,
    LEFT = 16,
    SMALL = 32, // lower-case digits and "0x"
    SPECIAL = 64, // alternate form: "0x" or "0"
};

struct printf_spec {
    u8 type;
    u8 flags;
    u8 base;
    char qualifier; // 0, 'h', 'H' (hh), 'l', 'L' (ll), 'Z', 'z', 't'
    int field_width; // -1 when none
    int precision;   // -1 when none
};

// The output: characters are counted whether or not they fit, and stored
// only below size. The count is 64-bit so that huge widths cannot wrap it.
struct printbuf {
    char *buf;
    size_t size;
    u64 pos;
};

static inline void pb_putc(printbuf *pb, char c) {
    if (pb->pos < pb->size)
        pb->buf[pb->pos] = c;
    pb->pos++;
}

static void pb_fill(printbuf *pb, char c, s64 n) {
    if (n <= 0)
        return;
    for (; n && pb->pos < pb->size; n--)
        pb->buf[pb->pos++] = c;
    pb->pos += n;
}

static void pb_write(printbuf *pb, const char *s, size_t n) {
    for (; n && pb->pos < pb->size; n--)
        pb->buf[pb->pos++] = *s++;
    pb->pos += n;
}

// Room from buf to the last address: a size beyond it is cut to it.
static size_t usable_size(const char *buf, size_t size) {
    size_t room = ~(uintptr_t)0 - (uintptr_t)buf;
    return size > room ? room : size;
}

// Decimal digits, least significant first. A 64-bit value is split into
// groups of five digits; the groups are converted by multiplying with the
// reciprocal of ten, which is exact for every 32-bit value.
static inline u32 div10(u32 x) { return (u32)(((u64)x * 0xcccccccdu) >> 35); }

static char *put_dec_trunc(char *p, u32 r) {
    do {
        u32 q = div10(r);
        *p++ = '0' + (r - q * 10);
        r = q;
    } while (r);
    return p;
}

static char *put_dec_full5(char *p, u32 r) {
    for (int i = 0; i < 5; i++) {
        u32 q = div10(r);
        *p++ = '0' + (r - q * 10);
        r = q;
    }
    return p;
}

static char *put_dec(char *p, u64 n) {
    while (n >= 100000)
        p = put_dec_full5(p, do_div(n, 100000));
    return put_dec_trunc(p, (u32)n);
}

static void format_number(printbuf *pb, u64 num, printf_spec spec) {
    char tmp[24]; // 22 octal digits for 64 bits
    char locase = spec.flags & SMALL;
    s64 width = spec.field_width, precision = spec.precision;
    char sign = 0;

    if (spec.flags & LEFT)
        spec.flags &= ~ZEROPAD;
    if (spec.flags & SIGN) {
        if ((s64)num < 0) {
            sign = '-';
            num = 0 - num;
        } else if (spec.flags & PLUS) {
            sign = '+';
        } else if (spec.flags & SPACE) {
            sign = ' ';
        }
        if (sign)
            width--;
    }
    bool prefix = (spec.flags & SPECIAL) && spec.base != 10;
    if (prefix)
        width -= spec.base == 16 ? 2 : 1;

    int n = 0;
    if (num == 0) {
        tmp[n++] = '0';
    } else if (spec.base != 10) {
        unsigned shift = spec.base == 16 ? 4 : 3;
        unsigned mask = spec.base - 1;
        do {
            tmp[n++] = digits_upper[num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        n = put_dec(tmp, num) - tmp;
    }

    if (precision < n)
        precision = n;
    width -= precision;
    if (!(spec.flags & (ZEROPAD | LEFT))) {
        pb_fill(pb, ' ', width);
        width = 0;
    }
    if (sign)
        pb_putc(pb, sign);
    if (prefix) {
        pb_putc(pb, '0');
        if (spec.base == 16)
            pb_putc(pb, 'X' | locase);
    }
    if (!(spec.flags & LEFT)) {
        pb_fill(pb, spec.flags & ZEROPAD ? '0' : ' ', width);
        width = 0;
    }
    pb_fill(pb, '0', precision - n);
    while (n)
        pb_putc(pb, tmp[--n]);
    pb_fill(pb, ' ', width);
}

// Text of a known length, cut to the precision and blank-padded to the width.
static void pad_text(printbuf *pb, const char *s, size_t len, printf_spec spec) {
    if (spec.precision >= 0 && len > (size_t)spec.precision)
        len = spec.precision;
    s64 pad = (s64)spec.field_width - (s64)len;
    if (!(spec.flags & LEFT))
        pb_fill(pb, ' ', pad);
    pb_write(pb, s, len);
    if (spec.flags & LEFT)
        pb_fill(pb, ' ', pad);
}

static void string(printbuf *pb, const char *s, printf_spec spec) {
    if ((uintptr_t)s < 4096)
        s = "<NULL>";
    pad_text(pb, s, strnlen(s, spec.precision < 0 ? (size_t)-1 : (size_t)spec.precision), spec);
}

static void put_hex_byte(printbuf *pb, u8 v) {
    pb_putc(pb, hex_asc_hi(v));
    pb_putc(pb, hex_asc_lo(v));
}

static void put_hex(printbuf *pb, u64 v, int ndigits) {
    while (ndigits--)
        pb_putc(pb, hex_asc[(v >> (4 * ndigits)) & 0xf]);
}

static void ip4_string(printbuf *pb, const u8 *addr, bool leading_zeros) {
    for (int i = 0; i < 4; i++) {
        // Five digits are produced for the padded form; a byte needs three.
        char tmp[5];
        char *end = leading_zeros ? put_dec_full5(tmp, addr[i]) - 2 : put_dec_trunc(tmp, addr[i]);
        if (i)
            pb_putc(pb, '.');
        while (end > tmp)
            pb_putc(pb, *--end);
    }
}

static void ip6_string(printbuf *pb, const u8 *addr, bool colons) {
    for (int i = 0; i < 16; i++) {
        if (colons && i && !(i & 1))
            pb_putc(pb, ':');
        put_hex_byte(pb, addr[i]);
    }
}

static void ip6_compressed(printbuf *pb, const u8 *addr) {
    u16 group[8];
    for (int i = 0; i < 8; i++)
        group[i] = addr[2 * i] << 8 | addr[2 * i + 1];
    u32 word2 = (u32)group[4] << 16 | group[5];
    // IPv4-mapped and ISATAP addresses end in a dotted IPv4 address.
    bool v4 = (!group[0] && !group[1] && !group[2] && !group[3] && word2 == 0x0000ffff) ||
              word2 == 0x00005efe || word2 == 0x02005efe;
    int n = v4 ? 6 : 8;

    // The longest run of two or more zero groups becomes "::"; the first wins.
    int run = -1, run_len = 1;
    for (int i = 0; i < n; i++) {
        int len = 0;
        while (i + len < n && !group[i + len])
            len++;
        if (len > run_len) {
            run = i;
            run_len = len;
        }
    }

    bool ends_in_colons = false;
    for (int i = 0; i < n; i++) {
        if (i == run) {
            pb_write(pb, "::", 2);
            ends_in_colons = true;
            i += run_len - 1;
            continue;
        }
        if (i && i != run + run_len)
            pb_putc(pb, ':');
        int ndigits = 1;
        while (ndigits < 4 && group[i] >> (4 * ndigits))
            ndigits++;
        put_hex(pb, group[i], ndigits);
        ends_in_colons = false;
    }
    if (v4) {
        if (!ends_in_colons)
            pb_putc(pb, ':');
        ip4_string(pb, addr + 12, false);
    }
}

static void mac_string(printbuf *pb, const u8 *addr, bool colons) {
    for (int i = 0; i < 6; i++) {
        if (colons && i)
            pb_putc(pb, ':');
        put_hex_byte(pb, addr[i]);
    }
}

static void resource_string(printbuf *pb, const resource *res) {
    printf_spec num = { FORMAT_TYPE_NONE, SPECIAL | SMALL | ZEROPAD, 16, 0, -1, -1 };
    if (res->flags & RESOURCE_IO)
        num.field_width = 4;
    else if (res->flags & RESOURCE_MEM)
        num.field_width = 8;
    pb_putc(pb, '[');
    format_number(pb, res->start, num);
    pb_putc(pb, '-');
    format_number(pb, res->end, num);
    pb_putc(pb, ']');
}

// "name+0xoff/0xsize" for 'S' and 'F', the name alone for 's' and 'f'; an
// address no symbol holds prints as itself. Out of line: the buffer is
// larger than the other pointer forms need.
static __noinline void symbol_string(printbuf *pb, unsigned long addr, char ext,
                                     printf_spec spec) {
    char sym[KSYM_SYMBOL_LEN];
    if (ext == 'S' || ext == 'F')
        sprint_symbol(sym, addr);
    else if (!symbol_lookup_address(addr, nullptr, nullptr, nullptr, sym))
        sprintf(sym, "0x%lx", addr);
    pad_text(pb, sym, strlen(sym), spec);
}

// fmt points just past the 'p'. The text is built aside and then laid out
// like a string.
static void format_pointer(printbuf *pb, const char *fmt, void *ptr, printf_spec spec) {
    char tmp[64];
    printbuf text = { tmp, sizeof(tmp), 0 };
    const u8 *addr = (const u8 *)ptr;

    if (!ptr) {
        pad_text(pb, "(null)", 6, spec);
        return;
    }
    switch (fmt[0]) {
    case 'S':
    case 'F':
    case 's':
    case 'f':
        symbol_string(pb, (unsigned long)ptr, fmt[0], spec);
        return;
    case 'R':
        resource_string(&text, (const resource *)ptr);
        break;
    case 'M':
    case 'm':
        mac_string(&text, addr, fmt[0] == 'M');
        break;
    case 'I':
    case 'i':
        if (fmt[1] == '4') {
            ip4_string(&text, addr, fmt[0] == 'i');
            break;
        }
        if (fmt[1] == '6') {
            if (fmt[0] == 'I' && fmt[2] == 'c')
                ip6_compressed(&text, addr);
            else
                ip6_string(&text, addr, fmt[0] == 'I');
            break;
        }
        [[fallthrough]];
    default: {
        printf_spec num = { FORMAT_TYPE_NONE, SMALL, 16, 0, -1, -1 };
        if (spec.field_width == -1) {
            num.flags |= ZEROPAD;
            num.field_width = 2 * sizeof(void *);
        }
        format_number(&text, (uintptr_t)ptr, num);
        break;
    }
    }
    pad_text(pb, tmp, text.pos, spec);
}

// Decimal digits of a width or precision; a value too large for an int is
// held at INT_MAX.
static int skip_atoi(const char **s) {
    int v = 0;
    while (isdigit(**s)) {
        int d = *(*s)++ - '0';
        v = v > (INT_MAX - d) / 10 ? INT_MAX : v * 10 + d;
    }
    return v;
}

// Reads one step of the format into spec and returns the number of format
// characters it used. After a width or precision taken from the argument
// list, the caller stores the value in spec and the next call goes on from
// there.
static int format_decode(const char *fmt, printf_spec *spec) {
    const char *start = fmt;

    if (spec->type == FORMAT_TYPE_WIDTH)
        goto precision;
    if (spec->type == FORMAT_TYPE_PRECISION)
        goto qualifier;

    spec->type = FORMAT_TYPE_NONE;
    while (*fmt && *fmt != '%')
        fmt++;
    if (fmt != start || !*fmt)
        return fmt - start;

    spec->flags = 0;
    for (;;) {
        switch (*++fmt) {
        case '-': spec->flags |= LEFT; continue;
        case '+': spec->flags |= PLUS; continue;
        case ' ': spec->flags |= SPACE; continue;
        case '#': spec->flags |= SPECIAL; continue;
        case '0': spec->flags |= ZEROPAD; continue;
        }
        break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        spec->field_width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        return ++fmt - start;
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        fmt++;
        if (isdigit(*fmt)) {
            spec->precision = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return ++fmt - start;
        }
    }

qualifier:
    spec->qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z' || *fmt == 't') {
        spec->qualifier = *fmt++;
        if (spec->qualifier == *fmt && (*fmt == 'h' || *fmt == 'l')) {
            spec->qualifier = *fmt == 'h' ? 'H' : 'L';
            fmt++;
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c': spec->type = FORMAT_TYPE_CHAR; return ++fmt - start;
    case 's': spec->type = FORMAT_TYPE_STR; return ++fmt - start;
    case 'p': spec->type = FORMAT_TYPE_PTR; return ++fmt - start;
    case '%': spec->type = FORMAT_TYPE_PERCENT_CHAR; return ++fmt - start;
    case 'n': spec->type = FORMAT_TYPE_NRCHARS; return ++fmt - start;
    case 'o': spec->base = 8; break;
    case 'x': spec->flags |= SMALL; [[fallthrough]];
    case 'X': spec->base = 16; break;
    case 'd':
    case 'i': spec->flags |= SIGN; break;
    case 'u': break;
    default:
        // Not a conversion: the character is left to be read as text.
        spec->type = FORMAT_TYPE_INVALID;
        return fmt - start;
    }

    bool sign = spec->flags & SIGN;
    switch (spec->qualifier) {
    case 'L': spec->type = FORMAT_TYPE_LONG_LONG; break;
    case 'l': spec->type = sign ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG; break;
    case 'Z':
    case 'z': spec->type = FORMAT_TYPE_SIZE_T; break;
    case 't': spec->type = FORMAT_TYPE_PTRDIFF; break;
    case 'H': spec->type = sign ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE; break;
    case 'h': spec->type = sign ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT; break;
    default: spec->type = sign ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT; break;
    }
    return ++fmt - start;
}

static int clamp_count(u64 n) { return n > (u64)INT_MAX ? INT_MAX : (int)n; }

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    if (WARN_ON_ONCE((int)size < 0))
        return 0;
    size = usable_size(buf, size);

    printbuf pb = { buf, size, 0 };
    printf_spec spec = {};
    while (*fmt) {
        const char *old = fmt;
        fmt += format_decode(fmt, &spec);

        switch (spec.type) {
        case FORMAT_TYPE_NONE:
            pb_write(&pb, old, fmt - old);
            break;
        case FORMAT_TYPE_WIDTH: {
            int w = va_arg(args, int);
            if (w < 0) {
                spec.flags |= LEFT;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            spec.field_width = w;
            break;
        }
        case FORMAT_TYPE_PRECISION: {
            int p = va_arg(args, int);
            spec.precision = p < 0 ? 0 : p;
            break;
        }
        case FORMAT_TYPE_CHAR:
            if (!(spec.flags & LEFT))
                pb_fill(&pb, ' ', (s64)spec.field_width - 1);
            pb_putc(&pb, (char)va_arg(args, int));
            if (spec.flags & LEFT)
                pb_fill(&pb, ' ', (s64)spec.field_width - 1);
            break;
        case FORMAT_TYPE_STR:
            string(&pb, va_arg(args, const char *), spec);
            break;
        case FORMAT_TYPE_PTR:
            format_pointer(&pb, fmt, va_arg(args, void *), spec);
            while (isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
        case FORMAT_TYPE_INVALID:
            pb_putc(&pb, '%');
            break;
        case FORMAT_TYPE_NRCHARS: {
            // Stored with the width the qualifier names, so that a short
            // target is not overrun.
            void *p = va_arg(args, void *);
            int n = clamp_count(pb.pos);
            if (spec.qualifier == 'H')
                *(signed char *)p = n;
            else if (spec.qualifier == 'h')
                *(short *)p = n;
            else if (spec.qualifier == 'L')
                *(long long *)p = n;
            else
                *(int *)p = n;
            break;
        }
        default: {
            bool sign = spec.flags & SIGN;
            u64 num;
            switch (spec.type) {
            case FORMAT_TYPE_LONG_LONG: num = va_arg(args, unsigned long long); break;
            case FORMAT_TYPE_ULONG: num = va_arg(args, unsigned long); break;
            case FORMAT_TYPE_LONG: num = (s64)va_arg(args, long); break;
            case FORMAT_TYPE_SIZE_T:
                num = sign ? (u64)(s64)va_arg(args, ssize_t) : (u64)va_arg(args, size_t);
                break;
            case FORMAT_TYPE_PTRDIFF:
                num = sign ? (u64)(s64)va_arg(args, ptrdiff_t) : (u64)(size_t)va_arg(args, ptrdiff_t);
                break;
            case FORMAT_TYPE_UBYTE: num = (u8)va_arg(args, int); break;
            case FORMAT_TYPE_BYTE: num = (s64)(s8)va_arg(args, int); break;
            case FORMAT_TYPE_USHORT: num = (u16)va_arg(args, int); break;
            case FORMAT_TYPE_SHORT: num = (s64)(s16)va_arg(args, int); break;
            case FORMAT_TYPE_INT: num = (s64)va_arg(args, int); break;
            default: num = va_arg(args, unsigned int); break;
            }
            format_number(&pb, num, spec);
            break;
        }
        }
    }

    if (size)
        buf[pb.pos < size ? pb.pos : size - 1] = '\0';
    return clamp_count(pb.pos);
}

extern "C" int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    int n = vsnprintf(buf, size, fmt, args);
    if ((int)size < 0)
        return 0;
    size = usable_size(buf, size);
    if ((size_t)n < size)
        return n;
    return size ? size - 1 : 0;
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

extern "C" int vsprintf(char *buf, const char *fmt, va_list args) {
    return vsnprintf(buf, INT_MAX, fmt, args);
}
EXPORT_KSYM(vsprintf);

extern "C" int sprintf(char *buf, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return n;
}

extern "C" char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);

    char *p = (char *)__kmalloc((size_t)len + 1, gfp);
    if (!p)
        return nullptr;
    vsnprintf(p, (size_t)len + 1, fmt, args);
    return p;
}

extern "C" char *kasprintf(gfp_t gfp, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *p = kvasprintf(gfp, fmt, args);
    va_end(args);
    return p;
}

// One row of at most rowsize bytes as hexadecimal groups, optionally with the
// bytes as text after them. The text column depends only on the row and
// group sizes, so a short last row lines up with the full ones.
extern "C" void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
                                   char *linebuf, size_t linebuflen, bool ascii) {
    const u8 *ptr = (const u8 *)buf;
    size_t lx = 0;

    if (!linebuflen)
        return;
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > (size_t)rowsize)
        len = rowsize;
    if ((groupsize != 2 && groupsize != 4 && groupsize != 8) || len % groupsize)
        groupsize = 1;
    if (!len) {
        linebuf[0] = '\0';
        return;
    }

    // One byte is kept for the terminator.
    auto put = [&](char c) {
        if (lx < linebuflen - 1)
            linebuf[lx++] = c;
    };
    size_t ngroups = len / groupsize;
    size_t column = (2 * groupsize + 1) * (rowsize / groupsize) + 2;
    // Groups are read in the processor's byte order.
    for (size_t j = 0; j < ngroups; j++) {
        const u8 *g = ptr + j * groupsize;
        const char *sep = j ? " " : "";
        if (groupsize == 8) {
            u64 v;
            memcpy(&v, g, 8);
            lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep, v);
        } else if (groupsize == 4) {
            u32 v;
            memcpy(&v, g, 4);
            lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, v);
        } else if (groupsize == 2) {
            u16 v;
            memcpy(&v, g, 2);
            lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, v);
        } else {
            if (j)
                put(' ');
            put(hex_asc_hi(*g));
            put(hex_asc_lo(*g));
        }
    }

    if (ascii) {
        while (lx < column - 1 && lx < linebuflen - 1)
            put(' ');
        for (size_t j = 0; j < len; j++)
            put(isascii(ptr[j]) && isprint(ptr[j]) ? ptr[j] : '.');
    }
    linebuf[lx] = '\0';
}
EXPORT_KSYM(hex_dump_to_buffer);

extern "C" void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
                               int rowsize, int groupsize, const void *buf, size_t len,
                               bool ascii) {
    const u8 *ptr = (const u8 *)buf;
    char linebuf[200];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = min(len - i, (size_t)rowsize);
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%*p: %s\n", level, prefix_str, 8, (const void *)(ptr + i), linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

extern "C" void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf,
                                     size_t len) {
    print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
EXPORT_KSYM(print_hex_dump_bytes);

// Three significant digits and a unit: 1500000 in decimal units is "1.50 MB".
extern "C" int string_get_size(u64 size, int units, char *buf, int len) {
    static const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
    static const char *const units_2[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB" };
    static const char *const *const units_str[] = { units_10, units_2 };
    static const u32 divisor[] = { 1000, 1024 };
    size_t room = len > 0 ? len : 0;

    if (units != STRING_UNITS_10 && units != STRING_UNITS_2) {
        if (room)
            buf[0] = '\0';
        return -EINVAL;
    }

    u32 rem = 0;
    unsigned i = 0;
    while (size >= divisor[units] && i + 1 < ARRAY_SIZE(units_10)) {
        rem = do_div(size, divisor[units]);
        i++;
    }

    // Decimals so that the integer part and they make three digits; a zero
    // size has none.
    int j = 0;
    if (size) {
        for (u64 sf = size; sf * 10 < 1000; sf *= 10)
            j++;
    }
    char tmp[8] = "";
    if (j) {
        u64 frac = (u64)rem * 1000;
        do_div(frac, divisor[units]);
        snprintf(tmp, sizeof(tmp), ".%03lld", (long long)frac);
        tmp[j + 1] = '\0';
    }
    snprintf(buf, room, "%lld%s %s", (long long)size, tmp, units_str[units][i]);
    return 0;
}
EXPORT_KSYM(string_get_size);
