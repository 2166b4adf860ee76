// Splice: page references moved between files, pipes and user memory
// through a pipe's buffer ring (splice, tee, vmsplice), the page-cache and
// default read and write sides files use, and the file-to-file transfer
// behind sendfile over a private pipe of the task.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/sched_signal.h>
#include <xumel/splice.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>

#include "fs_internal.h"

// Moves data as references to pages held in a pipe's ring of buffers, copying bytes only where the
// destination requires it. Producers gather pages in a splice_page_batch, and splice_to_pipe puts
// them in free slots. Consumers run the begin, next, feed and end steps under the pipe lock, with
// an actor that disposes of one buffer at a time. A buffer's ops table says how its page is
// mapped, confirmed, stolen and released, and null ops mark a slot as empty. A transfer between
// two files joins both halves over a pipe kept in the task.
static int page_cache_buf_steal(pipe_info *pipe, pipe_buf *buf) {
    page *p = buf->page;
    lock_page(p);
    // The mapping is tested under the page lock, and a page truncated away is refused. Success
    // returns 0 with the page still locked; a refusal unlocks it and returns 1.
    if (p->mapping) {
        WARN_ON(!PageUptodate(p));
        wait_on_page_writeback(p);
        if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
            goto out_unlock;
        pagecache_remove(p);
        buf->flags |= PIPE_BUF_FLAG_LRU;
        return 0;
    }
out_unlock:
    unlock_page(p);
    return 1;
}

