// Matching option words against a table of patterns, as file systems parse
// their mount options (lib/parser.cpp).
//
// A pattern is literal text with conversions: %s (the rest, or at most a
// given length: %10s), %d, %u, %o, %x (a number, which must have a digit) and
// %% (a literal '%'). At most MAX_OPT_ARGS arguments are captured.
#pragma once

#include <xumel/types.h>

#define MAX_OPT_ARGS 3

// A stretch of the input: from its first character to one past its last.
struct substring_t {
    char *from;
    char *to;
};

struct match_token {
    int token;
    const char *pattern;
};

// Ended by an entry whose pattern is null; its token is the no-match result.
typedef const match_token match_table_t[];

extern "C" {
int match_token(char *s, const struct match_token *table, substring_t args[]);
// The number in an argument, base detected, 8 or 16. -EINVAL when it has no
// digit, -ERANGE when it does not fit, -ENOMEM when no copy could be made;
// *result is stored in the first two cases too.
[[nodiscard]] int match_int(substring_t *s, int *result);
[[nodiscard]] int match_octal(substring_t *s, int *result);
[[nodiscard]] int match_hex(substring_t *s, int *result);
// Copies at most size - 1 characters and terminates; returns the argument's length.
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
}
