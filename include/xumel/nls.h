// Character-set tables: code pages found by name, and the UTF-8, UTF-16 and
// UTF-32 conversions.
#pragma once
#include <xumel/types.h>

struct module;

struct nls_codepage {
    const char *cp_name;
    const char *cp_alias;
    // Bytes written (1), -ENAMETOOLONG without room, -EINVAL without a code.
    int (*cp_from_unicode)(u16 uni, unsigned char *out, int room);
    // Bytes used (1) or -EINVAL.
    int (*cp_to_unicode)(const unsigned char *raw, int len, u16 *uni);
    const unsigned char *cp_lower;
    const unsigned char *cp_upper;
    module *cp_owner;
    nls_codepage *cp_next;
};

// The two tables a built-in set converts through, and the reverse pages
// made from the first at registration.
struct nls_builtin {
    nls_codepage cp;
    const u16 *to_uni;                 // 256 characters, 0 = none
    unsigned char *from_uni[256];      // by high byte; null = no page
    unsigned char (*page_store)[256];  // room for the pages
    int pages_max;
};

// Byte order of utf16s_to_utf8s' input.
enum : int { UTF16_HOST_ENDIAN = 0, UTF16_LITTLE_ENDIAN = 1, UTF16_BIG_ENDIAN = 2 };

extern "C" {
int register_nls(nls_codepage *cp);
int unregister_nls(nls_codepage *cp);
nls_codepage *load_nls(const char *name);
void unload_nls(nls_codepage *cp);
nls_codepage *load_nls_default(void);
int utf8_to_utf32(const u8 *s, int len, u32 *pu);
int utf32_to_utf8(u32 u, u8 *s, int maxlen);
int utf8s_to_utf16s(const u8 *s, int len, u16 *pwcs);
int utf16s_to_utf8s(const u16 *pwcs, int len, int endian, u8 *s, int maxlen);
}

static inline unsigned char nls_tolower(const nls_codepage *t, unsigned char c) {
    unsigned char r = t->cp_lower[c];
    return r ? r : c;
}
static inline unsigned char nls_toupper(const nls_codepage *t, unsigned char c) {
    unsigned char r = t->cp_upper[c];
    return r ? r : c;
}
