// Numbers, sizes and lists from text (lib/cmdline.cpp), a small scanf
// (lib/sscanf.cpp) and the splitting of a command into words
// (lib/argv_split.cpp). The option-word matcher is in xumel/parser.h.
#pragma once

#include <xumel/compiler.h>
#include <xumel/stdarg.h>
#include <xumel/types.h>

// Set in _parse_integer's count when the digits did not fit in 64 bits.
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
// Base 0 detects the base from the text ("0x" before a hex digit: 16, a
// leading 0: 8, else 10); base 16 skips a leading "0x". They never fail and
// do not detect overflow: the value wraps. A number without digits leaves the
// end pointer at the start.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);

// The whole text must be the number, optionally followed by one '\n'. *res
// is 0 unless the parse succeeds. -EINVAL for malformed text, -ERANGE for a
// value outside the result's type.
[[nodiscard]] int strict_strtoul(const char *cp, unsigned int base, unsigned long *res);
[[nodiscard]] int strict_strtol(const char *cp, unsigned int base, long *res);
[[nodiscard]] int strict_strtoull(const char *cp, unsigned int base, unsigned long long *res);
[[nodiscard]] int strict_strtoll(const char *cp, unsigned int base, long long *res);

// A size with an optional K, M or G suffix (either case).
unsigned long long memparse(const char *ptr, char **retptr);

// One integer of a list at *str: 0 none, 1 last, 2 followed by ',' (skipped),
// 3 followed by '-' (a range; *str is left on the '-').
int get_option(char **str, int *pint);
// A list of integers and ranges into ints[1..nints-1]; ints[0] gets the count.
// Returns where parsing stopped.
char *get_options(const char *str, int nints, int *ints);

int vsscanf(const char *buf, const char *fmt, va_list args);
__attribute__((format(scanf, 2, 3))) int sscanf(const char *buf, const char *fmt, ...);

// A new null-terminated vector of new strings, one per white-space-separated
// word; null when an allocation failed. argv_free releases it.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}
