// Read-ahead: the window of pages a file reads before they are asked for,
// grown for sequential streams, found again for interleaved streams and
// streams whose history is cached, bypassed by random reads and forced by
// the readahead call.
#include <xumel/backing-dev.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/pagemap.h>
#include <xumel/swap.h>
#include "mm_internal.h"

extern "C" void file_ra_state_init(file_ra_state *ra, address_space *mapping) {
    ra->ra_pages = (u32)mapping->backing_dev_info->ra_pages;
    ra->spare = 0;
    ra->prev_pos = -1;
}
EXPORT_KSYM_GPL(file_ra_state_init);

extern "C" unsigned long readahead_sane_max(unsigned long nr) {
    unsigned long avail = (unsigned long)(global_page_state(vm_nr_inactive_file) +
                                          global_page_state(vm_nr_free_pages));
    return min(nr, avail / 2);
}

static unsigned long roundup_pow_of_two(unsigned long n) {
    return n <= 1 ? 1 : 1UL << fls((unsigned)(n - 1));
}

extern "C" unsigned long readahead_window_initial(unsigned long size, unsigned long max) {
    unsigned long newsize = roundup_pow_of_two(size);
    if (newsize <= max / 32)
        newsize *= 4;
    else if (newsize <= max / 4)
        newsize *= 2;
    else
        newsize = max;
    return newsize;
}

extern "C" unsigned long readahead_window_next(unsigned long size, unsigned long max) {
    unsigned long newsize = size < max / 16 ? 4 * size : 2 * size;
    return min(newsize, max);
}

// Inserts the pool's pages, oldest allocation first, and starts their reads.
static void read_pages(address_space *mapping, file *f, list_head *pages, unsigned nr_pages) {
    if (mapping->a_ops->readpages) {
        mapping->a_ops->readpages(f, mapping, pages, nr_pages);
        put_pages_list(pages);
        return;
    }
    for (unsigned i = 0; i < nr_pages; i++) {
        page *p = list_last_entry(pages, page, lru);
        list_del(&p->lru);
        if (!add_to_page_cache_lru(p, mapping, p->index, GFP_KERNEL))
            mapping->a_ops->readpage(f, p);
        page_cache_release(p);
    }
}

// The pages of [offset, offset + nr_to_read) up to the file's end that the
// cache lacks, allocated and read; the one at nr_to_read - lookahead_size
// marked for the next read-ahead. The cache is looked at and the pages
// allocated a run at a time.
#define READAHEAD_RUN 32

extern "C" int readahead_pages_read(address_space *mapping, file *f, unsigned long offset,
                                    unsigned long nr_to_read, unsigned long lookahead_size) {
    inode *ino = mapping->host;
    LIST_HEAD(page_pool);
    int ret = 0;
    loff_t isize = i_size_read(ino);
    if (isize == 0 || nr_to_read == 0)
        return 0;
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    const gfp_t gfp = mapping_gfp_mask(mapping) | __GFP_COLD;
    const unsigned long mark = nr_to_read - lookahead_size;
    unsigned long page_idx = 0;
    while (page_idx < nr_to_read && offset + page_idx <= end_index) {
        unsigned long want[READAHEAD_RUN];
        page *got[READAHEAD_RUN];
        unsigned n = 0;
        unsigned run = (unsigned)min(min(nr_to_read - page_idx, end_index - (offset + page_idx) + 1),
                                     (unsigned long)READAHEAD_RUN);
        rcu_read_lock();
        u32 present = radix_tree_present_mask(&mapping->page_tree, offset + page_idx, run);
        rcu_read_unlock();
        // A run the cache holds none of, as a stream finds it, is wanted whole.
        if (present) {
            for (unsigned i = 0; i < run; i++)
                if (!(present & (1u << i)))
                    want[n++] = page_idx + i;
        } else {
            n = run;
        }
        unsigned have = alloc_pages_bulk(gfp, n, got);
        // Each page in front of the pool; the read-ahead mark on the one at
        // mark. A run wanted whole takes its indexes in order.
        auto pool_add = [&](page *p, unsigned long idx) {
            p->index = offset + idx;
            list_add(&p->lru, &page_pool);
            if (idx == mark)
                SetPageReadahead(p);
        };
        if (present) {
            for (unsigned i = 0; i < have; i++)
                pool_add(got[i], want[i]);
        } else {
            for (unsigned i = 0; i < have; i++)
                pool_add(got[i], page_idx + i);
        }
        page_idx += run;
        ret += (int)have;
        if (have != n)
            break;
    }
    // Read errors show later as pages that are not up to date.
    if (ret)
        read_pages(mapping, f, &page_pool, (unsigned)ret);
    BUG_ON(!list_empty(&page_pool));
    return ret;
}

extern "C" unsigned long readahead_submit(file_ra_state *ra, address_space *mapping, file *f) {
    return (unsigned long)readahead_pages_read(mapping, f, ra->start, ra->size, ra->async_size);
}

extern "C" int readahead_force(address_space *mapping, file *f, unsigned long offset,
                               unsigned long nr_to_read) {
    if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
        return -EINVAL;
    nr_to_read = readahead_sane_max(nr_to_read);
    int ret = 0;
    while (nr_to_read) {
        unsigned long this_chunk = (2 * 1024 * 1024) / PAGE_SIZE;
        if (this_chunk > nr_to_read)
            this_chunk = nr_to_read;
        int err = readahead_pages_read(mapping, f, offset, this_chunk, 0);
        if (err < 0)
            return err;
        ret += err;
        offset += this_chunk;
        nr_to_read -= this_chunk;
    }
    return ret;
}

