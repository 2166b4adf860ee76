// Flip buffers: received bytes and their flags queued by drivers on a
// per-terminal chain, capped at 64 KB, small buffers recycled, and the
// feeder that hands what was committed to the line discipline as far as
// it has room, from the shared work queue or at once for low latency.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "tty_internal.h"

#define FLIP_MEMORY_LIMIT 65536
// The largest buffer whose header and two areas fit one page.
#define FLIP_CHUNK 1792
#define FLIP_RECYCLE_BELOW 512

static void flip_feed_work(work_item *w);

// The terminal is not in use yet: its chain is set up without the lock.
extern "C" void flip_init(tty *t) NO_THREAD_SAFETY_ANALYSIS {
    __raw_spin_lock_init(&t->buf.lock, "&(&tty->buf.lock)->rlock", nullptr);
    t->buf.head = t->buf.tail = t->buf.free_list = nullptr;
    t->buf.memory_used = 0;
    INIT_DELAYED_WORK(&t->buf.work, flip_feed_work);
}

// Gives a buffer back.
static void flip_release(tty *t, flip_buffer *fb) REQUIRES(t->buf.lock) {
    t->buf.memory_used -= fb->size;
    WARN_ON(t->buf.memory_used < 0);
    if (fb->size >= FLIP_RECYCLE_BELOW) {
        kfree(fb);
    } else {
        fb->next = t->buf.free_list;
        t->buf.free_list = fb;
    }
}

// Releases the whole chain.
static void flip_release_chain(tty *t) REQUIRES(t->buf.lock) {
    while (flip_buffer *fb = t->buf.head) {
        t->buf.head = fb->next;
        flip_release(t, fb);
    }
    t->buf.tail = nullptr;
}

// The terminal is gone: nobody else reaches its chain.
extern "C" void flip_free_all(tty *t) NO_THREAD_SAFETY_ANALYSIS {
    flip_buffer *lists[] = { t->buf.head, t->buf.free_list };
    for (flip_buffer *fb : lists)
        while (fb) {
            flip_buffer *next = fb->next;
            kfree(fb);
            fb = next;
        }
    t->buf.head = t->buf.tail = t->buf.free_list = nullptr;
    t->buf.memory_used = 0;
}

static flip_buffer *flip_find_free(tty *t, size_t size) REQUIRES(t->buf.lock) {
    for (flip_buffer **p = &t->buf.free_list; *p; p = &(*p)->next) {
        flip_buffer *fb = *p;
        if ((size_t)fb->size >= size) {
            *p = fb->next;
            fb->next = nullptr;
            fb->used = fb->commit = fb->read = 0;
            fb->flag_bytes = nullptr;
            t->buf.memory_used += fb->size;
            return fb;
        }
    }
    size = (size + 255) & ~(size_t)255;
    if (t->buf.memory_used + size > FLIP_MEMORY_LIMIT)
        return nullptr;
    flip_buffer *fb = (flip_buffer *)kmalloc(sizeof(*fb) + 2 * size, GFP_ATOMIC);
    if (!fb)
        return nullptr;
    fb->next = nullptr;
    fb->used = fb->commit = fb->read = 0;
    fb->size = (int)size;
    fb->chars = (u8 *)fb->data;
    fb->flag_bytes = nullptr;
    t->buf.memory_used += (int)size;
    return fb;
}

// A new tail buffer for size bytes, or the room left in the old one.
static int flip_new_tail(tty *t, size_t size, size_t left) REQUIRES(t->buf.lock) {
    flip_buffer *fb = flip_find_free(t, size);
    if (!fb)
        return (int)left;
    if (t->buf.tail) {
        t->buf.tail->commit = t->buf.tail->used;
        t->buf.tail->next = fb;
    } else {
        t->buf.head = fb;
    }
    t->buf.tail = fb;
    return (int)size;
}

// A buffer's flag area is kept only once a flag is written into it: until
// then flag_bytes is null and every byte is normal.
static u8 *flip_flag_area(flip_buffer *fb) {
    if (!fb->flag_bytes) {
        fb->flag_bytes = fb->chars + fb->size;
        memset(fb->flag_bytes, TTY_NORMAL, (size_t)fb->used);
    }
    return fb->flag_bytes;
}

