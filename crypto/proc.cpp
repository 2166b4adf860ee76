// /proc/crypto: every entry of the algorithm list, newest first, one block
// of lines each; the kinds with a type table write their own lines.
#include "crypto_internal.h"

#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>

// Taken here, let go in stop.
static void *c_start(seq_file *m, loff_t *pos) ACQUIRE_SHARED(crypto_alg_sem) {
    // The lock stays held through the start, next, show and stop sequence, so the list cannot
    // change while entries are printed. seq_file calls stop even when start returns null, which
    // keeps lock and unlock paired.
    anon_down_read(&crypto_alg_sem);
    // The position is an index, so a later read counts from the head again, and the list may have
    // changed while the lock was free.
    return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(seq_file *m, void *p, loff_t *pos) {
    return seq_list_next(p, &crypto_alg_list, pos);
}

static void c_stop(seq_file *m, void *p) RELEASE_SHARED(crypto_alg_sem) {
    anon_up_read(&crypto_alg_sem);
}

// c_show comes here for an algorithm without a show function. The type bits decide which member of
// cra_u may be read; a kind not listed prints "unknown" and reads no member.
extern "C" void crypto_show_untyped(seq_file *m, crypto_alg *alg) {
    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
        break;
    case CRYPTO_ALG_TYPE_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
    case CRYPTO_ALG_TYPE_DIGEST:
        seq_printf(m, "type         : digest\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "digestsize   : %u\n", alg->cra_u.digest.dia_digestsize);
        break;
    default:
        seq_printf(m, "type         : unknown\n");
        break;
    }
}

static int c_show(seq_file *m, void *p) {
    crypto_alg *alg = list_entry((list_head *)p, crypto_alg, cra_list);

    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    // A null module means that the algorithm is built into the kernel.
    seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
    // "unknown" says only that the tested flag is not set; it does not report a failed test.
    seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");

    // This test comes first, so a larval entry gets these lines even if it has a type table with a
    // show function.
    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
    } else if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
    } else {
        crypto_show_untyped(m, alg);
    }
    seq_putc(m, '\n');
    return 0;
}

static const seq_iter_ops crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

static int crypto_info_open(inode *ino, file *f) { return seq_open(f, &crypto_seq_ops); }

static const file_operations proc_crypto_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

static int __init crypto_proc_init(void) {
    proc_create("crypto", 0, nullptr, &proc_crypto_ops);
    return 0;
}
crypto_initcall(crypto_proc_init, CRYPTO_RANK_PROC);
