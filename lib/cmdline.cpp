// Numbers from text: the integer parsers with base detection, their strict
// forms for sysfs and proc writes, sizes with suffixes, and the integer
// lists of boot options.
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <xumel/export.h>
#include "lib_internal.h"

extern "C" const char *_parse_integer_fixup_radix(const char *s, unsigned int *base) {
    if (*base == 0) {
        if (s[0] == '0') {
            if (tolower(s[1]) == 'x' && isxdigit(s[2])) {
                *base = 16;
                return s + 2;
            }
            *base = 8;
        } else {
            *base = 10;
        }
    } else if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x') {
        return s + 2;
    }
    return s;
}

extern "C" unsigned int _parse_integer(const char *s, unsigned int base,
                                       unsigned long long *res) {
    unsigned long long v = 0, lim = ULLONG_MAX / (base ? base : 1);
    unsigned int n = 0, overflow = 0;
    for (;; n++) {
        int c = s[n];
        if (!isxdigit(c))
            break;
        unsigned int d = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
        if (d >= base)
            break;
        if (v > lim || v * base > ULLONG_MAX - d)
            overflow = KSTRTOX_OVERFLOW;
        v = v * base + d;
    }
    *res = v;
    return n | overflow;
}

extern "C" unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base) {
    const char *s = _parse_integer_fixup_radix(cp, &base);
    unsigned long long v;
    unsigned int rv = _parse_integer(s, base, &v);
    if (endp)
        *endp = (char *)s + (rv & ~KSTRTOX_OVERFLOW);
    return v;
}

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
    return (unsigned long)simple_strtoull(cp, endp, base);
}

// A leading '-' negates the rest; a lone '-' is no number.
extern "C" long long simple_strtoll(const char *cp, char **endp, unsigned int base) {
    if (*cp != '-')
        return (long long)simple_strtoull(cp, endp, base);
    char *end;
    unsigned long long v = simple_strtoull(cp + 1, &end, base);
    if (endp)
        *endp = end == cp + 1 ? (char *)cp : end;
    return (long long)(0 - v);
}
EXPORT_KSYM(simple_strtoll);

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base) {
    return (long)simple_strtoll(cp, endp, base);
}

// Unsigned strict parse, the value at most max.
static int strict_unsigned(const char *cp, unsigned int base, unsigned long long max,
                           unsigned long long *res) {
    *res = 0;
    const char *s = _parse_integer_fixup_radix(cp, &base);
    unsigned long long v;
    unsigned int rv = _parse_integer(s, base, &v);
    unsigned int digits = rv & ~KSTRTOX_OVERFLOW;
    if (!digits) // also a "0x" with nothing after it
        return -EINVAL;
    const char *end = s + digits;
    if (*end && !(end[0] == '\n' && end[1] == '\0'))
        return -EINVAL;
    if ((rv & KSTRTOX_OVERFLOW) || v > max)
        return -ERANGE;
    *res = v;
    return 0;
}

// A '-' is taken off and the magnitude negated; it may reach max + 1.
static int strict_signed(const char *cp, unsigned int base, unsigned long long max,
                         long long *res) {
    unsigned long long v;
    int ret = *cp == '-' ? strict_unsigned(cp + 1, base, max + 1, &v)
                         : strict_unsigned(cp, base, max, &v);
    *res = ret ? 0 : *cp == '-' ? (long long)(0 - v) : (long long)v;
    return ret;
}

extern "C" int strict_strtoul(const char *cp, unsigned int base, unsigned long *res) {
    unsigned long long v;
    int ret = strict_unsigned(cp, base, ULONG_MAX, &v);
    *res = (unsigned long)v;
    return ret;
}

extern "C" int strict_strtol(const char *cp, unsigned int base, long *res) {
    long long v;
    int ret = strict_signed(cp, base, LONG_MAX, &v);
    *res = (long)v;
    return ret;
}

extern "C" int strict_strtoull(const char *cp, unsigned int base, unsigned long long *res) {
    return strict_unsigned(cp, base, ULLONG_MAX, res);
}
EXPORT_KSYM(strict_strtoull);

extern "C" int strict_strtoll(const char *cp, unsigned int base, long long *res) {
    return strict_signed(cp, base, LLONG_MAX, res);
}
EXPORT_KSYM(strict_strtoll);

extern "C" unsigned long long memparse(const char *ptr, char **retptr) {
    char *end;
    unsigned long long ret = simple_strtoull(ptr, &end, 0);
    switch (*end) {
    case 'G':
    case 'g':
        ret <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        ret <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        ret <<= 10;
        end++;
        break;
    default:
        break;
    }
    if (retptr)
        *retptr = end;
    return ret;
}

extern "C" int get_option(char **str, int *pint) {
    char *cur = *str;
    if (!cur || !*cur)
        return 0;
    *pint = (int)simple_strtol(cur, str, 0);
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

// A range a-b stores a .. b-1 here and leaves the cursor on b, which the
// next step stores as a value of its own.
extern "C" char *get_options(const char *str, int nints, int *ints) {
    char *cur = (char *)str;
    int i = 1;
    if (nints < 1)
        return cur;
    while (i < nints) {
        int res = get_option(&cur, &ints[i]);
        if (res == 0)
            break;
        if (res == 3) {
            int a = ints[i];
            cur++;
            int b = (int)simple_strtol(cur, nullptr, 0);
            if (b < a)
                break;
            for (int x = a; x < b && i < nints; x++)
                ints[i++] = x;
            continue;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return cur;
}
