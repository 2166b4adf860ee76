// Text search: the registry of search algorithms and the front end that
// prepares a pattern and runs it over data given block by block
// (lib/textsearch.cpp).
#pragma once

#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct module;
struct textsearch_config;

#define TS_AUTOLOAD 1 // textsearch_prepare may load a missing algorithm

// Where the next search starts, and room for the block source's own state.
struct textsearch_state {
    unsigned int offset;
    char cb[40];
};

// Supplied by a search algorithm.
struct textsearch_ops {
    const char *name;
    textsearch_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
    unsigned int (*find)(textsearch_config *conf, textsearch_state *state); // UINT_MAX: none
    void (*destroy)(textsearch_config *conf);
    void *(*get_pattern)(textsearch_config *conf);
    unsigned int (*get_pattern_len)(textsearch_config *conf);
    module *owner;
    list_head list;
};

// Made by the algorithm's init; its private data follows the record.
struct textsearch_config {
    textsearch_ops *ops;
    int flags;
    // The next block after consumed bytes, its address in *dst; 0 at the end.
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst,
                                   textsearch_config *conf, textsearch_state *state);
    void (*finish)(textsearch_config *conf, textsearch_state *state);
};

extern "C" {
int textsearch_register(textsearch_ops *ops);
int textsearch_unregister(textsearch_ops *ops);
textsearch_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
                                      gfp_t gfp_mask, int flags);
void textsearch_destroy(textsearch_config *conf);
unsigned int textsearch_find_continuous(textsearch_config *conf, textsearch_state *state,
                                        const void *data, unsigned int len);
// For algorithms: a zeroed configuration with payload bytes of private data,
// which textsearch_destroy frees; an error value when out of memory.
textsearch_config *textsearch_config_alloc(unsigned int payload, gfp_t gfp_mask);
}

static inline void *textsearch_config_priv(textsearch_config *conf) { return conf + 1; }
