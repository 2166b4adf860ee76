// Option words matched against tables of patterns, and the conversion of
// the captured arguments.
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/parser.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/export.h>
#include "lib_internal.h"

// Whether s matches pattern p as a whole; the captured arguments go to args.
static bool match_one(char *s, const char *p, substring_t args[]) {
    int argc = 0;
    // A null pattern matches any word, which is what ends the walk in match_token.
    if (!p)
        return true;
    for (;;) {
        const char *meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        // A word shorter than this literal text already differs at its terminator, so s never
        // moves past its end.
        if (strncmp(p, s, meta - p))
            return false;
        s += meta - p;
        p = meta + 1;

        long len = -1;
        if (isdigit(*p)) {
            len = (long)simple_strtoul(p, (char **)&p, 10);
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }
        if (argc >= MAX_OPT_ARGS)
            return false;

        args[argc].from = s;
        switch (*p++) {
        case 's': {
            long rest = (long)strlen(s);
            if (rest == 0)
                return false;
            // Without a width the argument takes all that is left. With one, "%3s" on "abcdef"
            // captures "abc" and leaves "def" for the rest of the pattern.
            if (len == -1 || len > rest)
                len = rest;
            args[argc].to = s + len;
            break;
        }
        case 'd':
            // Only the end pointer is kept, so a number too large for its type still matches here;
            // match_number does the range check.
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto num;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto num;
        case 'x': {
            unsigned int base = 16;
            const char *digits = _parse_integer_fixup_radix(s, &base);
            simple_strtoul(s, &args[argc].to, 16);
            if (args[argc].to == digits) // nothing, or "0x" alone
                return false;
            break;
        }
        num:
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

extern "C" int match_token(char *s, const struct match_token *table, substring_t args[]) {
    const struct match_token *p = table;
    // The first match wins, so the order of entries counts. The table must end with a null
    // pattern, whose token is the answer for an unknown word. Patterns that failed halfway may
    // have written to args.
    while (!match_one(s, p->pattern, args))
        p++;
    return p->token;
}

// The value is parsed with simple_strtol, as the patterns read it. For
// match_int it must fit an int; octal and hexadecimal values, being bit
// patterns, 32 bits.
static int match_number(substring_t *s, int *result, unsigned int base) {
    size_t n = s->to - s->from;
    // The captured range need not end at a terminator, so the parsers get a copy that stops at
    // s->to.
    char *buf = (char *)__kmalloc(n + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    memcpy(buf, s->from, n);
    buf[n] = '\0';

    *result = (int)simple_strtol(buf, nullptr, base);
    bool neg = buf[0] == '-';
    unsigned int b = base;
    const char *digits = _parse_integer_fixup_radix(buf + neg, &b);
    unsigned long long mag;
    unsigned int rv = _parse_integer(digits, b, &mag);
    // The limit goes by the base asked for, not the prefix found: "0xffffffff" passes match_hex
    // and gives -1, but is -ERANGE in match_int. There neg lets -2147483648 through while
    // 2147483648 fails. By now *result is already written, even when an error follows.
    unsigned long long max = base == 8 || base == 16 ? UINT_MAX : (unsigned long long)INT_MAX + neg;
    int ret = 0;
    if (!(rv & ~KSTRTOX_OVERFLOW)) // no digit, also none after a "0x"
        ret = -EINVAL;
    else if ((rv & KSTRTOX_OVERFLOW) || mag > max)
        ret = -ERANGE;
    kfree(buf);
    return ret;
}

extern "C" int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }

extern "C" int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }

extern "C" int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }
EXPORT_KSYM(match_hex);

// Returns the full source length, so a result of at least size means truncation: five characters
// into size 4 copy three and return 5. With size 0 dest is not touched.
extern "C" size_t match_strlcpy(char *dest, const substring_t *src, size_t size) {
    size_t ret = src->to - src->from;
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}
EXPORT_KSYM(match_strlcpy);

extern "C" char *match_strdup(const substring_t *s) {
    // The extra byte holds the terminator, so match_strlcpy never truncates here. The caller owns
    // the copy, or gets null when allocation fails.
    size_t sz = s->to - s->from + 1;
    char *p = (char *)__kmalloc(sz, GFP_KERNEL);
    if (p)
        match_strlcpy(p, s, sz);
    return p;
}
