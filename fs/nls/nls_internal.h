// What the built-in sets share.
#pragma once

#include <xumel/init.h>
#include <xumel/nls.h>

int nls_builtin_from(nls_builtin *b, u16 uni, unsigned char *out, int room);
int nls_builtin_to(nls_builtin *b, const unsigned char *raw, int len, u16 *uni);
// Identity below top, 0 from there; A-Z and a-z change case.
void nls_ascii_case_fill(unsigned char *lower, unsigned char *upper, int top);

// A built-in set NAME whose tables are to_uni (256 characters), lower and
// upper, with room for NPAGES reverse pages.
#define NLS_BUILTIN(var, name, to_uni, lower, upper, npages)                            \
    static unsigned char var##_pages[npages][256];                                       \
    extern nls_builtin var;                                                              \
    static int var##_from(u16 u, unsigned char *o, int r) {                              \
        return nls_builtin_from(&var, u, o, r);                                          \
    }                                                                                    \
    static int var##_to(const unsigned char *s, int l, u16 *u) {                         \
        return nls_builtin_to(&var, s, l, u);                                            \
    }                                                                                    \
    nls_builtin var = {{name, nullptr, var##_from, var##_to, lower, upper, nullptr, nullptr}, \
                       to_uni, {}, var##_pages, npages}

extern "C" {
// Fills a built-in set's reverse pages and registers it.
int nls_builtin_register(nls_builtin *b);
}
