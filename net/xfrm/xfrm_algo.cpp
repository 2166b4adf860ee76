// The algorithm tables of IPsec: authentication, encryption, compression
// and AEAD rows tying cryptographic names to the numbers configuration
// uses, with availability learnt by probing the cryptographic API.
#include "xfrm_internal.h"
#include <xumel/bug.h>
#include <xumel/crypto.h>
#include <xumel/export.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

// Maps algorithm numbers and names to rows of four static tables and remembers in each row whether
// the cryptographic API offers the algorithm. Lookups by number or name go through xfrm_alg_find,
// which can probe the API for a row and mark it available. xfrm_probe_algs refreshes three of the
// tables in one pass, and the count functions add up the marks. Callers get pointers into the
// shared tables, so a mark set by one lookup is seen by the others.
static xfrm_alg_entry aalg_list[] = {
    { "digest_null", nullptr, 0, {0, 0}, {251, 0, 0, 0, 0} },
    { "hmac(md5)", "md5", 0, {96, 128}, {2, 0, 128, 128, 0} },
    { "hmac(sha1)", "sha1", 0, {96, 160}, {3, 0, 160, 160, 0} },
    { "hmac(sha256)", "sha256", 0, {96, 256}, {5, 0, 256, 256, 0} },
    { "hmac(rmd160)", "rmd160", 0, {96, 160}, {8, 0, 160, 160, 0} },
    { "xcbc(aes)", nullptr, 0, {96, 128}, {9, 0, 128, 128, 0} },
};

// The last four numbers that matter in each row are the algorithm number, IV bytes and the
// shortest and longest key in bits. The range for rfc3686(ctr(aes)) includes a 32-bit nonce: 128 +
// 32 = 160 up to 256 + 32 = 288.
static xfrm_alg_entry ealg_list[] = {
    { "ecb(cipher_null)", "cipher_null", 0, {8, 0}, {11, 0, 0, 0, 0} },
    { "cbc(des)", "des", 0, {64, 64}, {2, 8, 64, 64, 0} },
    { "cbc(des3_ede)", "des3_ede", 0, {64, 192}, {3, 8, 192, 192, 0} },
    { "cbc(cast5)", "cast5", 0, {64, 128}, {6, 8, 40, 128, 0} },
    { "cbc(blowfish)", "blowfish", 0, {64, 128}, {7, 8, 40, 448, 0} },
    { "cbc(aes)", "aes", 0, {128, 128}, {12, 8, 128, 256, 0} },
    { "cbc(serpent)", "serpent", 0, {128, 128}, {252, 8, 128, 256, 0} },
    { "cbc(camellia)", nullptr, 0, {128, 128}, {22, 8, 128, 256, 0} },
    { "cbc(twofish)", "twofish", 0, {128, 128}, {253, 8, 128, 256, 0} },
    { "rfc3686(ctr(aes))", nullptr, 0, {128, 160}, {13, 8, 160, 288, 0} },
};

static xfrm_alg_entry calg_list[] = {
    { "deflate", nullptr, 0, {90, 0}, {2, 0, 0, 0, 0} },
    { "lzs", nullptr, 0, {90, 0}, {3, 0, 0, 0, 0} },
    { "lzjh", nullptr, 0, {50, 0}, {4, 0, 0, 0, 0} },
};

// Each name appears three times, once per length of the integrity check value in bits, and each
// length has its own number. A name alone therefore does not identify a row.
static xfrm_alg_entry aead_list[] = {
    { "rfc4106(gcm(aes))", nullptr, 0, {64, 0}, {18, 8, 128, 256, 0} },
    { "rfc4106(gcm(aes))", nullptr, 0, {96, 0}, {19, 8, 128, 256, 0} },
    { "rfc4106(gcm(aes))", nullptr, 0, {128, 0}, {20, 8, 128, 256, 0} },
    { "rfc4309(ccm(aes))", nullptr, 0, {64, 0}, {14, 8, 128, 256, 0} },
    { "rfc4309(ccm(aes))", nullptr, 0, {96, 0}, {15, 8, 128, 256, 0} },
    { "rfc4309(ccm(aes))", nullptr, 0, {128, 0}, {16, 8, 128, 256, 0} },
};

struct xfrm_alg_list {
    xfrm_alg_entry *algs;
    unsigned count;
    u32 type, mask;
};

// The API accepts an algorithm when its type equals the wanted one in the bits of the mask. Type 8
// with mask 0xe takes types 8 and 9, and type 4 with mask 0xc takes 4 to 7.
static const xfrm_alg_list xfrm_aalgs = {aalg_list, ARRAY_SIZE(aalg_list), 8, 0xe};
static const xfrm_alg_list xfrm_ealgs = {ealg_list, ARRAY_SIZE(ealg_list), 4, 0xc};
static const xfrm_alg_list xfrm_calgs = {calg_list, ARRAY_SIZE(calg_list), 2, 0xf};
static const xfrm_alg_list xfrm_aeads = {aead_list, ARRAY_SIZE(aead_list), 3, 0xf};

// The first row that matches decides; a probe asks the cryptographic API
// for one not known to be there.
template <typename Match>
static xfrm_alg_entry *xfrm_alg_find(const xfrm_alg_list &list, int probe, Match match) {
    for (unsigned i = 0; i < list.count; i++) {
        xfrm_alg_entry *e = &list.algs[i];
        if (!match(e))
            continue;
        if (e->available)
            return e;
        // The search ends at the matching row even if it is unavailable. A probe may load a module
        // and sleep, so callers that can't sleep must pass probe as 0.
        if (!probe || crypto_has_alg(e->name, list.type, list.mask) <= 0)
            return nullptr;
        // The mark stays set, and later lookups skip the probe, until xfrm_probe_algs finds the
        // algorithm gone.
        e->available = 1;
        return e;
    }
    return nullptr;
}

