// "krng": the kernel's random pool as the standard generator "stdrng".
#include "crypto_internal.h"

#include <xumel/random.h>

// Hands requests for random bytes to get_random_bytes, keeping no state of its own, and registers
// this at priority 200.
static int krng_get_random(crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
    get_random_bytes(rdata, dlen);
    return 0;
}

// There is nothing to seed, so reset ignores its arguments and succeeds, which agrees with the
// seedsize of 0.
static int krng_reset(crypto_rng *tfm, u8 *seed, unsigned int slen) { return 0; }

static crypto_alg krng_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_RNG,
    .cra_priority = 200,
    .cra_name = "stdrng",
    .cra_driver_name = "krng",
    .cra_type = &crypto_rng_type,
    .cra_u = { .rng = {
        .rng_make_random = krng_get_random,
        .rng_reset = krng_reset,
        .seedsize = 0,
    } },
};

static int __init krng_mod_init(void) { return crypto_register_alg(&krng_alg); }
crypto_initcall(krng_mod_init, CRYPTO_RANK_KRNG);