// Marks n bytes from the buffer's end as normal, or copies their flags.
static inline void flip_put_flags(flip_buffer *fb, const u8 *flags, size_t n) {
    if (flags)
        memcpy(flip_flag_area(fb) + fb->used, flags, n);
    else if (fb->flag_bytes)
        memset(fb->flag_bytes + fb->used, TTY_NORMAL, n);
}

// Room at the end of the chain.
static inline int flip_request_room_locked(tty *t, size_t size) REQUIRES(t->buf.lock) {
    flip_buffer *tail = t->buf.tail;
    size_t left = tail ? (size_t)(tail->size - tail->used) : 0;
    if (left >= size)
        return (int)size;
    return flip_new_tail(t, size, left);
}

extern "C" int tty_buffer_request_room(tty *t, size_t size) {
    irq_spin_guard g(&t->buf.lock);
    return flip_request_room_locked(t, size);
}
EXPORT_KSYM(tty_buffer_request_room);

// Copies in as much as fits, with the flags or normal ones.
static __noinline int flip_insert_chunks(tty *t, const u8 *chars, const u8 *flags, size_t size)
    REQUIRES(t->buf.lock) {
    int copied = 0;
    while (size) {
        size_t goal = size < FLIP_CHUNK ? size : FLIP_CHUNK;
        int space = flip_request_room_locked(t, goal);
        if (!space)
            break;
        flip_buffer *tb = t->buf.tail;
        memcpy(tb->chars + tb->used, chars, (size_t)space);
        flip_put_flags(tb, flags, (size_t)space);
        if (flags)
            flags += space;
        tb->used += space;
        copied += space;
        chars += space;
        size -= (size_t)space;
    }
    return copied;
}

// The same where the tail has room for all of it, as one chunk.
static inline int flip_insert_locked(tty *t, const u8 *chars, const u8 *flags, size_t size)
    REQUIRES(t->buf.lock) {
    flip_buffer *tb = t->buf.tail;
    if (unlikely(!tb || size > FLIP_CHUNK || (size_t)(tb->size - tb->used) < size))
        return flip_insert_chunks(t, chars, flags, size);
    memcpy(tb->chars + tb->used, chars, size);
    flip_put_flags(tb, flags, size);
    tb->used += (int)size;
    return (int)size;
}

static int flip_insert(tty *t, const u8 *chars, const u8 *flags, size_t size) {
    irq_spin_guard g(&t->buf.lock);
    return flip_insert_locked(t, chars, flags, size);
}

extern "C" int tty_insert_flip_string(tty *t, const u8 *chars, size_t size) {
    return flip_insert(t, chars, nullptr, size);
}
EXPORT_KSYM(tty_insert_flip_string);

extern "C" int tty_insert_flip_string_flags(tty *t, const u8 *chars, const u8 *flags,
                                            size_t size) {
    return flip_insert(t, chars, flags, size);
}
EXPORT_KSYM(tty_insert_flip_string_flags);

extern "C" int tty_prepare_flip_string(tty *t, u8 **chars, size_t size) {
    irq_spin_guard g(&t->buf.lock);
    int space = flip_request_room_locked(t, size);
    if (space) {
        flip_buffer *tb = t->buf.tail;
        *chars = tb->chars + tb->used;
        flip_put_flags(tb, nullptr, (size_t)space);
        tb->used += space;
    }
    return space;
}
EXPORT_KSYM(tty_prepare_flip_string);

extern "C" int tty_prepare_flip_string_flags(tty *t, u8 **chars, u8 **flags, size_t size) {
    irq_spin_guard g(&t->buf.lock);
    int space = flip_request_room_locked(t, size);
    if (space) {
        flip_buffer *tb = t->buf.tail;
        *chars = tb->chars + tb->used;
        *flags = flip_flag_area(tb) + tb->used;
        tb->used += space;
    }
    return space;
}
EXPORT_KSYM(tty_prepare_flip_string_flags);

