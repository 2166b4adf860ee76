// What algorithm implementations and templates use (crypto/): type tables,
// templates, instances and spawns, template attributes, the request queue,
// the scatter and block walks, and the IV-generator builders.
#pragma once

#include <xumel/crypto.h>
#include <xumel/crypto_hash.h>
#include <xumel/list.h>
#include <xumel/notifier.h>
#include <xumel/rwsem.h>
#include <xumel/scatterlist.h>

// Declares the layer on which algorithm code and templates build, with the small inline
// conversions that tie its records together. A template receives its parameters as an array of
// crypto_tmpl_attr pointers, resolves the algorithms they name, and makes a crypto_tmpl_instance
// whose embedded crypto_alg stands for the combined algorithm. A crypto_spawn_link ties an
// instance to one underlying algorithm, and handles on that algorithm are opened through the link.
// Steps from an embedded record out to its container go through container_of, so they hold only
// for objects really built inside that container.
struct seq_file;
struct notifier_entry;
struct workqueue;

// One kind of algorithm or one frontend (read-only).
struct crypto_type_table {
    unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
    unsigned int (*extsize)(crypto_alg *alg);
    int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
    int (*init_tfm)(crypto_tfm *tfm);
    void (*show)(seq_file *m, crypto_alg *alg);
    crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
    u32 type;
    u32 maskclear;
    u32 maskset;
    unsigned int tfmsize;
};

struct crypto_tmpl_instance;
struct crypto_tmpl_attr;

