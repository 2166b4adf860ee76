// The benchmarks' data, the same bytes in user programs and in-kernel
// suites: random bytes from a fixed seed, and words drawn at random into
// lines of some 70 characters, text that zlib packs to about a third.
#pragma once

struct jffs2_bench_rand {
    unsigned state;
};

static inline unsigned jffs2_bench_next(struct jffs2_bench_rand *r) {
    r->state = r->state * 1103515245u + 12345u;
    return r->state >> 16;
}

static inline void jffs2_fill_random(unsigned char *p, unsigned n) {
    struct jffs2_bench_rand r = {12345};
    for (unsigned i = 0; i < n; i++)
        p[i] = (unsigned char)jffs2_bench_next(&r);
}

static inline void jffs2_fill_text(unsigned char *p, unsigned n) {
    static const char *const words[] = {
        "the",    "router", "card",     "forwards", "packets", "between", "ports",  "and",
        "a",      "route",  "table",    "of",       "entries", "is",      "kept",   "in",
        "memory", "for",    "each",     "line",     "board",   "with",    "its",    "own",
        "flash",  "image",  "restarts", "after",    "crash",   "data",    "logged", "to"};
    struct jffs2_bench_rand r = {54321};
    unsigned i = 0, col = 0;
    while (i < n) {
        const char *w = words[jffs2_bench_next(&r) % 32];
        while (*w && i < n) {
            p[i++] = (unsigned char)*w++;
            col++;
        }
        if (i < n)
            p[i++] = col > 70 ? '\n' : ' ';
        if (col > 70)
            col = 0;
    }
}
