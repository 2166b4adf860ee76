// The text search registry and front end, with a small byte-by-byte
// algorithm registered for the test.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/string.h>
#include <xumel/textsearch.h>
#include <tests/kernel/framework/xtest.h>

namespace {

// Tests the text search registry by plugging in an algorithm that compares bytes at each position.
// Registering naive_ops makes its name available to textsearch_prepare, which calls naive_init to
// build a config with the pattern stored in this private part; a search then runs naive_find over
// the blocks it is handed and ends with naive_finish. Counters shared by the callbacks show how
// often each was reached. Each case registers the algorithm at its start and must unregister it at
// its end, because the next one registers the same name again.
struct naive_priv {
    unsigned int len;
    u8 pattern[32];
};

int naive_blocks, naive_finish_calls, naive_destroy_calls;

naive_priv *priv(textsearch_config *conf) { return (naive_priv *)textsearch_config_priv(conf); }

void naive_finish(textsearch_config *, textsearch_state *) { naive_finish_calls++; }

textsearch_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int) {
    // Refused before anything is allocated, so there is nothing to release on this path.
    if (len > sizeof(naive_priv::pattern))
        return (textsearch_config *)ERR_PTR(-EINVAL);
    textsearch_config *conf = textsearch_config_alloc(sizeof(naive_priv), gfp);
    // The allocator reports failure as an error pointer, which goes to the caller unchanged.
    if (IS_ERR(conf))
        return conf;
    priv(conf)->len = len;
    memcpy(priv(conf)->pattern, pattern, len);
    // The finish hook belongs to the config and not to the ops table, so init has to set it for
    // each config.
    conf->finish = naive_finish;
    return conf;
}

// Matches within one block only: enough for linear data.
unsigned int naive_find(textsearch_config *conf, textsearch_state *state) {
    naive_priv *p = priv(conf);
    const u8 *data;
    // consumed is the position of the current block in the whole text, so it serves both to ask
    // for the next block and to turn an index in the block into a text offset.
    unsigned int consumed = state->offset, n;
    while ((n = conf->get_next_block(consumed, &data, conf, state)) != 0) {
        naive_blocks++;
        // Written as a sum because n - len would wrap round for a block shorter than the pattern.
        for (unsigned int i = 0; i + p->len <= n; i++)
            if (!memcmp(data + i, p->pattern, p->len)) {
                // The offset moves past the match while the start is returned: "world" found at 6
                // leaves 11, where a following search would go on.
                state->offset = consumed + i + p->len;
                return consumed + i;
            }
        consumed += n;
    }
    // UINT_MAX stands for no match, as 0 is a valid position.
    return UINT_MAX;
}

void naive_destroy(textsearch_config *) { naive_destroy_calls++; }
void *naive_get_pattern(textsearch_config *conf) { return priv(conf)->pattern; }
unsigned int naive_get_pattern_len(textsearch_config *conf) { return priv(conf)->len; }

textsearch_ops naive_ops = {
    .name = "xtest_naive",
    .init = naive_init,
    .find = naive_find,
    .destroy = naive_destroy,
    .get_pattern = naive_get_pattern,
    .get_pattern_len = naive_get_pattern_len,
    .owner = nullptr,
    .list = {},
};

} // namespace

static void textsearch_registry(xtest *t) {
    XT_ASSERT(t, textsearch_register(&naive_ops) == 0);

    // The copy has the same name at another address: the name is enough to refuse it, but not to
    // remove the registered entry, which goes by identity.
    textsearch_ops same_name = naive_ops;
    XT_EXPECT_EQ(t, textsearch_register(&same_name), -EEXIST);
    XT_EXPECT_EQ(t, textsearch_unregister(&same_name), -ENOENT);

    // Every slot but destroy is required.
    static const size_t required[] = {
        offsetof(textsearch_ops, name),        offsetof(textsearch_ops, init),
        offsetof(textsearch_ops, find),        offsetof(textsearch_ops, get_pattern),
        offsetof(textsearch_ops, get_pattern_len),
    };
    for (size_t off : required) {
        // Each round starts from a complete table with an unused name, so the one cleared slot is
        // the only cause for refusal.
        textsearch_ops o = naive_ops;
        o.name = "xtest_other";
        *(void **)((char *)&o + off) = nullptr;
        if (textsearch_register(&o) != -EINVAL)
            xtest_fail(t, __FILE__, __LINE__, "slot at %u not required", (unsigned)off);
    }
    textsearch_ops nodestroy = naive_ops;
    nodestroy.name = "xtest_nodestroy";
    nodestroy.destroy = nullptr;
    // Once removed, the entry must be gone from the list, so the second removal fails.
    XT_EXPECT_EQ(t, textsearch_register(&nodestroy), 0);
    XT_EXPECT_EQ(t, textsearch_unregister(&nodestroy), 0);
    XT_EXPECT_EQ(t, textsearch_unregister(&nodestroy), -ENOENT);

    XT_EXPECT_EQ(t, textsearch_unregister(&naive_ops), 0);
}

