// Scatter lists: chained table allocation from page-sized chunks, the
// mapping cursor and the copies between a list and a linear buffer.
#include <asm/thread_info.h>
#include <xumel/bug.h>
#include <xumel/highmem.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/export.h>

extern "C" scatterlist *sg_next(scatterlist *sg) {
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

extern "C" scatterlist *sg_last(scatterlist *sgl, unsigned int nents) {
    scatterlist *sg, *ret = nullptr;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i)
        ret = sg;
    return ret;
}
EXPORT_KSYM(sg_last);

extern "C" void sg_init_table(scatterlist *sgl, unsigned int nents) {
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

extern "C" void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen) {
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

// A full chunk is one page; anything smaller comes from the general allocator.
static scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask) {
    if (nents == SG_MAX_SINGLE_ALLOC)
        return (scatterlist *)__get_free_page(gfp_mask);
    return (scatterlist *)kmalloc(nents * sizeof(scatterlist), gfp_mask);
}

static void sg_kfree(scatterlist *sg, unsigned int nents) {
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page((unsigned long)sg);
    else
        kfree(sg);
}

extern "C" void __sg_free_table(sg_chain_table *table, unsigned int max_ents, sg_free_fn *free_fn) {
    scatterlist *sgl = table->sgl;
    if (unlikely(!sgl))
        return;

    while (table->orig_nents) {
        unsigned int alloc_size = table->orig_nents;
        unsigned int sg_size;
        scatterlist *next;

        if (alloc_size > max_ents) {
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        table->orig_nents -= sg_size;
        free_fn(sgl, alloc_size);
        sgl = next;
    }
    table->sgl = nullptr;
}
EXPORT_KSYM(__sg_free_table);

extern "C" void sg_free_table(sg_chain_table *table) {
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
}
EXPORT_KSYM(sg_free_table);

extern "C" int __sg_alloc_table(sg_chain_table *table, unsigned int nents, unsigned int max_ents,
                                gfp_t gfp_mask, sg_alloc_fn *alloc_fn) {
    scatterlist *sg, *prv = nullptr;
    unsigned int left = nents;

    memset(table, 0, sizeof(*table));
    do {
        unsigned int sg_size, alloc_size = left;

        if (alloc_size > max_ents) {
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
        }
        left -= sg_size;

        sg = alloc_fn(alloc_size, gfp_mask);
        if (unlikely(!sg)) {
            // The previous chunk's last entry carries no chain, so it counts
            // as data; otherwise the release would follow a missing link.
            if (prv)
                table->nents = ++table->orig_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->orig_nents += sg_size;

        if (prv)
            sg_chain(prv, max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);

        // Later chunks must not sleep and may use the reserves.
        gfp_mask &= ~__GFP_WAIT;
        gfp_mask |= __GFP_HIGH;
        prv = sg;
    } while (left);
    return 0;
}
EXPORT_KSYM(__sg_alloc_table);

extern "C" int sg_alloc_table(sg_chain_table *table, unsigned int nents, gfp_t gfp_mask) {
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp_mask, sg_kmalloc);
    if (unlikely(ret))
        __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
    return ret;
}
EXPORT_KSYM(sg_alloc_table);

// Temporary mappings of the cursor: the atomic slot with interrupts off,
// else the sleeping mapping (low-memory pages pass with their direct address).
static void *sg_map_page(page *p, bool atomic) {
    return atomic ? kmap_atomic(p, km_bio_src_irq) : kmap(p);
}
static void sg_unmap_page(page *p, void *addr, bool atomic) {
    if (atomic)
        kunmap_atomic(addr, km_bio_src_irq);
    else
        kunmap(p);
}

// Any of the interrupt-nesting counts of the preemption counter.
static bool sg_in_interrupt(void) { return current_thread_info()->preempt_count & 0x07ffff00; }

extern "C" void sg_miter_start(sg_mapping_cursor *miter, scatterlist *sgl, unsigned int nents,
                               unsigned int flags) {
    memset(miter, 0, sizeof(*miter));
    miter->__sg = sgl;
    miter->__nents = nents;
    miter->__offset = 0;
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}
EXPORT_KSYM(sg_miter_start);

extern "C" bool sg_miter_next(sg_mapping_cursor *miter) {
    if (!miter->__nents)
        return false;

    sg_miter_stop(miter);

    while (miter->__offset == miter->__sg->length) {
        scatterlist *next = --miter->__nents ? sg_next(miter->__sg) : nullptr;
        if (!next) {
            miter->__nents = 0;
            return false;
        }
        miter->__sg = next;
        miter->__offset = 0;
    }

    unsigned int off = miter->__sg->offset + miter->__offset;
    unsigned int len = miter->__sg->length - miter->__offset;

    miter->page = sg_page(miter->__sg) + (off >> PAGE_SHIFT);
    off &= ~PAGE_MASK;
    miter->length = min_t(unsigned int, len, PAGE_SIZE - off);
    miter->consumed = miter->length;
    miter->addr = (char *)sg_map_page(miter->page, miter->__flags & SG_MITER_ATOMIC) + off;
    return true;
}
EXPORT_KSYM(sg_miter_next);

extern "C" void sg_miter_stop(sg_mapping_cursor *miter) {
    WARN_ON(miter->consumed > miter->length);

    if (miter->page) {
        miter->__offset += miter->consumed;
        if (miter->__flags & SG_MITER_ATOMIC) {
            WARN_ON(!irqs_disabled());
            sg_unmap_page(miter->page, miter->addr, true);
        } else {
            WARN_ON(sg_in_interrupt());
            sg_unmap_page(miter->page, miter->addr, false);
        }
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}
EXPORT_KSYM(sg_miter_stop);

static size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                             bool to_buffer) {
    sg_mapping_cursor miter;
    size_t offset = 0;

    sg_miter_start(&miter, sgl, nents,
                   SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG));
    irq_off_guard g;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy((char *)buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, (char *)buf + offset, len);
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}

extern "C" size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, void *buf,
                                      size_t buflen) {
    return sg_copy_buffer(sgl, nents, buf, buflen, false);
}
EXPORT_KSYM(sg_copy_from_buffer);

extern "C" size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf,
                                    size_t buflen) {
    return sg_copy_buffer(sgl, nents, buf, buflen, true);
}
EXPORT_KSYM(sg_copy_to_buffer);