static void page_cache_buf_release(pipe_info *pipe, pipe_buf *buf) {
    page_cache_release(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// A page read in the meantime, or one truncated away.
static int page_cache_buf_confirm(pipe_info *pipe, pipe_buf *buf) {
    page *p = buf->page;
    // The page may still be being read. lock_page waits for that read to finish; then -ENODATA
    // means truncated, which splice_from_pipe_feed turns into a plain end, and -EIO means the read
    // failed.
    if (PageUptodate(p))
        return 0;
    lock_page(p);
    int err = 0;
    if (!p->mapping)
        err = -ENODATA;
    else if (!PageUptodate(p))
        err = -EIO;
    unlock_page(p);
    return err;
}

const pipe_buf_ops splice_page_cache_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = page_cache_buf_confirm,
    .release = page_cache_buf_release,
    .steal = page_cache_buf_steal,
    .get = generic_pipe_buf_get,
};
EXPORT_KSYM(splice_page_cache_buf_ops);

// Only pages given away may be taken.
static int user_buf_steal(pipe_info *pipe, pipe_buf *buf) {
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

// For pages vmsplice pins in user memory. They are released like page-cache buffers, but
// user_buf_steal hands over only gifts.
static const pipe_buf_ops splice_user_page_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_buf_release,
    .steal = user_buf_steal,
    .get = generic_pipe_buf_get,
};

static void pipe_buf_put_page(pipe_info *pipe, pipe_buf *buf) { put_page(buf->page); }

// For the pages default_file_splice_read allocates. They come from the kernel and not from a user,
// so stealing them needs no gift test.
static const pipe_buf_ops splice_default_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = pipe_buf_put_page,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

static void splice_release_page(splice_page_batch *spd, unsigned int i) {
    page_cache_release(spd->pages[i]);
}

static void splice_wake_readers(pipe_info *pipe) {
    // Orders the caller's change to the ring before the look at the wait queue, which takes no
    // lock. Without the fence a task going to sleep could miss the change while this side misses
    // the sleeper.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(&pipe->wait))
        __wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static void splice_wake_writers(pipe_info *pipe) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(&pipe->wait))
        __wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Consumes the references in spd, which must hold at least one page: placed pages belong to the
// pipe, the others are released here whatever the result. Returns the bytes placed, or an error if
// there were none.
extern "C" ssize_t splice_to_pipe(pipe_info *pipe, splice_page_batch *spd) {
    unsigned int spd_pages = (unsigned)spd->nr_pages;
    ssize_t ret = 0;
    bool do_wakeup = false;
    unsigned int page_nr = 0;
    pipe_lock(pipe);
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (pipe->nrbufs < PIPE_BUFFERS) {
            pipe_buf *buf = pipe->bufs + pipe_next_slot(pipe);
            buf->page = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_ = spd->partial[page_nr].private_;
            buf->ops = spd->ops;
            buf->flags = spd->flags & SPLICE_F_GIFT ? PIPE_BUF_FLAG_GIFT : 0;
            pipe->nrbufs++;
            page_nr++;
            ret += buf->len;
            if (pipe->inode)
                do_wakeup = true;
            if (!--spd->nr_pages)
                break;
            // Once something is placed, a full ring ends the call instead of sleeping. With 14 of
            // 16 slots taken and 5 pages, 2 are placed and 3 released.
            if (pipe->nrbufs < PIPE_BUFFERS)
                continue;
            break;
        }
        if (spd->flags & SPLICE_F_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            splice_wake_readers(pipe);
            do_wakeup = false;
        }
        // The count tells splice_from_pipe_next and splice_pipe_wait_data that a writer is asleep
        // with more to add.
        pipe->waiting_writers++;
        pipe_sleep_unlocked(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    if (do_wakeup)
        splice_wake_readers(pipe);
    // page_nr is the first page not placed. The original count was saved in spd_pages because the
    // loop counts nr_pages down.
    while (page_nr < spd_pages)
        spd->spd_release(spd, page_nr++);
    return ret;
}
EXPORT_KSYM(splice_to_pipe);

extern "C" void splice_from_pipe_begin(splice_request *sd) {
    sd->num_spliced = 0;
    sd->need_wakeup = false;
}
EXPORT_KSYM(splice_from_pipe_begin);

// Waits for data; 1 when there is some, 0 when none will come (or a piece
// moved and no writer waits), or an error.
extern "C" int splice_from_pipe_next(pipe_info *pipe, splice_request *sd) {
    while (!pipe->nrbufs) {
        if (!pipe->writers)
            return 0;
        // Bytes already moved are returned rather than held back for more, unless a sleeping
        // writer is about to add some.
        if (!pipe->waiting_writers && sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // Slots were freed since the last wake-up. Writers waiting for them must hear of it before
        // this task sleeps, or both sides would wait for each other.
        if (sd->need_wakeup) {
            splice_wake_writers(pipe);
            sd->need_wakeup = false;
        }
        pipe_sleep_unlocked(pipe);
    }
    return 1;
}
EXPORT_KSYM(splice_from_pipe_next);

// Returns 1 when the ring ran empty with bytes still wanted, so that the caller waits for more,
// and 0 when total_len is used up. The actor returns how many bytes it took, at most sd->len;
// after a short result it is called again with the rest of the same buffer.
extern "C" int splice_from_pipe_feed(pipe_info *pipe, splice_request *sd, splice_actor *actor) {
    while (pipe->nrbufs) {
        pipe_buf *buf = pipe->bufs + pipe->curbuf;
        const pipe_buf_ops *ops = buf->ops;
        sd->len = min(buf->len, sd->total_len);
        int ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret == -ENODATA ? 0 : ret;
        // With 4096 bytes in the buffer and total_len 1000, the actor is offered 1000. If it takes
        // them, the buffer stays in its slot with 3096 bytes, starting 1000 further on.
        buf->offset += (u32)ret;
        buf->len -= (u32)ret;
        sd->num_spliced += (size_t)ret;
        sd->len -= (unsigned)ret;
        sd->pos += ret;
        sd->total_len -= (unsigned)ret;
        if (!buf->len) {
            // Null ops mark the slot empty, so the table was saved above for the release. The mask
            // wraps the ring: slot 15 of 16 is followed by slot 0.
            buf->ops = nullptr;
            ops->release(pipe, buf);
            pipe->curbuf = (pipe->curbuf + 1) & (PIPE_BUFFERS - 1);
            pipe->nrbufs--;
            if (pipe->inode)
                sd->need_wakeup = true;
        }
        if (!sd->total_len)
            return 0;
    }
    return 1;
}
EXPORT_KSYM(splice_from_pipe_feed);

extern "C" void splice_from_pipe_end(pipe_info *pipe, splice_request *sd) {
    if (sd->need_wakeup)
        splice_wake_writers(pipe);
}
EXPORT_KSYM(splice_from_pipe_end);

// The caller holds the pipe lock. An error is returned only if nothing moved; otherwise the byte
// count hides it.
extern "C" ssize_t __splice_from_pipe(pipe_info *pipe, splice_request *sd, splice_actor *actor) {
    int ret;
    splice_from_pipe_begin(sd);
    do {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    splice_from_pipe_end(pipe, sd);
    return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}
EXPORT_KSYM(__splice_from_pipe);

// Starts at *ppos but does not advance it; splice_default_write does that itself from the result.
extern "C" ssize_t splice_pipe_to_actor(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                        unsigned int flags, splice_actor *actor) {
    splice_request sd = {};
    sd.total_len = (unsigned)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}
EXPORT_KSYM(splice_pipe_to_actor);

// Up to 16 page-cache pages of the file from *ppos, read where missing.
static ssize_t splice_read_page_cache(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                      unsigned int flags) {
    // Works in two passes. The first collects a reference to each page, adding missing ones to the
    // cache; the second brings the pages up to date, trims them to the file size and fills in
    // partial.
    address_space *mapping = in->f_mapping;
    splice_page_batch spd;
    spd.nr_pages = 0;
    spd.flags = flags;
    spd.ops = &splice_page_cache_buf_ops;
    spd.spd_release = splice_release_page;
    unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
    unsigned loff = (unsigned)(*ppos & (PAGE_CACHE_SIZE - 1));
    // With 4096-byte pages, position 5000 and length 6000 give index 1, loff 904 and (6000 + 904 +
    // 4095) >> 12 = 2 pages, which end up carrying 3192 and 2808 bytes.
    unsigned req_pages = (unsigned)((len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    unsigned nr_pages = min(req_pages, (unsigned)PIPE_BUFFERS);

    spd.nr_pages = (int)find_get_pages_contig(mapping, index, nr_pages, spd.pages);
    index += (unsigned long)spd.nr_pages;
    // index now names the first page not found. Readahead starts there, so that the loop below can
    // find pages already on their way.
    if ((unsigned)spd.nr_pages < nr_pages)
        page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - spd.nr_pages);
    int error = 0;
    while ((unsigned)spd.nr_pages < nr_pages) {
        page *p = find_get_page(mapping, index);
        if (!p) {
            p = page_cache_alloc_cold(mapping);
            if (!p)
                break;
            error = add_to_page_cache_lru(p, mapping, index, mapping_gfp_mask(mapping));
            if (unlikely(error)) {
                page_cache_release(p);
                // Another task added the page first, so the next round looks it up again.
                if (error == -EEXIST) {
                    error = 0;
                    continue;
                }
                break;
            }
            // Added locked and not up to date: read below.
            unlock_page(p);
        }
        spd.pages[spd.nr_pages++] = p;
        index++;
    }

    index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
    nr_pages = (unsigned)spd.nr_pages;
    // From here nr_pages is the number of references held, while spd.nr_pages counts again from 0,
    // taking in only pages ready for the pipe.
    spd.nr_pages = 0;
    unsigned page_nr;
    for (page_nr = 0; page_nr < nr_pages; page_nr++) {
        if (!len)
            break;
        unsigned this_len = (unsigned)min<size_t>(len, PAGE_CACHE_SIZE - loff);
        page *p = spd.pages[page_nr];
        if (PageReadahead(p))
            page_cache_async_readahead(mapping, &in->f_ra, in, p, index, req_pages - page_nr);
        if (!PageUptodate(p)) {
            // The lock waits for a read under way, and the page can be truncated meanwhile, so
            // mapping and state are both examined after it.
            lock_page(p);
            if (!p->mapping) {
                // Truncated and perhaps re-read: take whatever is there now.
                unlock_page(p);
                p = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
                if (!p) {
                    error = -ENOMEM;
                    break;
                }
                // The replacement came locked and with a reference of its own, so the one on the
                // old page is dropped.
                page_cache_release(spd.pages[page_nr]);
                spd.pages[page_nr] = p;
            }
            if (PageUptodate(p)) {
                unlock_page(p);
            } else {
                // readpage may return before the data has arrived. The page can then enter the
                // pipe unfinished, and page_cache_buf_confirm waits for the outcome.
                // AOP_TRUNCATED_PAGE ends the batch without an error.
                error = mapping->a_ops->readpage(in, p);
                if (unlikely(error)) {
                    if (error == AOP_TRUNCATED_PAGE)
                        error = 0;
                    break;
                }
            }
        }
        // The size is read after the page was obtained, as the file may have shrunk meanwhile.
        // Size 0 is tested apart because isize - 1 would be negative.
        loff_t isize = i_size_read(mapping->host);
        unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
        if (unlikely(!isize || index > end_index))
            break;
        if (end_index == index) {
            // plen is the part of the last page inside the file: for size 10000 and 4096-byte
            // pages it is (9999 & 4095) + 1 = 1808. Setting len to this_len makes this the final
            // page.
            unsigned plen = (unsigned)(((isize - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
            if (plen <= loff)
                break;
            this_len = min(this_len, plen - loff);
            len = this_len;
        }
        spd.partial[page_nr].offset = loff;
        spd.partial[page_nr].len = this_len;
        spd.partial[page_nr].private_ = 0;
        len -= this_len;
        loff = 0;
        spd.nr_pages++;
        index++;
    }
    // The pages before page_nr go to splice_to_pipe; references from there on have no taker and
    // are dropped.
    while (page_nr < nr_pages)
        page_cache_release(spd.pages[page_nr++]);
    in->f_ra.prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;
    // Pages made ready before a failure are still sent, and the error is returned only if there
    // are none.
    if (spd.nr_pages)
        return splice_to_pipe(pipe, &spd);
    return error;
}

extern "C" ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                            unsigned int flags) {
    // The length is cut to the file size first, so a position at or past the end gives 0.
    loff_t isize = i_size_read(in->f_mapping->host);
    if (unlikely(*ppos >= isize))
        return 0;
    loff_t left = isize - *ppos;
    if (unlikely(left < (loff_t)len))
        len = (size_t)left;
    len = pagecache_read_count(in->f_mapping, *ppos, len);
    if (unlikely(!len))
        return 0;
    ssize_t ret = splice_read_page_cache(in, ppos, pipe, len, flags);
    if (ret > 0) {
        *ppos += ret;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(in->f_path.mnt, in->f_path.dentry);
    }
    return ret;
}
EXPORT_KSYM(generic_file_splice_read);

// A read with the address limit raised: buffers in kernel memory.
static ssize_t kernel_readv(file *f, const iovec *vec, unsigned long vlen, loff_t pos) {
    // The buffers are kernel addresses, which the user limit would reject. The old limit is put
    // back whatever the result. pos is a copy, so the caller's offset does not move.
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    ssize_t res = vfs_readv(f, vec, vlen, &pos);
    current->thread.addr_limit = limit;
    return res;
}

static ssize_t kernel_write(file *f, const char *buf, size_t count, loff_t pos) {
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    ssize_t res = vfs_write(f, buf, count, &pos);
    current->thread.addr_limit = limit;
    return res;
}

// Files without pages of their own are read into fresh pages.
extern "C" ssize_t default_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                            unsigned int flags) {
    splice_page_batch spd;
    spd.nr_pages = 0;
    spd.flags = flags;
    spd.ops = &splice_default_buf_ops;
    spd.spd_release = splice_release_page;
    iovec vec[PIPE_BUFFERS];
    // offset only shortens the first piece, so that later ones start on page boundaries of the
    // file; the data begins at byte 0 of each fresh page. With 4096-byte pages, position 5000 and
    // length 6000 give pieces of 3192 and 2808.
    unsigned offset = (unsigned)(*ppos & (PAGE_CACHE_SIZE - 1));
    unsigned long nr_pages = (len + offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    ssize_t error;
    for (unsigned long i = 0; i < nr_pages && i < PIPE_BUFFERS && len; i++) {
        page *p = alloc_page(GFP_USER);
        error = -ENOMEM;
        if (!p)
            goto err;
        size_t this_len = min<size_t>(len, PAGE_CACHE_SIZE - offset);
        vec[i].iov_base = page_address(p);
        vec[i].iov_len = this_len;
        spd.pages[i] = p;
        spd.nr_pages++;
        len -= this_len;
        offset = 0;
    }
    {
        ssize_t res = kernel_readv(in, vec, (unsigned long)spd.nr_pages, *ppos);
        if (res <= 0) {
            error = res;
            goto err;
        }
        int nr_freed = 0;
        for (int i = 0; i < spd.nr_pages; i++) {
            // Spreads the result over the pages: 3000 bytes read into pieces of 3192 and 2808 give
            // lengths 3000 and 0. Pages without data are all at the tail, so lowering nr_pages is
            // enough to leave them out.
            size_t this_len = min<size_t>(vec[i].iov_len, (size_t)res);
            spd.partial[i].offset = 0;
            spd.partial[i].len = (unsigned)this_len;
            spd.partial[i].private_ = 0;
            if (!this_len) {
                __free_page(spd.pages[i]);
                spd.pages[i] = nullptr;
                nr_freed++;
            }
            res -= (ssize_t)this_len;
        }
        spd.nr_pages -= nr_freed;
        res = splice_to_pipe(pipe, &spd);
        if (res > 0)
            *ppos += res;
        return res;
    }
err:
    // Reached only before splice_to_pipe took the pages over, so they are still owned here.
    for (int i = 0; i < spd.nr_pages; i++)
        __free_page(spd.pages[i]);
    return error;
}
EXPORT_KSYM(default_file_splice_read);

// Actor that copies a buffer into the output's page cache, going no further than the end of one
// page. generic_file_splice_write calls it with the inode's i_mutex held.
extern "C" int pipe_to_file(pipe_info *pipe, pipe_buf *buf, splice_request *sd) {
    file *f = sd->u.file;
    address_space *mapping = f->f_mapping;
    int ret = buf->ops->confirm(pipe, buf);
    if (unlikely(ret))
        return ret;
    unsigned offset = (unsigned)(sd->pos & (PAGE_CACHE_SIZE - 1));
    unsigned this_len = sd->len;
    // With 4096-byte pages, position 4000 and 500 bytes, 96 are written now; splice_from_pipe_feed
    // then calls again for the other 404 at position 4096.
    if (this_len + offset > PAGE_CACHE_SIZE)
        this_len = (unsigned)PAGE_CACHE_SIZE - offset;
    page *p;
    void *fsdata;
    ret = pagecache_write_begin(f, mapping, sd->pos, this_len, AOP_FLAG_UNINTERRUPTIBLE, &p,
                                &fsdata);
    if (unlikely(ret))
        return ret;
    // Nothing is copied if the buffer's page is itself the target. The mappings are atomic, so no
    // step between them may sleep, and they are undone in reverse order.
    if (buf->page != p) {
        char *src = (char *)buf->ops->map(pipe, buf, 1);
        char *dst = (char *)kmap_atomic(p, km_user1);
        memcpy(dst + offset, src + buf->offset, this_len);
        flush_dcache_page(p);
        kunmap_atomic(dst, km_user1);
        buf->ops->unmap(pipe, buf, src);
    }
    return pagecache_write_end(f, mapping, sd->pos, this_len, this_len, p, fsdata);
}
EXPORT_KSYM(pipe_to_file);

extern "C" ssize_t generic_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                             unsigned int flags) {
    address_space *mapping = out->f_mapping;
    inode *ino = mapping->host;
    // The checks of write: the task's file-size limit (with SIGXFSZ), the
    // large-file flag and the largest size, which keeps the page indexes
    // in range. sendfile writes through here too.
    loff_t pos = *ppos;
    // The checks can shorten len. They get a copy of the position, while the write below starts at
    // *ppos.
    int err = generic_write_checks(out, &pos, &len, S_ISBLK(ino->i_mode));
    if (unlikely(err))
        return err;
    if (unlikely(!len))
        return 0;
    splice_request sd = {};
    sd.total_len = (unsigned)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    ssize_t ret;
    pipe_lock(pipe);
    splice_from_pipe_begin(&sd);
    do {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        // Taken only once there is data and dropped before the next wait, so an idle pipe does not
        // hold up other users of the inode. The pipe lock comes first, i_mutex second.
        mutex_lock(&ino->i_mutex);
        ret = file_remove_suid(out);
        if (!ret) {
            file_update_time(out);
            ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
        }
        mutex_unlock(&ino->i_mutex);
    } while (ret > 0);
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);
    if (sd.num_spliced)
        ret = (ssize_t)sd.num_spliced;
    if (ret > 0) {
        unsigned long nr_pages = ((unsigned long)ret + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
        // If flushing a synchronous file fails, the error replaces the count and *ppos stays. This
        // and the throttling of dirty pages run after both locks are dropped.
        err = generic_write_sync(out, *ppos, ret);
        if (err)
            ret = err;
        else
            *ppos += ret;
        balance_dirty_pages_ratelimited_nr(mapping, nr_pages);
    }
    return ret;
}
EXPORT_KSYM(generic_file_splice_write);

static int splice_write_actor(pipe_info *pipe, pipe_buf *buf, splice_request *sd) {
    int ret = buf->ops->confirm(pipe, buf);
    if (!ret) {
        // The 0 asks for a mapping that is not atomic, because the write may sleep.
        char *data = (char *)buf->ops->map(pipe, buf, 0);
        ret = (int)kernel_write(sd->u.file, data + buf->offset, sd->len, sd->pos);
        buf->ops->unmap(pipe, buf, data);
    }
    return ret;
}

// Fallback for outputs without splice_in: each buffer is mapped and written through vfs_write, and
// *ppos advances by the bytes moved.
extern "C" ssize_t splice_default_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                        unsigned int flags) {
    ssize_t ret = splice_pipe_to_actor(pipe, out, ppos, len, flags, splice_write_actor);
    if (ret > 0)
        *ppos += ret;
    return ret;
}
EXPORT_KSYM(splice_default_write);

static int splice_sendpage_actor(pipe_info *pipe, pipe_buf *buf, splice_request *sd) {
    file *f = sd->u.file;
    if (!f->f_op || !f->f_op->page_send)
        return -EINVAL;
    int ret = buf->ops->confirm(pipe, buf);
    if (!ret) {
        loff_t pos = sd->pos;
        // Tells the receiver that more data follows, either because the caller said so or because
        // this buffer does not cover all that remains of the request.
        int more = (sd->flags & SPLICE_F_MORE) || sd->len < sd->total_len;
        ret = (int)f->f_op->page_send(f, buf->page, (int)buf->offset, sd->len, &pos, more);
    }
    return ret;
}

extern "C" ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                           unsigned int flags) {
    return splice_pipe_to_actor(pipe, out, ppos, len, flags, splice_sendpage_actor);
}
EXPORT_KSYM(generic_splice_sendpage);

static long splice_from_pipe_to_file(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                     unsigned int flags) {
    if (unlikely(!(out->f_mode & file_can_write)))
        return -EBADF;
    // An append file is written at its end, but a splice writes at a given offset, so the two
    // cannot be combined.
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int ret = rw_range_check(WRITE, out, *ppos, len);
    if (unlikely(ret < 0))
        return ret;
    // splice_in moves pipe data into the file; its counterpart splice_out, used in
    // splice_file_to_pipe, moves file data into a pipe.
    if (out->f_op && out->f_op->splice_in)
        return out->f_op->splice_in(pipe, out, ppos, len, flags);
    return splice_default_write(pipe, out, ppos, len, flags);
}

static long splice_file_to_pipe(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                unsigned int flags) {
    if (unlikely(!(in->f_mode & file_can_read)))
        return -EBADF;
    int ret = rw_range_check(READ, in, *ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (in->f_op && in->f_op->splice_out)
        return in->f_op->splice_out(in, ppos, pipe, len, flags);
    return default_file_splice_read(in, ppos, pipe, len, flags);
}

extern "C" ssize_t splice_direct_to_actor(file *in, splice_request *sd,
                                          splice_direct_actor_fn *actor) {
    umode_t i_mode = file_dentry(in)->d_inode->i_mode;
    // Data the output does not take is thrown away with the ring at the end. A regular file or
    // block device can be read again from the earlier offset, which a stream could not.
    if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
        return -EINVAL;
    // Created on first use and kept for the task's later transfers, so it has to be left empty on
    // return. readers is set to 1 because splice_to_pipe would otherwise raise SIGPIPE.
    pipe_info *pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = pipe_info_alloc(nullptr);
        if (!pipe)
            return -ENOMEM;
        // Never woken, never locked: only this task uses it.
        pipe->readers = 1;
        current->splice_pipe = pipe;
    }
    ssize_t ret = 0, bytes = 0;
    size_t len = sd->total_len;
    unsigned int flags = sd->flags;
    // The pipe is this task's: waiting on it would never end.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    while (len) {
        // The count is the caller's and the output may take a few bytes
        // at a time: each round yields, and a signal ends the transfer
        // with what moved so far.
        cond_resched();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            goto out_release;
        }
        loff_t pos = sd->pos, prev_pos = pos;
        // The ring is empty at the start of each round, because a round that does not drain it
        // leaves the loop.
        ret = splice_file_to_pipe(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto out_release;
        {
            size_t read_len = (size_t)ret;
            // The actor is asked for just what this round read, while len keeps track of the whole
            // transfer.
            sd->total_len = (unsigned)read_len;
            ret = actor(pipe, sd);
            if (unlikely(ret <= 0)) {
                sd->pos = prev_pos;
                goto out_release;
            }
            bytes += ret;
            len -= (size_t)ret;
            sd->pos = pos;
            // A short write: with prev_pos 0, 65536 bytes read and 10000 written, sd->pos becomes
            // 10000 and the rest of the ring is dropped.
            if ((size_t)ret < read_len) {
                sd->pos = prev_pos + ret;
                goto out_release;
            }
        }
    }
done:
    pipe->nrbufs = pipe->curbuf = 0;
    if (!(in->f_flags & O_NOATIME))
        touch_atime(in->f_path.mnt, in->f_path.dentry);
    return bytes;
out_release:
    // Slots in use are told by their non-null ops, which depends on consumers clearing ops when
    // they empty a slot.
    for (int i = 0; i < PIPE_BUFFERS; i++) {
        pipe_buf *buf = pipe->bufs + i;
        if (buf->ops) {
            buf->ops->release(pipe, buf);
            buf->ops = nullptr;
        }
    }
    if (!bytes)
        bytes = ret;
    goto done;
}
EXPORT_KSYM(splice_direct_to_actor);

// Writes at the output's own position, which the write side advances through the pointer to f_pos.
static int splice_direct_actor(pipe_info *pipe, splice_request *sd) {
    file *f = sd->u.file;
    return (int)splice_from_pipe_to_file(pipe, f, &f->f_pos, sd->total_len, sd->flags);
}

extern "C" ssize_t splice_file_to_file(file *in, loff_t *ppos, file *out, size_t len,
                                       unsigned flags) {
    // sd.pos is the input's offset here, whereas in the steps that drain a pipe it is the
    // output's. It goes back to *ppos only if bytes moved.
    splice_request sd = {};
    sd.len = (unsigned)len;
    sd.total_len = (unsigned)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    ssize_t ret = splice_direct_to_actor(in, &sd, splice_direct_actor);
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}
EXPORT_KSYM(splice_file_to_file);

static pipe_info *file_pipe(file *f) {
    inode *ino = file_dentry(f)->d_inode;
    return S_ISFIFO(ino->i_mode) ? ino->i_pipe : nullptr;
}

// Waits until the input has a buffer, or will have none.
static int splice_pipe_wait_data(pipe_info *pipe, unsigned int flags) {
    // A look without the lock. The answer may be out of date on return, so splice_pipe_to_pipe and
    // splice_pipe_link check again with both pipes locked.
    if (pipe->nrbufs)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nrbufs) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        // Without writers the result is 0 and the pipe stays empty, which the callers take as the
        // end of data.
        if (!pipe->writers)
            break;
        // Even a nonblocking call sleeps while a writer waits on this pipe, as that writer is
        // about to supply data.
        if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_sleep_unlocked(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits until the output has a free slot.
static int splice_pipe_wait_room(pipe_info *pipe, unsigned int flags) {
    if (pipe->nrbufs < PIPE_BUFFERS)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe->nrbufs >= PIPE_BUFFERS) {
        // Without readers no slot would come free, so this ends the wait before the other tests.
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe->waiting_writers++;
        pipe_sleep_unlocked(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    return ret;
}

// Moves buffers between two rings without touching their data. A move needs both locks, but the
// helpers do the waiting with one pipe locked at a time, so the state is tested again afterwards.
static long splice_pipe_to_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len,
                                unsigned int flags) {
    long ret;
    bool input_wakeup = false;
retry:
    ret = splice_pipe_wait_data(ipipe, flags);
    if (ret)
        return ret;
    ret = splice_pipe_wait_room(opipe, flags);
    if (ret)
        return ret;
    pipe_lock_two(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (!ipipe->nrbufs && !ipipe->writers)
            break;
        // The input ran empty or the output full, during this call or before the locks were taken.
        // If bytes moved, the call ends with them; otherwise both locks are dropped and the waits
        // start over.
        if (!ipipe->nrbufs || opipe->nrbufs >= PIPE_BUFFERS) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }
        pipe_buf *ibuf = ipipe->bufs + ipipe->curbuf;
        pipe_buf *obuf = opipe->bufs + pipe_next_slot(opipe);
        if (len >= ibuf->len) {
            // The whole buffer moves.
            *obuf = *ibuf;
            // The page reference went along with the copied buffer, so the input slot is cleared
            // without a release.
            ibuf->ops = nullptr;
            opipe->nrbufs++;
            ipipe->curbuf = (ipipe->curbuf + 1) & (PIPE_BUFFERS - 1);
            ipipe->nrbufs--;
            input_wakeup = true;
        } else {
            // Part of it: both pipes hold the page.
            ibuf->ops->get(ipipe, ibuf);
            *obuf = *ibuf;
            // The page is shared now, so neither its gift mark nor its full length may pass on.
            // With len 1000 and a 4096-byte buffer, the output gets 1000 and the input keeps 3096,
            // starting 1000 further on.
            obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
            obuf->len = (u32)len;
            opipe->nrbufs++;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        ret += obuf->len;
        len -= obuf->len;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        splice_wake_readers(opipe);
    if (input_wakeup)
        splice_wake_writers(ipipe);
    return ret;
}

// Where the file side of a splice works: at the user's offset, copied in
// (the file must seek), or at the file's own position.
static int splice_offset_get(file *f, loff_t *uoff, loff_t *offset, loff_t **off) {
    // A null uoff selects the file's own f_pos, updated in place. Otherwise the transfer works on
    // the caller's local copy and f_pos stays as it is.
    if (!uoff) {
        *off = &f->f_pos;
        return 0;
    }
    if (!f->f_op || !f->f_op->seek || f->f_op->seek == no_llseek)
        return -EINVAL;
    if (copy_from_user(offset, uoff, sizeof(loff_t)))
        return -EFAULT;
    *off = offset;
    return 0;
}

static long splice_dispatch(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len,
                            unsigned int flags) {
    pipe_info *ipipe = file_pipe(in), *opipe = file_pipe(out);
    if (ipipe && opipe) {
        // Pipes have no offset, hence -ESPIPE if one is given for a pipe end.
        if (off_in || off_out)
            return -ESPIPE;
        if (ipipe == opipe)
            return -EINVAL;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (!ipipe && !opipe)
        return -EINVAL;
    // One pipe end and one file, with the offset on the file's side only.
    if (ipipe ? off_in : off_out)
        return -ESPIPE;
    file *f = ipipe ? out : in;
    loff_t *uoff = ipipe ? off_out : off_in;
    loff_t offset, *off;
    long ret = splice_offset_get(f, uoff, &offset, &off);
    if (ret)
        return ret;
    ret = ipipe ? splice_from_pipe_to_file(ipipe, out, off, len, flags)
                : splice_file_to_pipe(in, off, opipe, len, flags);
    // The local offset goes back even after a failed transfer, and a failed copy replaces the byte
    // count with -EFAULT.
    if (uoff && copy_to_user(uoff, off, sizeof(loff_t)))
        ret = -EFAULT;
    return ret;
}

extern "C" long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len,
                           unsigned int flags) {
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    int fput_in, fput_out;
    // fput_in tells whether a reference has to be dropped at the end, and is looked at only when a
    // file was found.
    file *in = fget_if_shared((unsigned)fd_in, &fput_in);
    if (!in)
        return error;
    if (in->f_mode & file_can_read) {
        file *out = fget_if_shared((unsigned)fd_out, &fput_out);
        if (out) {
            if (out->f_mode & file_can_write)
                error = splice_dispatch(in, off_in, out, off_out, len, flags);
            if (fput_out)
                fput(out);
        }
    }
    if (fput_in)
        fput(in);
    return error;
}

// Duplicates the input's buffers into the output, leaving the input as it
// was.
static long splice_pipe_link(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int flags) {
    // i counts from curbuf without changing it, so the input keeps its buffers for a later reader.
    // There is no sleeping here: the loop ends when the input is used up, the output full or len
    // reached.
    long ret = 0;
    unsigned int i = 0;
    pipe_lock_two(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (i >= ipipe->nrbufs || opipe->nrbufs >= PIPE_BUFFERS)
            break;
        // With 16 slots, curbuf 14 and i 3 give slot 17 & 15 = 1.
        pipe_buf *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (PIPE_BUFFERS - 1));
        pipe_buf *obuf = opipe->bufs + pipe_next_slot(opipe);
        ibuf->ops->get(ipipe, ibuf);
        *obuf = *ibuf;
        // Both pipes hold the page now, so the copy must not count as a gift. Only the copy's
        // length is cut to len.
        obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
        if (obuf->len > len)
            obuf->len = (u32)len;
        opipe->nrbufs++;
        ret += obuf->len;
        len -= obuf->len;
        i++;
    } while (len);
    // Nothing to copy now, though a writer waits to add some.
    if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
        ret = -EAGAIN;
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        splice_wake_readers(opipe);
    return ret;
}

extern "C" long sys_tee(int fdin, int fdout, size_t len, unsigned int flags) {
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    int fput_in, fput_out;
    file *in = fget_if_shared((unsigned)fdin, &fput_in);
    if (!in)
        return error;
    if (in->f_mode & file_can_read) {
        file *out = fget_if_shared((unsigned)fdout, &fput_out);
        if (out) {
            if (out->f_mode & file_can_write) {
                pipe_info *ipipe = file_pipe(in), *opipe = file_pipe(out);
                error = -EINVAL;
                if (ipipe && opipe && ipipe != opipe) {
                    // Both waits come first, each with one pipe locked. Another reader may empty
                    // the input before splice_pipe_link locks the two, and then nothing is
                    // duplicated.
                    error = splice_pipe_wait_data(ipipe, flags);
                    if (!error) {
                        error = splice_pipe_wait_room(opipe, flags);
                        if (!error)
                            error = splice_pipe_link(ipipe, opipe, len, flags);
                    }
                }
            }
            if (fput_out)
                fput(out);
        }
    }
    if (fput_in)
        fput(in);
    return error;
}

// Pins the user pages of the vector, at most 16; their number, or the
// error when none.
static int vmsplice_pin_pages(const iovec *iov, unsigned long nr_vecs, splice_page_batch *spd,
                              bool aligned) {
    // error is set ahead of each step to the code a failure there would give, and after pinning it
    // holds the number of pages obtained. If pages were pinned before a failure, their count is
    // returned instead of the error.
    int buffers = 0, error = 0;
    while (nr_vecs) {
        iovec entry;
        error = -EFAULT;
        if (copy_from_user(&entry, iov, sizeof(entry)))
            break;
        size_t len = entry.iov_len;
        error = 0;
        if (unlikely(!len))
            break;
        error = -EFAULT;
        if (!access_ok(entry.iov_base, len))
            break;
        unsigned long base = (unsigned long)entry.iov_base;
        unsigned long off = base & (PAGE_SIZE - 1);
        error = -EINVAL;
        // Asked for with gifts: a page is given away whole, so it must not hold bytes outside the
        // segment.
        if (aligned && (off || (len & (PAGE_SIZE - 1))))
            break;
        // With 4096-byte pages, 5000 bytes at offset 100 need (100 + 5000 + 4095) >> 12 = 2 pages,
        // holding 3996 and 1004 bytes.
        unsigned long npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (npages > (unsigned long)(PIPE_BUFFERS - buffers))
            npages = (unsigned long)(PIPE_BUFFERS - buffers);
        error = get_user_pages_fast(base, (int)npages, 0, &spd->pages[buffers]);
        if (unlikely(error <= 0))
            break;
        for (int i = 0; i < error; i++) {
            unsigned plen = (unsigned)min<size_t>(len, PAGE_SIZE - off);
            spd->partial[buffers].offset = (unsigned)off;
            spd->partial[buffers].len = plen;
            spd->partial[buffers].private_ = 0;
            off = 0;
            len -= plen;
            buffers++;
        }
        // A segment pinned in part, or a full ring, ends the walk.
        if (len)
            break;
        if ((unsigned long)error < npages || buffers == PIPE_BUFFERS)
            break;
        nr_vecs--;
        iov++;
    }
    return buffers ? buffers : error;
}

static long vmsplice_pages_to_pipe(file *f, const iovec *iov, unsigned long nr_segs,
                                   unsigned int flags) {
    pipe_info *pipe = file_pipe(f);
    if (!pipe)
        return -EBADF;
    splice_page_batch spd;
    spd.flags = flags;
    spd.ops = &splice_user_page_buf_ops;
    spd.spd_release = splice_release_page;
    // splice_to_pipe disposes of the pinned pages, placed or not, so nothing is left to undo after
    // it.
    spd.nr_pages = vmsplice_pin_pages(iov, nr_segs, &spd, flags & SPLICE_F_GIFT);
    if (spd.nr_pages <= 0)
        return spd.nr_pages;
    return splice_to_pipe(pipe, &spd);
}

static int splice_to_user_actor(pipe_info *pipe, pipe_buf *buf, splice_request *sd) {
    int ret = buf->ops->confirm(pipe, buf);
    if (unlikely(ret))
        return ret;
    char *dst = (char *)sd->u.userptr;
    char c = 0;
    // Touching the first and last byte brings the destination in, as the atomic copy below cannot
    // wait for a page fault. The unchecked accesses rely on the access_ok test in
    // vmsplice_pipe_to_user.
    bool present = !__put_user(c, dst) && !__put_user(c, dst + sd->len - 1);
    bool copied = false;
    if (present) {
        char *src = (char *)buf->ops->map(pipe, buf, 1);
        copied = !__copy_tofrom_user(dst, src + buf->offset, sd->len);
        buf->ops->unmap(pipe, buf, src);
    }
    // The probe failed or the pages went away again. This mapping lets copy_to_user sleep on
    // faults, and the copy restarts from the first byte.
    if (!copied) {
        char *src = (char *)buf->ops->map(pipe, buf, 0);
        copied = !copy_to_user(dst, src + buf->offset, sd->len);
        buf->ops->unmap(pipe, buf, src);
        if (!copied)
            return -EFAULT;
    }
    // The next buffer of the same segment continues behind this one.
    sd->u.userptr = dst + sd->len;
    return (int)sd->len;
}

static long vmsplice_pipe_to_user(file *f, const iovec *iov, unsigned long nr_segs,
                                  unsigned int flags) {
    pipe_info *pipe = file_pipe(f);
    if (!pipe)
        return -EBADF;
    long ret = 0, error = 0;
    pipe_lock(pipe);
    while (nr_segs) {
        void *base;
        size_t len;
        error = get_user(base, &iov->iov_base);
        if (unlikely(error))
            break;
        error = get_user(len, &iov->iov_len);
        if (unlikely(error))
            break;
        if (unlikely(!len))
            break;
        if (unlikely(!base) || unlikely(!access_ok(base, len))) {
            error = -EFAULT;
            break;
        }
        splice_request sd = {};
        sd.total_len = (unsigned)len;
        sd.flags = flags;
        sd.u.userptr = base;
        ssize_t size = __splice_from_pipe(pipe, &sd, splice_to_user_actor);
        // A failure in a later segment is hidden behind the bytes already delivered.
        if (size < 0) {
            if (!ret)
                ret = size;
            break;
        }
        ret += size;
        // A short segment means the pipe had no more to give for now, so the segments after it
        // stay untouched.
        if ((size_t)size < len)
            break;
        nr_segs--;
        iov++;
    }
    pipe_unlock(pipe);
    if (!ret)
        ret = error;
    return ret;
}

extern "C" long sys_vmsplice(int fd, const iovec *iov, unsigned long nr_segs,
                             unsigned int flags) {
    if (unlikely(nr_segs > UIO_MAXIOV))
        return -EINVAL;
    if (unlikely(!nr_segs))
        return 0;
    long error = -EBADF;
    int fput_needed;
    file *f = fget_if_shared((unsigned)fd, &fput_needed);
    if (!f)
        return error;
    // The descriptor's mode picks the direction: a writable one takes user pages into the pipe, a
    // readable one copies pipe data out. One open for both counts as writable.
    if (f->f_mode & file_can_write)
        error = vmsplice_pages_to_pipe(f, iov, nr_segs, flags);
    else if (f->f_mode & file_can_read)
        error = vmsplice_pipe_to_user(f, iov, nr_segs, flags);
    if (fput_needed)
        fput(f);
    return error;
}