static void textsearch_prepare_errors(xtest *t) {
    XT_ASSERT(t, textsearch_register(&naive_ops) == 0);

    XT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("xtest_naive", "x", 0, GFP_KERNEL, 0)), -EINVAL);
    // The algorithm's own refusal comes back as it is.
    static const char longpat[40] = {};
    // 40 bytes exceed the 32 that the private part holds, so naive_init returns the error itself.
    XT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("xtest_naive", longpat, 40, GFP_KERNEL, 0)),
                 -EINVAL);
    // Unknown: without autoload nothing is asked for; with it, "ts_<name>"
    // is requested once (the console line is matched by the test).
    XT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("xtest_quiet", "x", 1, GFP_KERNEL, 0)), -ENOENT);
    XT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("xtest_missing", "x", 1, GFP_KERNEL, TS_AUTOLOAD)),
                 -ENOENT);

    // An algorithm whose module is going away counts as missing.
    static module going;
    // A module in this state can't be pinned, so the algorithm is registered but may not be used.
    going.state = MODULE_STATE_GOING;
    naive_ops.owner = &going;
    XT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("xtest_naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
    going.state = MODULE_STATE_LIVE;
    textsearch_config *conf = textsearch_prepare("xtest_naive", "x", 1, GFP_KERNEL, 0);
    XT_EXPECT(t, !IS_ERR(conf));
    // The config is destroyed while owner still points at the module, so the release meets the
    // same owner as the prepare did.
    if (!IS_ERR(conf))
        textsearch_destroy(conf);
    // The other cases share naive_ops and expect it without an owner.
    naive_ops.owner = nullptr;

    XT_EXPECT_EQ(t, textsearch_unregister(&naive_ops), 0);
}

static void textsearch_linear(xtest *t) {
    XT_ASSERT(t, textsearch_register(&naive_ops) == 0);
    textsearch_config *conf = textsearch_prepare("xtest_naive", "world", 5, GFP_KERNEL, 0);
    XT_ASSERT(t, !IS_ERR(conf));
    XT_EXPECT(t, conf->ops == &naive_ops);
    XT_EXPECT_EQ(t, naive_get_pattern_len(conf), 5u);

    static const char text[] = "hello world, world";
    textsearch_state state;
    naive_blocks = naive_finish_calls = naive_destroy_calls = 0;
    // The text has "world" at 6 and again at 13, and the first one must be reported. The size
    // leaves out the terminator.
    XT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, sizeof(text) - 1), 6u);
    XT_EXPECT_EQ(t, naive_finish_calls, 1);
    // Each search starts over at offset 0.
    XT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, sizeof(text) - 1), 6u);
    // Nine bytes end in "wor", so the match is cut off and must not be found.
    XT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, 9), UINT_MAX);
    // One block for each of the three searches: the text comes in one piece, and the end of data
    // is not counted.
    XT_EXPECT_EQ(t, naive_blocks, 3);

    // No data: the algorithm is given no block.
    naive_blocks = 0;
    XT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, 0), UINT_MAX);
    XT_EXPECT_EQ(t, naive_blocks, 0);
    // The finish hook runs once for each search, so the failed one and the empty one are included
    // in the four.
    XT_EXPECT_EQ(t, naive_finish_calls, 4);

    textsearch_destroy(conf);
    XT_EXPECT_EQ(t, naive_destroy_calls, 1);
    XT_EXPECT_EQ(t, textsearch_unregister(&naive_ops), 0);
}

XTEST_SUITE(textsearch, XTEST_CASE(textsearch_registry), XTEST_CASE(textsearch_prepare_errors),
            XTEST_CASE(textsearch_linear));
