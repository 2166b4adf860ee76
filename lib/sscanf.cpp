// A small scanf over a string: literal text, white space, %c %s %n %% and
// the integer conversions, with the size qualifiers hh h l ll L z Z.
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/kernel.h>
#include <xumel/export.h>

static int skip_atoi(const char **s) {
    int i = 0;
    while (isdigit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

// Stores a parsed number at the width its qualifier selects.
static const char *convert(const char *str, int qualifier, bool is_sign, unsigned int base,
                           va_list *args) {
    char *next;
    switch (qualifier) {
    case 'H':
        if (is_sign)
            *va_arg(*args, signed char *) = (signed char)simple_strtol(str, &next, base);
        else
            *va_arg(*args, unsigned char *) = (unsigned char)simple_strtoul(str, &next, base);
        break;
    case 'h':
        if (is_sign)
            *va_arg(*args, short *) = (short)simple_strtol(str, &next, base);
        else
            *va_arg(*args, unsigned short *) = (unsigned short)simple_strtoul(str, &next, base);
        break;
    case 'L':
        if (is_sign)
            *va_arg(*args, long long *) = simple_strtoll(str, &next, base);
        else
            *va_arg(*args, unsigned long long *) = simple_strtoull(str, &next, base);
        break;
    case 'l':
        if (is_sign)
            *va_arg(*args, long *) = simple_strtol(str, &next, base);
        else
            *va_arg(*args, unsigned long *) = simple_strtoul(str, &next, base);
        break;
    case 'z':
    case 'Z':
        if (is_sign)
            *va_arg(*args, size_t *) = (size_t)simple_strtol(str, &next, base);
        else
            *va_arg(*args, size_t *) = simple_strtoul(str, &next, base);
        break;
    default:
        if (is_sign)
            *va_arg(*args, int *) = (int)simple_strtol(str, &next, base);
        else
            *va_arg(*args, unsigned int *) = (unsigned int)simple_strtoul(str, &next, base);
        break;
    }
    return next;
}

// Stops at the first mismatch or at the end of either text; returns the
// number of conversions stored. A %n is stored where it is reached, and
// after the input ran out when it comes next in the format; never after a
// mismatch, whose conversion's argument was not taken.
extern "C" int vsscanf(const char *buf, const char *fmt, va_list args) {
    const char *str = buf;
    int num = 0;
    va_list ap;
    va_copy(ap, args);

    while (*fmt && *str) {
        // White space in the format matches any amount of it, also none.
        if (isspace(*fmt)) {
            while (isspace(*fmt))
                fmt++;
            while (isspace(*str))
                str++;
        }
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                goto stop;
            continue;
        }
        if (!*fmt)
            break;
        fmt++;

        // A skipped field: to the next blank or '%' in the format, the next blank in the input.
        if (*fmt == '*') {
            while (!isspace(*fmt) && *fmt != '%' && *fmt)
                fmt++;
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt))
            field_width = skip_atoi(&fmt);

        // hh becomes 'H' and ll becomes 'L'.
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
            qualifier = *fmt++;
            if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                fmt++;
            }
        }
        if (!*fmt || (!*str && *fmt != 'n'))
            goto stop;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(ap, char *);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(ap, char *);
            if (field_width == -1)
                field_width = INT_MAX;
            while (isspace(*str))
                str++;
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case 'n':
            *va_arg(ap, int *) = (int)(str - buf);
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%') {
                va_end(ap);
                return num;
            }
            continue;
        default:
            va_end(ap);
            return num;
        }

        while (isspace(*str))
            str++;
        char digit = *str;
        if (is_sign && digit == '-')
            digit = str[1];
        if (!digit || (base == 16 && !isxdigit(digit)) ||
            ((base == 10 || base == 0) && !isdigit(digit)) ||
            (base == 8 && (!isdigit(digit) || digit > '7')))
            goto stop;
        str = convert(str, qualifier, is_sign, base, &ap);
        num++;
    }

    // The input ran out: a %n right here in the format is still stored.
    if (fmt[0] == '%' && fmt[1] == 'n')
        *va_arg(ap, int *) = (int)(str - buf);
stop:
    va_end(ap);
    return num;
}
EXPORT_KSYM(vsscanf);

extern "C" int sscanf(const char *buf, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}
