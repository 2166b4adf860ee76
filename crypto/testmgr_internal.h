// The self-test manager's vectors and procedures, shared with the suites
// that drive them with vectors of their own.
#pragma once

#include <xumel/completion.h>
#include <xumel/crypto_algapi.h>
#include <xumel/crypto_hash.h>

struct selftest_cipher_vec {
    const char *key;
    const char *iv;
    const char *input;
    const char *result;
    unsigned short tap[8];
    int np;
    unsigned char fail;
    unsigned char wk;
    unsigned char klen;
    unsigned short ilen;
    unsigned short rlen;
};

struct selftest_hash_vec {
    const char *key;
    const char *plaintext;
    const char *digest;
    unsigned char tap[8];
    unsigned char psize;
    unsigned char np;
    unsigned char ksize;
};

struct selftest_aead_vec {
    const char *key, *iv, *input, *assoc, *result;
    unsigned char tap[8];
    unsigned char atap[8];
    int np, anp;
    unsigned char fail, novrfy, wk, klen;
    unsigned short ilen, alen, rlen;
};

struct selftest_comp_vec {
    int inlen, outlen;
    char input[512];
    char output[512];
};

struct selftest_pcomp_vec {
    const void *params;
    unsigned int paramsize;
    int inlen, outlen;
    char input[512];
    char output[512];
};

struct selftest_rng_vec {
    const char *key, *dt, *v, *result;
    unsigned char klen, dtlen, vlen, rlen;
    unsigned short loops;
};

// The completion of an asynchronous request: selftest_done records the
// status, selftest_wait waits for it when the request was accepted for
// later (-EINPROGRESS, -EBUSY).
struct selftest_result {
    completion done;
    int err;
};

extern "C" {
void selftest_done(crypto_async_req *req, int err);
int selftest_wait(int ret, selftest_result *res);

// One procedure per kind, over a vector list; 0 or the first failure.
// enc is 1 for encryption (compression), 0 for decryption.
int selftest_run_cipher(crypto_cipher *tfm, int enc, const selftest_cipher_vec *vecs,
                        unsigned int count);
int selftest_run_skcipher(crypto_ablkcipher *tfm, int enc, const selftest_cipher_vec *vecs,
                          unsigned int count);
int selftest_run_aead(crypto_aead *tfm, int enc, const selftest_aead_vec *vecs,
                      unsigned int count);
int selftest_run_hash(crypto_ahash *tfm, const selftest_hash_vec *vecs, unsigned int count);
int selftest_run_comp(crypto_comp *tfm, const selftest_comp_vec *cvecs, const selftest_comp_vec *dvecs,
                      unsigned int ccount, unsigned int dcount);
int selftest_run_pcomp(crypto_pcomp *tfm, const selftest_pcomp_vec *cvecs,
                       const selftest_pcomp_vec *dvecs, unsigned int ccount, unsigned int dcount);
int selftest_run_rng(crypto_rng *tfm, const selftest_rng_vec *vecs, unsigned int count);
int selftest_find(const char *alg);
}
