// The text search registry: algorithms register by name; users prepare a
// configuration for a pattern and search linear data or data handed out
// block by block.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/textsearch.h>

static LIST_HEAD(ts_ops);
static DEFINE_SPINLOCK(ts_mod_lock);

// The state of a search over one linear buffer, kept in the state's cb area.
struct ts_linear_state {
    unsigned int len;
    const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(((textsearch_state *)nullptr)->cb));

// Finds an algorithm by name and takes a reference on its module; one whose
// module is going away counts as missing. The lookup runs under the lock so
// that an algorithm cannot be unregistered between finding and pinning it.
static textsearch_ops *lookup_ts_algo(const char *name) {
    spin_guard g(&ts_mod_lock);
    textsearch_ops *o;
    list_for_each_entry(o, &ts_ops, list) {
        if (!strcmp(name, o->name)) {
            if (!try_module_get(o->owner))
                return nullptr;
            return o;
        }
    }
    return nullptr;
}

extern "C" int textsearch_register(textsearch_ops *ops) {
    if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
        return -EINVAL;

    spin_guard g(&ts_mod_lock);
    textsearch_ops *o;
    list_for_each_entry(o, &ts_ops, list) {
        if (!strcmp(ops->name, o->name))
            return -EEXIST;
    }
    list_add_tail(&ops->list, &ts_ops);
    return 0;
}
EXPORT_KSYM(textsearch_register);

extern "C" int textsearch_unregister(textsearch_ops *ops) {
    spin_guard g(&ts_mod_lock);
    textsearch_ops *o;
    list_for_each_entry(o, &ts_ops, list) {
        if (o == ops) {
            list_del(&o->list);
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_KSYM(textsearch_unregister);

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, textsearch_config *,
                                    textsearch_state *state) {
    ts_linear_state *st = (ts_linear_state *)state->cb;
    if (likely(consumed < st->len)) {
        *dst = (const u8 *)st->data + consumed;
        return st->len - consumed;
    }
    return 0;
}

extern "C" unsigned int textsearch_find_continuous(textsearch_config *conf,
                                                   textsearch_state *state, const void *data,
                                                   unsigned int len) {
    ts_linear_state *st = (ts_linear_state *)state->cb;

    conf->get_next_block = get_linear_data;
    st->data = data;
    st->len = len;
    state->offset = 0;

    unsigned int ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}
EXPORT_KSYM(textsearch_find_continuous);

extern "C" textsearch_config *textsearch_prepare(const char *algo, const void *pattern,
                                                 unsigned int len, gfp_t gfp_mask, int flags) {
    if (len == 0)
        return (textsearch_config *)ERR_PTR(-EINVAL);

    textsearch_ops *ops = lookup_ts_algo(algo);
    if (!ops && (flags & TS_AUTOLOAD)) {
        request_module("ts_%s", algo);
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return (textsearch_config *)ERR_PTR(-ENOENT);

    textsearch_config *conf = ops->init(pattern, len, gfp_mask, flags);
    if (IS_ERR(conf)) {
        module_put(ops->owner);
        return conf;
    }
    conf->ops = ops;
    return conf;
}
EXPORT_KSYM(textsearch_prepare);

extern "C" void textsearch_destroy(textsearch_config *conf) {
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        module_put(conf->ops->owner);
    }
    kfree(conf);
}
EXPORT_KSYM(textsearch_destroy);

extern "C" textsearch_config *textsearch_config_alloc(unsigned int payload, gfp_t gfp_mask) {
    textsearch_config *conf = (textsearch_config *)kzalloc(sizeof(*conf) + payload, gfp_mask);
    if (!conf)
        return (textsearch_config *)ERR_PTR(-ENOMEM);
    return conf;
}
EXPORT_KSYM(textsearch_config_alloc);
