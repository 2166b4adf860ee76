// The character-set registry, the built-in "default" set and the Unicode
// conversions.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/nls.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "nls_internal.h"

static nls_codepage *nls_registry;
static DEFINE_SPINLOCK(nls_registry_lock);

struct utf8_row {
    u32 cmask, cval;
    int shift;
    u32 lmask, lval;
};

static const utf8_row utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};

static bool unicode_valid(u32 u) { return u <= 0x10FFFF && (u & 0xFFFFF800) != 0xD800; }

extern "C" int utf8_to_utf32(const u8 *s, int len, u32 *pu) {
    int nc = 0;
    u32 c0 = *s, l = c0;
    for (const utf8_row &t : utf8_table) {
        nc++;
        if ((c0 & t.cmask) == t.cval) {
            l &= t.lmask;
            if (l < t.lval || !unicode_valid(l))
                return -1;
            *pu = l;
            return nc;
        }
        if (len <= nc)
            return -1;
        s++;
        u32 c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -1;
        l = (l << 6) | c;
    }
    return -1;
}
EXPORT_KSYM(utf8_to_utf32);

extern "C" int utf32_to_utf8(u32 u, u8 *s, int maxlen) {
    if (!s)
        return 0;
    if (!unicode_valid(u))
        return -1;
    int nc = 0;
    for (const utf8_row &t : utf8_table) {
        nc++;
        if (maxlen < nc)
            return -1;
        if (u <= t.lmask) {
            int c = t.shift;
            *s = (u8)(t.cval | (u >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = (u8)(0x80 | ((u >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}
EXPORT_KSYM(utf32_to_utf8);

extern "C" int utf8s_to_utf16s(const u8 *s, int len, u16 *pwcs) {
    u16 *op = pwcs;
    while (*s && len > 0) {
        if (*s & 0x80) {
            u32 u;
            int size = utf8_to_utf32(s, len, &u);
            if (size < 0)
                return -EINVAL;
            if (u >= 0x10000) {
                u -= 0x10000;
                *op++ = (u16)(0xD800 | ((u >> 10) & 0x3FF));
                *op++ = (u16)(0xDC00 | (u & 0x3FF));
            } else {
                *op++ = (u16)u;
            }
            s += size;
            len -= size;
        } else {
            *op++ = *s++;
            len--;
        }
    }
    return (int)(op - pwcs);
}
EXPORT_KSYM(utf8s_to_utf16s);

static u16 utf16_get(const u16 *p, int endian) {
    u16 v = *p;
    return endian == UTF16_LITTLE_ENDIAN ? (u16)((v >> 8) | (v << 8)) : v;
}

extern "C" int utf16s_to_utf8s(const u16 *pwcs, int len, int endian, u8 *s, int maxlen) {
    u8 *op = s;
    while (len > 0 && maxlen > 0) {
        u32 u = utf16_get(pwcs, endian);
        if (!u)
            break;
        pwcs++;
        len--;
        if (u < 0x80) {
            *op++ = (u8)u;
            maxlen--;
            continue;
        }
        if ((u & 0xFC00) == 0xD800) {
            if (len < 1)
                break;
            u32 v = utf16_get(pwcs, endian);
            if ((v & 0xFC00) != 0xDC00)
                continue; // lone high surrogate: skipped
            u = 0x10000 + ((u & 0x3FF) << 10) + (v & 0x3FF);
            pwcs++;
            len--;
        } else if ((u & 0xFC00) == 0xDC00) {
            continue;
        }
        int size = utf32_to_utf8(u, op, maxlen);
        if (size == -1)
            continue;
        op += size;
        maxlen -= size;
    }
    return (int)(op - s);
}
EXPORT_KSYM(utf16s_to_utf8s);

extern "C" int register_nls(nls_codepage *cp) {
    if (cp->cp_next)
        return -EBUSY;
    spin_guard g(&nls_registry_lock);
    for (nls_codepage *t = nls_registry; t; t = t->cp_next)
        if (t == cp)
            return -EBUSY;
    cp->cp_next = nls_registry;
    nls_registry = cp;
    return 0;
}
EXPORT_KSYM(register_nls);

extern "C" int unregister_nls(nls_codepage *cp) {
    spin_guard g(&nls_registry_lock);
    for (nls_codepage **tmp = &nls_registry; *tmp; tmp = &(*tmp)->cp_next) {
        if (*tmp == cp) {
            *tmp = cp->cp_next;
            cp->cp_next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_KSYM(unregister_nls);

static nls_codepage *nls_find(const char *name) {
    spin_guard g(&nls_registry_lock);
    for (nls_codepage *t = nls_registry; t; t = t->cp_next) {
        if (!strcmp(t->cp_name, name) || (t->cp_alias && !strcmp(t->cp_alias, name)))
            return try_module_get(t->cp_owner) ? t : nullptr;
    }
    return nullptr;
}

extern "C" nls_codepage *load_nls(const char *name) {
    nls_codepage *t = nls_find(name);
    if (t)
        return t;
    request_module("nls_%s", name);
    return nls_find(name);
}
EXPORT_KSYM(load_nls);

extern "C" void unload_nls(nls_codepage *cp) {
    if (cp)
        module_put(cp->cp_owner);
}
EXPORT_KSYM(unload_nls);

// Built-in sets: the reverse pages are made from the to-Unicode table.
static unsigned char *builtin_page(nls_builtin *b, u16 uni) {
    return b->from_uni[uni >> 8];
}

extern "C" int nls_builtin_register(nls_builtin *b) {
    int used = 0;
    for (int c = 1; c < 256; c++) {
        u16 u = b->to_uni[c];
        if (!u)
            continue;
        unsigned char *pg = builtin_page(b, u);
        if (!pg) {
            if (used == b->pages_max)
                return -ENOMEM;
            pg = b->from_uni[u >> 8] = b->page_store[used++];
        }
        pg[u & 0xFF] = (unsigned char)c;
    }
    return register_nls(&b->cp);
}

int nls_builtin_from(nls_builtin *b, u16 uni, unsigned char *out, int room) {
    if (room < 1)
        return -ENAMETOOLONG;
    unsigned char *pg = builtin_page(b, uni);
    if (!pg || !pg[uni & 0xFF])
        return -EINVAL;
    *out = pg[uni & 0xFF];
    return 1;
}

int nls_builtin_to(nls_builtin *b, const unsigned char *raw, int len, u16 *uni) {
    if (len < 1)
        return -EINVAL;
    *uni = b->to_uni[*raw];
    return *uni ? 1 : -EINVAL;
}

// "default": bytes 1 to 0xFF are U+0001 to U+00FF; only A-Z and a-z change case.
static unsigned char nls_ascii_lower[256], nls_ascii_upper[256];

static int default_from(u16 uni, unsigned char *out, int room) {
    if (room < 1)
        return -ENAMETOOLONG;
    if (!uni || uni > 0xFF)
        return -EINVAL;
    *out = (unsigned char)uni;
    return 1;
}

static int default_to(const unsigned char *raw, int len, u16 *uni) {
    if (len < 1 || !*raw)
        return -EINVAL;
    *uni = *raw;
    return 1;
}

// Case tables where only A-Z and a-z change: filled at first use.
void nls_ascii_case_fill(unsigned char *lower, unsigned char *upper, int top) {
    for (int c = 0; c < 256; c++) {
        lower[c] = upper[c] = c < top ? (unsigned char)c : 0;
        if (c >= 'A' && c <= 'Z')
            lower[c] = (unsigned char)(c + 32);
        if (c >= 'a' && c <= 'z')
            upper[c] = (unsigned char)(c - 32);
    }
}

static nls_codepage nls_default_set = {
    .cp_name = "default",
    .cp_alias = nullptr,
    .cp_from_unicode = default_from,
    .cp_to_unicode = default_to,
    .cp_lower = nls_ascii_lower,
    .cp_upper = nls_ascii_upper,
    .cp_owner = nullptr,
    .cp_next = nullptr,
};

extern "C" nls_codepage *load_nls_default(void) {
    nls_codepage *t = nls_find("iso8859-1");
    if (t)
        return t;
    if (!nls_ascii_lower[(unsigned char)'A'])
        nls_ascii_case_fill(nls_ascii_lower, nls_ascii_upper, 256);
    return &nls_default_set;
}
EXPORT_KSYM(load_nls_default);
