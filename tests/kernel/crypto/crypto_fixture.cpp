// Helpers of the cryptographic suites (crypto_fixture.h).
#include "crypto_fixture.h"

#include <xumel/bug.h>
#include <xumel/err.h>

extern "C" void xt_md5(const void *data, unsigned int len, u8 *out) {
    static crypto_shash *md5;
    if (!md5) {
        md5 = crypto_alloc_shash("md5", 0, 0);
        BUG_ON(IS_ERR(md5));
    }
    xt_hash_desc d;
    crypto_shash_digest(d.get(md5), (const u8 *)data, len, out);
}

extern "C" bool xt_hex_eq(const u8 *got, const char *hex, unsigned int n) {
    for (unsigned int i = 0; i < n; i++) {
        unsigned int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = hex[2 * i + k];
            v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (got[i] != v)
            return false;
    }
    return true;
}