// Probes whenever the row is not marked, so lookups by number may sleep.
static xfrm_alg_entry *xfrm_alg_byid(const xfrm_alg_list &list, int alg_id) {
    return xfrm_alg_find(list, 1, [alg_id](const xfrm_alg_entry *e) { return e->desc.sadb_alg_id == alg_id; });
}

static xfrm_alg_entry *xfrm_alg_byname(const xfrm_alg_list &list, const char *name, int probe) {
    if (!name)
        return nullptr;
    return xfrm_alg_find(list, probe, [name](const xfrm_alg_entry *e) {
        // The short older name is accepted as well: "sha1" finds the hmac(sha1) row.
        return !strcmp(name, e->name) || (e->compat && !strcmp(name, e->compat));
    });
}

extern "C" xfrm_alg_entry *xfrm_aalg_get_byid(int alg_id) { return xfrm_alg_byid(xfrm_aalgs, alg_id); }
EXPORT_KSYM(xfrm_aalg_get_byid);
extern "C" xfrm_alg_entry *xfrm_ealg_get_byid(int alg_id) { return xfrm_alg_byid(xfrm_ealgs, alg_id); }
EXPORT_KSYM(xfrm_ealg_get_byid);
extern "C" xfrm_alg_entry *xfrm_calg_get_byid(int alg_id) { return xfrm_alg_byid(xfrm_calgs, alg_id); }
EXPORT_KSYM(xfrm_calg_get_byid);

extern "C" xfrm_alg_entry *xfrm_aalg_get_byname(const char *name, int probe) {
    return xfrm_alg_byname(xfrm_aalgs, name, probe);
}
EXPORT_KSYM(xfrm_aalg_get_byname);
extern "C" xfrm_alg_entry *xfrm_ealg_get_byname(const char *name, int probe) {
    return xfrm_alg_byname(xfrm_ealgs, name, probe);
}
EXPORT_KSYM(xfrm_ealg_get_byname);
extern "C" xfrm_alg_entry *xfrm_calg_get_byname(const char *name, int probe) {
    return xfrm_alg_byname(xfrm_calgs, name, probe);
}
EXPORT_KSYM(xfrm_calg_get_byname);

// Name and check length must both match: rfc4106(gcm(aes)) with 96 finds the row numbered 19, and
// a length not in the table gives null.
extern "C" xfrm_alg_entry *xfrm_aead_get_byname(const char *name, int icv_len, int probe) {
    if (!name)
        return nullptr;
    return xfrm_alg_find(xfrm_aeads, probe, [name, icv_len](const xfrm_alg_entry *e) {
        return e->info[0] == icv_len && !strcmp(name, e->name);
    });
}
EXPORT_KSYM(xfrm_aead_get_byname);

// Serves walks over the table: it neither probes nor checks availability, so callers must look at
// the mark themselves. Null signals the end.
extern "C" xfrm_alg_entry *xfrm_aalg_get_byidx(unsigned idx) {
    return idx < ARRAY_SIZE(aalg_list) ? &aalg_list[idx] : nullptr;
}
EXPORT_KSYM(xfrm_aalg_get_byidx);
extern "C" xfrm_alg_entry *xfrm_ealg_get_byidx(unsigned idx) {
    return idx < ARRAY_SIZE(ealg_list) ? &ealg_list[idx] : nullptr;
}
EXPORT_KSYM(xfrm_ealg_get_byidx);

// The marks are 0 or 1, so their sum is the number of rows. It reflects the last probes and does
// not start any.
static int xfrm_count_available(const xfrm_alg_entry *rows, unsigned n) {
    int count = 0;
    for (unsigned i = 0; i < n; i++)
        count += rows[i].available;
    return count;
}

extern "C" int xfrm_count_auth_supported(void) { return xfrm_count_available(aalg_list, ARRAY_SIZE(aalg_list)); }
EXPORT_KSYM(xfrm_count_auth_supported);
extern "C" int xfrm_count_enc_supported(void) { return xfrm_count_available(ealg_list, ARRAY_SIZE(ealg_list)); }
EXPORT_KSYM(xfrm_count_enc_supported);

// Synchronous implementations only (mask bit 0x80).
static void xfrm_probe_list(xfrm_alg_entry *rows, unsigned n, u32 type, u32 mask) {
    // Unlike a lookup, this can also clear a mark when an algorithm is no longer offered.
    for (unsigned i = 0; i < n; i++) {
        u8 status = crypto_has_alg(rows[i].name, type, mask) > 0;
        if (rows[i].available != status)
            rows[i].available = status;
    }
}

extern "C" void xfrm_probe_algs(void) {
    // Probing can sleep, which is not allowed in a softirq.
    BUG_ON(in_softirq());
    xfrm_probe_list(aalg_list, ARRAY_SIZE(aalg_list), 8, 0x8e);
    // Stricter than a lookup through xfrm_ealgs: mask 0x8f takes exactly type 4 and only
    // synchronous code, so a later probing lookup may mark a row that this pass cleared. The AEAD
    // table is not refreshed here; its rows are marked by lookups alone.
    xfrm_probe_list(ealg_list, ARRAY_SIZE(ealg_list), 4, 0x8f);
    xfrm_probe_list(calg_list, ARRAY_SIZE(calg_list), 2, 0x8f);
}
EXPORT_KSYM(xfrm_probe_algs);