// A template builds algorithms ("cbc(des)") from others.
struct crypto_template_desc {
    list_head list;
    hlist_head instances;
    module *module;
    crypto_tmpl_instance *(*alloc)(crypto_tmpl_attr **tb);
    void (*free)(crypto_tmpl_instance *inst);
    int (*create)(crypto_template_desc *tmpl, crypto_tmpl_attr **tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

// alg must stay the first member. shash_instance and ahash_instance lay this record over a hash
// algorithm's trailing crypto_alg, and their static_asserts compare the start of this record with
// that crypto_alg, not with alg itself.
struct crypto_tmpl_instance {
    crypto_alg alg;
    crypto_template_desc *tmpl;
    // A hash-list node, matching the instances head in crypto_template_desc; the template's own
    // list member is a different kind of list.
    hlist_node list;
    // Adds nothing to sizeof beyond padding, so whoever allocates an instance must ask for the
    // context's bytes on top of the record. crypto_instance_ctx returns this address.
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// An instance's hold on an algorithm it is built on.
struct crypto_spawn_link {
    list_head list;
    crypto_alg *alg;
    // The instance that depends on alg. crypto_set_spawn can fill it separately from the other
    // members.
    crypto_tmpl_instance *inst;
    const crypto_type_table *frontend;
    u32 mask;
};

// Template parameters: length (with the header), type, payload.
struct crypto_tmpl_attr {
    // Counts the 4-byte header as well as the payload, so an attribute carrying one
    // crypto_attr_num has rta_len 8.
    u16 rta_len;
    u16 rta_type;
};

enum : u16 {
    CRYPTOA_UNSPEC = 0,
    CRYPTOA_ALG = 1,
    CRYPTOA_TYPE = 2,
    CRYPTOA_U32 = 3,
};
#define CRYPTO_MAX_ATTRS 32

struct crypto_attr_algname {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_num {
    u32 num;
};
// Pointer arithmetic on the header type: adding 1 moves past one whole 4-byte header to the first
// payload byte.
static inline void *crypto_attr_data(crypto_tmpl_attr *rta) { return rta + 1; }
// rta_len must be at least 4. The result is unsigned, so a length of 8 gives 4, but a length of 2
// would wrap to a value near 4 GiB; check the length before using this as a bound.
static inline unsigned int crypto_attr_payload(crypto_tmpl_attr *rta) {
    return rta->rta_len - sizeof(*rta);
}

struct crypto_req_queue {
    list_head list;
    // Points at the first waiting request's list node, or at this queue's own list head when
    // nothing waits. It is never a null test: crypto_get_backlog compares it with the head's
    // address. Because the empty value is an address inside the queue, a queue copied bytewise to
    // another place would no longer read as empty.
    list_head *backlog;
    unsigned int qlen;
    unsigned int max_qlen;
};

// Notification messages on the algorithm chain, and the manager's answer
// for a job it took.
enum : unsigned long {
    CRYPTO_MSG_ALG_REQUEST = 0,
    CRYPTO_MSG_ALG_REGISTER = 1,
    CRYPTO_MSG_ALG_UNREGISTER = 2,
    CRYPTO_MSG_TMPL_REGISTER = 3,
    CRYPTO_MSG_TMPL_UNREGISTER = 4,
};

// The scatter walk.
struct sg_walk_pos {
    scatterlist *sg;
    unsigned int offset;
};

// The block walk: the stretches a mode is handed step by step.
struct block_walk_state {
    // Two views of the same storage: phys.page shares its bytes with virt.page, and phys.offset
    // with virt.addr. Read a side through the view that was last written, since a page descriptor
    // pointer and a mapped address are not interchangeable. src and dst are separate objects, so
    // each side has its own copy.
    union {
        struct {
            page *page;
            unsigned long offset;
        } phys;
        struct {
            u8 *page;
            u8 *addr;
        } virt;
    } src, dst;
    sg_walk_pos in;
    unsigned int nbytes;
    sg_walk_pos out;
    // Starts as the length of the whole request, set by blkcipher_walk_init; nbytes is a separate
    // count that this initialiser does not touch.
    unsigned int total;
    void *page;
    u8 *buffer;
    u8 *iv;
    u32 flags;
    unsigned int blocksize;
};

// Distinct bits, so several can be held in block_walk_state's flags at once; test them with a mask
// rather than by equality.
enum : u32 {
    BLKCIPHER_WALK_PHYS = 1,
    BLKCIPHER_WALK_SLOW = 2,
    BLKCIPHER_WALK_COPY = 4,
    BLKCIPHER_WALK_DIFF = 8,
};

// The hash walk.
struct hash_walk_state {
    u8 *data;
    unsigned int offset;
    unsigned int alignmask;
    page *pg;
    unsigned int entrylen;
    unsigned int total;
    scatterlist *sg;
    u32 flags;
};

// A synchronous hash instance: the algorithm's head precedes the instance.
struct shash_instance {
    // Overlays two shapes on one block of memory, so that the crypto_alg inside s.base is the same
    // object as alg.base. Registration and lookup code can then treat the block as a hash
    // algorithm while template code treats it as an instance. The instance's context runs on past
    // the end of the union, so the allocation has to be larger than this struct.
    union {
        struct {
            // Reserves exactly the bytes that precede base in shash_algorithm. With 8-byte
            // pointers and 8-byte alignment these are eight callbacks and three sizes, 64 + 12 =
            // 76, rounded up to 80, so the instance starts at byte 80.
            char head[offsetof(shash_algorithm, base)];
            crypto_tmpl_instance base;
        } s;
        shash_algorithm alg;
    };
};
// Breaks the build if a new member or a changed alignment moves the two views apart. Without it,
// conversions such as shash_instance_of would silently yield shifted pointers.
static_assert(offsetof(shash_instance, s.base) == offsetof(shash_instance, alg.base));
struct ahash_instance {
    union {
        struct {
            // The same overlay as in shash_instance. Here eight callbacks and two sizes come to 64
            // + 8 = 72 under the same assumptions, so the instance starts at byte 72.
            char head[offsetof(ahash_algorithm, base)];
            crypto_tmpl_instance base;
        } s;
        ahash_algorithm alg;
    };
};

extern "C" {
extern const crypto_type_table crypto_ablkcipher_type;
extern const crypto_type_table crypto_givcipher_type;
extern const crypto_type_table crypto_blkcipher_type;
extern const crypto_type_table crypto_aead_type;
extern const crypto_type_table crypto_nivaead_type;
extern const crypto_type_table crypto_ahash_type;
extern const crypto_type_table crypto_rng_type;
// The "crypto" work queue.
extern workqueue *kcrypto_wq;
// The default IV generator of synchronous ciphers whose IV is a block.
extern const char *skcipher_ivgen_default;

int crypto_register_notifier(notifier_entry *nb);
int crypto_unregister_notifier(notifier_entry *nb);

int crypto_register_template(crypto_template_desc *tmpl);
void crypto_unregister_template(crypto_template_desc *tmpl);
crypto_template_desc *crypto_lookup_template(const char *name);
int crypto_register_instance(crypto_template_desc *tmpl, crypto_tmpl_instance *inst);
void crypto_alg_tested(const char *name, int err);

void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head);
crypto_tmpl_instance *crypto_alloc_instance(const char *name, crypto_alg *alg);
crypto_attr_type *crypto_get_attr_type(crypto_tmpl_attr **tb);
int crypto_check_attr_type(crypto_tmpl_attr **tb, u32 type);
const char *crypto_attr_alg_name(crypto_tmpl_attr *rta);
crypto_alg *crypto_attr_alg2(crypto_tmpl_attr *rta, const crypto_type_table *frontend, u32 type,
                             u32 mask);
int crypto_attr_u32(crypto_tmpl_attr *rta, u32 *num);

int crypto_init_spawn(crypto_spawn_link *spawn, crypto_alg *alg, crypto_tmpl_instance *inst,
                      u32 mask);
int crypto_init_spawn2(crypto_spawn_link *spawn, crypto_alg *alg, crypto_tmpl_instance *inst,
                       const crypto_type_table *frontend);
void crypto_drop_spawn(crypto_spawn_link *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn_link *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn_link *spawn);

void crypto_init_queue(crypto_req_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_req_queue *queue, crypto_async_req *request);
void *__crypto_dequeue_request(crypto_req_queue *queue, unsigned int offset);
crypto_async_req *crypto_dequeue_request(crypto_req_queue *queue);
int crypto_tfm_in_queue(crypto_req_queue *queue, crypto_tfm *tfm);

void crypto_inc(u8 *a, unsigned int size);
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);

// Scatter walk (crypto/scatterwalk.cpp).
void scatterwalk_start(sg_walk_pos *walk, scatterlist *sg);
void *scatterwalk_map(sg_walk_pos *walk, int out);
void scatterwalk_copychunks(void *buf, sg_walk_pos *walk, size_t nbytes, int out);
void scatterwalk_done(sg_walk_pos *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes,
                              int out);

// Block walk (crypto/blkcipher.cpp).
int blkcipher_walk_done(blkcipher_call *call, block_walk_state *walk, int err);
int blkcipher_walk_virt(blkcipher_call *call, block_walk_state *walk);
int blkcipher_walk_phys(blkcipher_call *call, block_walk_state *walk);
int blkcipher_walk_virt_block(blkcipher_call *call, block_walk_state *walk,
                              unsigned int blocksize);

// IV generators (crypto/ablkcipher.cpp, crypto/aead.cpp).
int crypto_grab_skcipher(crypto_spawn_link *spawn, const char *name, u32 type, u32 mask);
crypto_tmpl_instance *skcipher_geniv_alloc(crypto_template_desc *tmpl, crypto_tmpl_attr **tb,
                                           u32 type, u32 mask);
void skcipher_geniv_free(crypto_tmpl_instance *inst);
int skcipher_geniv_init(crypto_tfm *tfm);
void skcipher_geniv_exit(crypto_tfm *tfm);
const char *skcipher_default_ivgen_name(crypto_alg *alg);
int crypto_grab_aead(crypto_spawn_link *spawn, const char *name, u32 type, u32 mask);
crypto_tmpl_instance *aead_geniv_alloc(crypto_template_desc *tmpl, crypto_tmpl_attr **tb, u32 type,
                                       u32 mask);
void aead_geniv_free(crypto_tmpl_instance *inst);
int aead_geniv_init(crypto_tfm *tfm);
void aead_geniv_exit(crypto_tfm *tfm);

// Hashes (crypto/shash.cpp, crypto/ahash.cpp).
int crypto_register_shash(shash_algorithm *alg);
int crypto_unregister_shash(shash_algorithm *alg);
int shash_register_instance(crypto_template_desc *tmpl, shash_instance *inst);
void shash_free_instance(crypto_tmpl_instance *inst);
shash_algorithm *shash_attr_alg(crypto_tmpl_attr *rta, u32 type, u32 mask);
int crypto_init_shash_spawn(crypto_spawn_link *spawn, shash_algorithm *alg,
                            crypto_tmpl_instance *inst);
int shash_ahash_update(ahash_op_request *req, shash_work_desc *desc);
int shash_ahash_finup(ahash_op_request *req, shash_work_desc *desc);
int shash_ahash_digest(ahash_op_request *req, shash_work_desc *desc);
int crypto_register_ahash(ahash_algorithm *alg);
int crypto_unregister_ahash(ahash_algorithm *alg);
int ahash_register_instance(crypto_template_desc *tmpl, ahash_instance *inst);
void ahash_free_instance(crypto_tmpl_instance *inst);
ahash_algorithm *ahash_attr_alg(crypto_tmpl_attr *rta, u32 type, u32 mask);
int crypto_init_ahash_spawn(crypto_spawn_link *spawn, ahash_algorithm *alg,
                            crypto_tmpl_instance *inst);
int crypto_hash_walk_first(ahash_op_request *req, hash_walk_state *walk);
// crypto_hash_walk_first has a request with src and nbytes in it; here the list and the length
// come as arguments. Both use the same hash_walk_state.
int hash_walk_start_legacy(legacy_hash_desc *desc, hash_walk_state *walk, scatterlist *sg,
                           unsigned int len);
int crypto_hash_walk_done(hash_walk_state *walk, int err);

// Partial compression (crypto/pcompress.cpp).
struct pcomp_algorithm;
int crypto_register_pcomp(pcomp_algorithm *alg);
int crypto_unregister_pcomp(pcomp_algorithm *alg);
crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);

// The self-test (crypto/testmgr.cpp).
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
}

static inline void *crypto_instance_ctx(crypto_tmpl_instance *inst) { return inst->__ctx; }
// Valid only when the handle was opened on an algorithm that lives inside an instance. For a plain
// algorithm the result would point at memory with no tmpl or context behind it.
static inline crypto_tmpl_instance *crypto_tfm_alg_instance(crypto_tfm *tfm) {
    return container_of(tfm->__crt_alg, crypto_tmpl_instance, alg);
}
// Rounds the context address up to the algorithm's alignment, which may exceed what the handle's
// allocation guarantees. The mask must be a power of two less one. The context area needs spare
// room for the shift: with a guarantee of 8 and a mask of 15, up to 8 bytes are skipped, and
// address 0x1008 becomes 0x1010. Code that stores through this pointer must also read through it,
// not through crypto_tfm_ctx.
static inline void *crypto_tfm_ctx_aligned(crypto_tfm *tfm) {
    unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    // When the natural alignment already suffices, align becomes 1 and the rounding below leaves
    // the address as it is. A mask of 7 with a guarantee of 8 takes this branch; a mask of 15 goes
    // on to become 16.
    if (align <= crypto_tfm_ctx_alignment() - 1)
        align = 1;
    else
        align++;
    return (void *)((addr + align - 1) & ~(align - 1));
}
static inline void *crypto_blkcipher_ctx(crypto_blkcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_ablkcipher_ctx(crypto_ablkcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_aead_ctx(crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
// The cast changes only the type, not the address, so it depends on the crypto_tfm lying at the
// very start of crypto_cipher.
static inline crypto_cipher *crypto_spawn_cipher(crypto_spawn_link *spawn) {
    return (crypto_cipher *)crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
}
// crypto_shash keeps descsize ahead of its crypto_tfm, so the cast used in crypto_spawn_cipher
// would be wrong here. This goes through crypto_spawn_tfm2, whose pointer is taken as the start of
// the whole crypto_shash.
static inline crypto_shash *crypto_spawn_shash(crypto_spawn_link *spawn) {
    return (crypto_shash *)crypto_spawn_tfm2(spawn);
}
// Passes no frontend, so type and mask alone describe the wanted algorithm.
static inline crypto_alg *crypto_attr_alg(crypto_tmpl_attr *rta, u32 type, u32 mask) {
    return crypto_attr_alg2(rta, nullptr, type, mask);
}
// Stores the back pointer and nothing else: alg, mask and the list node stay as they were, so this
// call alone does not attach the spawn to an algorithm.
static inline void crypto_set_spawn(crypto_spawn_link *spawn, crypto_tmpl_instance *inst) {
    spawn->inst = inst;
}
static inline crypto_tmpl_instance *shash_crypto_instance(shash_instance *inst) {
    return &inst->s.base;
}
// The reverse of shash_crypto_instance. It starts from the instance's crypto_alg because that is
// the object both views share, then steps back over the head. Use it only on instances embedded in
// a shash_instance.
static inline shash_instance *shash_instance_of(crypto_tmpl_instance *inst) {
    return container_of(&inst->alg, shash_instance, alg.base);
}
static inline void *shash_instance_ctx(shash_instance *inst) {
    return crypto_instance_ctx(shash_crypto_instance(inst));
}
// Goes from the handle to its crypto_alg, out to the instance around it, then out to the
// shash_instance, so the handle must be on a template-built hash.
static inline shash_instance *shash_alg_instance(crypto_shash *shash) {
    return shash_instance_of(crypto_tfm_alg_instance(&shash->base));
}
static inline crypto_tmpl_instance *ahash_crypto_instance(ahash_instance *inst) {
    return &inst->s.base;
}
// Only looks: the request stays queued and the backlog pointer does not move. Callers that share
// the queue need the same exclusion here as for enqueueing and dequeueing, or the request may
// leave the queue while they hold it.
static inline crypto_async_req *crypto_get_backlog(crypto_req_queue *queue) {
    return queue->backlog == &queue->list ? nullptr
                                          : container_of(queue->backlog, crypto_async_req, list);
}
// Sets just the two lists and the length. The offsets, iv, flags and buffers keep whatever the
// storage held, so none may be read until a walk has been started. Note the order of the
// arguments: destination first, then source.
static inline void blkcipher_walk_init(block_walk_state *walk, scatterlist *dst, scatterlist *src,
                                       unsigned int nbytes) {
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}
// Returns the next data entry, or null after the last. The end test has to come first, because the
// entry behind the last one may not exist.
static inline scatterlist *scatterwalk_sg_next(scatterlist *sg) {
    if (sg_is_last(sg))
        return nullptr;
    // sg is advanced before the test, so both outcomes refer to the new entry. A length of zero
    // marks it as a link to another array, whose first entry is returned instead. A data entry of
    // length zero in mid-list would therefore be mistaken for a link.
    return (++sg)->length ? sg : sg_chain_ptr(sg);
}
static inline async_cipher_req *ablkcipher_request_cast(crypto_async_req *req) {
    return container_of(req, async_cipher_req, base);
}
// Two steps outward: from the generic request to the async_cipher_req around it, then to the
// giv_cipher_req that holds that as creq. The request must have been issued as part of a
// giv_cipher_req.
static inline giv_cipher_req *skcipher_givcrypt_cast(crypto_async_req *req) {
    return container_of(ablkcipher_request_cast(req), giv_cipher_req, creq);
}
static inline crypto_alg *crypto_spawn_alg_of(crypto_spawn_link *spawn) { return spawn->alg; }
// Returns the cipher recorded in the generator handle's own state, which is the one the real work
// goes to.
static inline crypto_ablkcipher *skcipher_geniv_cipher(crypto_ablkcipher *geniv) {
    return crypto_ablkcipher_crt(geniv)->base;
}
static inline void *skcipher_givcrypt_reqctx(giv_cipher_req *req) {
    return ablkcipher_request_ctx(&req->creq);
}
// Records the handle that tfm forwards to. It takes no reference and releases no earlier value.
static inline void aead_geniv_set_base(crypto_aead *tfm, crypto_aead *base) {
    crypto_aead_crt(tfm)->base = base;
}
static inline void *crypto_ahash_ctx(crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_shash_ctx_aligned(crypto_shash *tfm) {
    return crypto_tfm_ctx_aligned(&tfm->base);
}

// The counterpart of the assertion on shash_instance, guarding the ahash overlay.
static_assert(offsetof(ahash_instance, s.base) == offsetof(ahash_instance, alg.base));

// Partial (stream) compression.
struct comp_request {
    const void *next_in;
    void *next_out;
    unsigned int avail_in;
    unsigned int avail_out;
};

// The wrappers below call these members without testing them, so each one that a user can reach
// must be filled in before registration.
struct pcomp_algorithm {
    int (*compress_setup)(crypto_pcomp *tfm, void *params, unsigned int len);
    int (*compress_init)(crypto_pcomp *tfm);
    int (*compress_update)(crypto_pcomp *tfm, comp_request *req);
    int (*compress_final)(crypto_pcomp *tfm, comp_request *req);
    int (*decompress_setup)(crypto_pcomp *tfm, void *params, unsigned int len);
    int (*decompress_init)(crypto_pcomp *tfm);
    int (*decompress_update)(crypto_pcomp *tfm, comp_request *req);
    int (*decompress_final)(crypto_pcomp *tfm, comp_request *req);
    crypto_alg base;
};

// base is embedded by value, so the handle's crypto_alg pointer leads back to the callbacks around
// it. The handle must be on a pcomp_algorithm.
static inline pcomp_algorithm *crypto_pcomp_alg(crypto_pcomp *tfm) {
    return container_of(tfm->base.__crt_alg, pcomp_algorithm, base);
}
static inline void crypto_free_pcomp(crypto_pcomp *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
// This and the seven wrappers after it look up the algorithm on each call and return the
// callback's result unchanged. params and len are passed on unchecked, so validating them falls to
// the algorithm.
static inline int crypto_compress_setup(crypto_pcomp *tfm, void *params, unsigned int len) {
    return crypto_pcomp_alg(tfm)->compress_setup(tfm, params, len);
}
static inline int crypto_compress_init(crypto_pcomp *tfm) {
    return crypto_pcomp_alg(tfm)->compress_init(tfm);
}
static inline int crypto_compress_update(crypto_pcomp *tfm, comp_request *req) {
    return crypto_pcomp_alg(tfm)->compress_update(tfm, req);
}
static inline int crypto_compress_final(crypto_pcomp *tfm, comp_request *req) {
    return crypto_pcomp_alg(tfm)->compress_final(tfm, req);
}
static inline int crypto_decompress_setup(crypto_pcomp *tfm, void *params, unsigned int len) {
    return crypto_pcomp_alg(tfm)->decompress_setup(tfm, params, len);
}
static inline int crypto_decompress_init(crypto_pcomp *tfm) {
    return crypto_pcomp_alg(tfm)->decompress_init(tfm);
}
static inline int crypto_decompress_update(crypto_pcomp *tfm, comp_request *req) {
    return crypto_pcomp_alg(tfm)->decompress_update(tfm, req);
}
static inline int crypto_decompress_final(crypto_pcomp *tfm, comp_request *req) {
    return crypto_pcomp_alg(tfm)->decompress_final(tfm, req);
}

// The registry underneath the algorithm and template interfaces, for the
// modules that build on it (crypto/api.cpp, crypto/algapi.cpp).
struct crypto_larval_entry;
extern "C" {
// The registered algorithms and larvals, under crypto_alg_sem.
extern list_head crypto_alg_list;
extern anon_rwsem crypto_alg_sem;
extern blocking_notifier_chain crypto_chain;
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
crypto_larval_entry *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_larval_error(const char *name, u32 type, u32 mask);
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *name, const crypto_type_table *frontend, u32 type,
                            u32 mask);
void crypto_shoot_alg(crypto_alg *alg);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_release_removed(list_head *list);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(crypto_alg *alg, const crypto_type_table *frontend);
void *crypto_alloc_tfm(const char *alg_name, const crypto_type_table *frontend, u32 type,
                       u32 mask);
crypto_alg *skcipher_find_with_ivgen(const char *name, u32 type, u32 mask);
}

// The schedule of an 8-byte DES key (crypto/des_generic.cpp): per round two
// words of subkey groups; 0 for a weak key.
extern "C" unsigned long des_ekey(u32 *pe, const u8 *k);
