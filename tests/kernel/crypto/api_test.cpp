// The registry at boot: the built-in algorithms listed and tested.
#include <crypto/internal.h>
#include <xumel/xtest.h>

static void crypto_boot_algorithms(xtest *t) {
    static const char *const names[] = { "stdrng", "des3_ede", "des", "md5" };
    for (const char *n : names) {
        crypto_alg *alg = crypto_alg_lookup(n, 0, 0);
        XT_ASSERT(t, alg);
        XT_EXPECT(t, alg->cra_flags & CRYPTO_ALG_TESTED);
        crypto_mod_put(alg);
    }
}

XTEST_SUITE(crypto_api, XTEST_CASE(crypto_boot_algorithms));