// Cached pages right before offset: a stream whose history is in memory.
static unsigned long count_history_pages(address_space *mapping, unsigned long offset,
                                         unsigned long max) {
    rcu_read_lock();
    unsigned long head = radix_tree_prev_hole(&mapping->page_tree, offset - 1, max);
    rcu_read_unlock();
    return offset - 1 - head;
}

static unsigned long readahead_on_demand(address_space *mapping, file_ra_state *ra, file *f,
                                         bool hit_readahead_marker, unsigned long offset,
                                         unsigned long req_size) {
    unsigned long max = readahead_sane_max(ra->ra_pages);

    if (!offset)
        goto initial_readahead;
    // The expected next read of a sequential stream: the next window.
    if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = (u32)readahead_window_next(ra->size, max);
        ra->async_size = ra->size;
        goto readit;
    }
    // A mark without a matching window: interleaved streams.
    if (hit_readahead_marker) {
        rcu_read_lock();
        unsigned long start = radix_tree_next_hole(&mapping->page_tree, offset + 1, max);
        rcu_read_unlock();
        if (!start || start - offset > max)
            return 0;
        ra->start = (u32)start;
        ra->size = (u32)readahead_window_next(start - offset + req_size, max);
        ra->async_size = ra->size;
        goto readit;
    }
    if (req_size > max)
        goto initial_readahead;
    // A miss right after the previous read.
    if ((s64)offset - (ra->prev_pos >> PAGE_SHIFT) <= 1)
        goto initial_readahead;
    {
        unsigned long size = count_history_pages(mapping, offset, max);
        if (!size)
            // A small random read: exactly what was asked.
            return (unsigned long)readahead_pages_read(mapping, f, offset, req_size, 0);
        if (size >= offset)
            size *= 2;
        ra->start = (u32)offset;
        ra->size = (u32)readahead_window_initial(size + req_size, max);
        ra->async_size = ra->size;
        goto readit;
    }
initial_readahead:
    ra->start = (u32)offset;
    ra->size = (u32)readahead_window_initial(req_size, max);
    ra->async_size = ra->size > req_size ? ra->size - (u32)req_size : ra->size;
readit:
    // The mark would fall on the page being read now: merge the next window.
    if (offset == ra->start && ra->size == ra->async_size) {
        ra->async_size = (u32)readahead_window_next(ra->size, max);
        ra->size += ra->async_size;
    }
    return readahead_submit(ra, mapping, f);
}

extern "C" void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *f,
                                          unsigned long offset, unsigned long req_size) {
    if (!ra->ra_pages)
        return;
    if (f && (f->f_mode & file_random_access)) {
        readahead_force(mapping, f, offset, req_size);
        return;
    }
    readahead_on_demand(mapping, ra, f, false, offset, req_size);
}
EXPORT_KSYM_GPL(page_cache_sync_readahead);

extern "C" void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *f,
                                           page *p, unsigned long offset,
                                           unsigned long req_size) {
    if (!ra->ra_pages)
        return;
    if (PageWriteback(p))
        return;
    ClearPageReadahead(p);
    if (bdi_read_congested(mapping->backing_dev_info))
        return;
    readahead_on_demand(mapping, ra, f, true, offset, req_size);
    // The marked page is read already: start the queued reads now.
    backing_dev_info *bdi = mapping->backing_dev_info;
    if (PageUptodate(p) && bdi->unplug_io_fn)
        bdi->unplug_io_fn(bdi, nullptr);
}
EXPORT_KSYM_GPL(page_cache_async_readahead);

static void read_cache_pages_invalidate_page(address_space *mapping, page *p) {
    if (page_has_private(p)) {
        if (!trylock_page(p))
            BUG();
        p->mapping = mapping;
        page_invalidate_call(p, 0);
        p->mapping = nullptr;
        unlock_page(p);
    }
    page_cache_release(p);
}

extern "C" int read_cache_pages(address_space *mapping, list_head *pages,
                                int (*filler)(void *, page *), void *data) {
    int ret = 0;
    while (!list_empty(pages)) {
        page *p = list_last_entry(pages, page, lru);
        list_del(&p->lru);
        if (add_to_page_cache_lru(p, mapping, p->index, GFP_KERNEL)) {
            read_cache_pages_invalidate_page(mapping, p);
            continue;
        }
        page_cache_release(p);
        ret = filler(data, p);
        if (unlikely(ret)) {
            while (!list_empty(pages)) {
                page *victim = list_last_entry(pages, page, lru);
                list_del(&victim->lru);
                read_cache_pages_invalidate_page(mapping, victim);
            }
            break;
        }
    }
    return ret;
}
EXPORT_KSYM(read_cache_pages);

extern "C" long file_readahead_syscall(int fd, loff_t offset, size_t count) {
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    long ret = -EINVAL;
    address_space *mapping = f->f_mapping;
    if ((f->f_mode & file_can_read) && mapping && mapping->a_ops && mapping->a_ops->readpage) {
        // Nothing past the largest file size, whose indexes would wrap.
        loff_t room = pagecache_room(mapping, offset);
        if (room) {
            if ((loff_t)count > room)
                count = (size_t)room;
            unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
            unsigned long end = (unsigned long)((offset + (loff_t)count - 1) >> PAGE_SHIFT);
            readahead_force(mapping, f, start, end - start + 1);
        }
        ret = 0;
    }
    fput(f);
    return ret;
}