// The feeder: at most the data present when it started, as far as the
// discipline has room; the rest is left for the next run.
static void flip_feed(tty *t) {
    ldisc_instance *ld = ldisc_ref(t);
    if (!ld)
        return;
    irq_spin_guard g(&t->buf.lock);
    if (test_bit(TTYF_LDISC_CHANGING, &t->flags)) {
        schedule_delayed_work(&t->buf.work, 1);
        g.unlock();
        ldisc_put(ld);
        return;
    }
    bool fed = false;
    if (!test_and_set_bit(TTYF_FLUSHING, &t->flags)) {
        flip_buffer *tail = t->buf.tail;
        bool seen_tail = false;
        while (flip_buffer *head = t->buf.head) {
            int count = head->commit - head->read;
            if (!count) {
                if (!head->next)
                    break;
                if (head == tail)
                    seen_tail = true;
                t->buf.head = head->next;
                flip_release(t, head);
                continue;
            }
            if (test_bit(TTYF_FLUSHPENDING, &t->flags))
                break;
            if (!t->ldisc_room || seen_tail) {
                schedule_delayed_work(&t->buf.work, 1);
                break;
            }
            if ((unsigned)count > t->ldisc_room)
                count = (int)t->ldisc_room;
            const u8 *cp = head->chars + head->read;
            // A buffer without flags is handed over as all normal.
            const u8 *fp = head->flag_bytes ? head->flag_bytes + head->read : nullptr;
            head->read += count;
            g.unlock();
            ld->ops->receive_buf(t, cp, fp, count);
            g.relock();
            fed = true;
        }
        clear_bit(TTYF_FLUSHING, &t->flags);
    }
    if (test_bit(TTYF_FLUSHPENDING, &t->flags)) {
        flip_release_chain(t);
        clear_bit(TTYF_FLUSHPENDING, &t->flags);
        fed = true;
    }
    // Readers are woken only when something changed: a poller that feeds
    // itself and finds nothing would otherwise wake itself and scan again
    // without end. A flush or settings change waiting for the feeder can
    // only have seen it while the lock was dropped for the discipline.
    // The queue test is the one the wake-up would make, without its call
    // for a reader that is feeding itself.
    barrier();
    if (fed && waitqueue_active(&t->read_waitq))
        wake_up_all(&t->read_waitq);
    g.unlock();
    ldisc_put(ld);
}

static void flip_feed_work(work_item *w) {
    tty *t = container_of(w, tty, buf.work.work);
    flip_feed(t);
}

extern "C" void flip_flush(tty *t) {
    irq_spin_guard g(&t->buf.lock);
    if (test_bit(TTYF_FLUSHING, &t->flags)) {
        set_bit(TTYF_FLUSHPENDING, &t->flags);
        g.unlock();
        wait_event(t->read_waitq, !test_bit(TTYF_FLUSHPENDING, &t->flags));
        return;
    }
    flip_release_chain(t);
    g.unlock();
}

// A feed still waiting for its timer runs here, in the caller's context,
// and the timer is left armed: its run finds the chain fed, and until then
// pushes find the item pending and arm nothing. A feed already queued or
// running is waited for.
extern "C" void flip_wait_fed(tty *t) {
    delayed_work *w = &t->buf.work;
    if (timer_pending(&w->timer))
        flip_feed(t);
    else
        flush_work(&w->work);
}

// Makes the newest buffer visible to the feeder.
static void flip_commit_locked(tty *t) REQUIRES(t->buf.lock) {
    if (t->buf.tail)
        t->buf.tail->commit = t->buf.tail->used;
}

static void flip_commit(tty *t) {
    irq_spin_guard g(&t->buf.lock);
    flip_commit_locked(t);
}

// Queues the feed a jiffy from now; an item already pending (its timer
// armed or queued, not yet running) feeds what was committed before.
static void flip_schedule(tty *t) {
    if (!work_pending(&t->buf.work.work))
        schedule_delayed_work(&t->buf.work, 1);
}

// What a push does after the commit.
static void flip_push_committed(tty *t) {
    if (t->low_latency)
        flip_feed(t);
    else
        flip_schedule(t);
}

extern "C" void tty_schedule_flip(tty *t) {
    flip_commit(t);
    flip_schedule(t);
}
EXPORT_KSYM(tty_schedule_flip);

extern "C" void tty_flip_buffer_push(tty *t) {
    flip_commit(t);
    flip_push_committed(t);
}
EXPORT_KSYM(tty_flip_buffer_push);

extern "C" int flip_insert_push(tty *t, const u8 *chars, size_t size) {
    int copied;
    {
        irq_spin_guard g(&t->buf.lock);
        copied = flip_insert_locked(t, chars, nullptr, size);
        if (copied)
            flip_commit_locked(t);
    }
    if (copied)
        flip_push_committed(t);
    return copied;
}
