// Partial (stream) compression as an algorithm kind; the system carries
// no partial compressor of its own.
#include "crypto_internal.h"

#include <xumel/seq_file.h>

// Lets partial compressors be registered and allocated through the common algorithm code:
// registration stamps the type and the table on an algorithm, and allocation passes the same table
// to the lookup. The hooks that set up a handle do nothing, and the context size is the one the
// algorithm declares.
static int crypto_pcomp_init_tfm(crypto_tfm *tfm) { return 0; }

static unsigned int crypto_pcomp_extsize(crypto_alg *alg) { return alg->cra_ctxsize; }

static void crypto_pcomp_show(seq_file *m, crypto_alg *alg) {
    seq_printf(m, "type         : pcomp\n");
}

static int crypto_pcomp_bind(crypto_tfm *tfm, u32 type, u32 mask) { return 0; }

static const crypto_type_table pcomp_type_table = {
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_bind,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .type = CRYPTO_ALG_TYPE_PCOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = 0,
};

extern "C" crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask) {
    return (crypto_pcomp *)crypto_alloc_tfm(alg_name, &pcomp_type_table, type, mask);
}
EXPORT_KSYM_GPL(crypto_alloc_pcomp);

extern "C" int crypto_register_pcomp(pcomp_algorithm *alg) {
    crypto_alg *base = &alg->base;
    base->cra_type = &pcomp_type_table;
    // The type bits are cleared first, since the OR alone would mix the new type with bits already
    // in the caller's flags.
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
    return crypto_register_alg(base);
}
EXPORT_KSYM_GPL(crypto_register_pcomp);

extern "C" int crypto_unregister_pcomp(pcomp_algorithm *alg) {
    return crypto_unregister_alg(&alg->base);
}
EXPORT_KSYM_GPL(crypto_unregister_pcomp);
