// Fragment queues shared by the reassembling protocols: lookup and
// creation in a seeded 64-bucket hash, killing, destruction, eviction of
// the oldest queues under memory pressure and the periodic reseeding.
#include <net/inet_frag.h>
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>

// Keeps each fragment queue in a hash bucket and on its namespace's LRU list, with f->lock
// guarding both links. inet_frag_find returns a referenced queue, creating one on a miss.
// inet_frag_kill stops the timer and unlinks the queue; whoever drops the last reference then
// calls inet_frag_destroy, which gives back the memory charge. inet_frag_evictor runs that
// sequence from the front of the LRU list, while a periodic timer changes the seed and moves
// queues to their new buckets.
extern "C" void inet_frag_rekey(unsigned long data) {
    inet_frag_descriptor *f = (inet_frag_descriptor *)data;
    unsigned long now = jiffies;
    write_lock(&f->lock);
    get_random_bytes(&f->seed, sizeof(f->seed));
    for (hlist_head &head : f->hash) {
        hlist_node *n = head.first;
        while (n) {
            // The successor is saved first because relinking overwrites n->next. A queue moved to
            // a later bucket is met again there, but by then it hashes to that bucket and stays.
            hlist_node *next = n->next;
            inet_frag_record *q = container_of(n, inet_frag_record, hash_link);
            unsigned hval = f->hashfn(q);
            if (&f->hash[hval] != &head) {
                __hlist_del(&q->hash_link);
                hlist_add_head(&q->hash_link, &f->hash[hval]);
            }
            n = next;
        }
    }
    write_unlock(&f->lock);
    mod_timer(&f->secret_timer, now + (unsigned long)f->secret_interval);
}
EXPORT_KSYM(inet_frag_rekey);

extern "C" void inet_frags_init(inet_frag_descriptor *f) {
    for (hlist_head &head : f->hash)
        head.first = nullptr;
    rwlock_init(&f->lock);
    f->seed = (u32)((totalram_pages ^ (totalram_pages >> 7)) ^ (jiffies ^ (jiffies >> 6)));
    setup_timer(&f->secret_timer, inet_frag_rekey, (unsigned long)f);
    f->secret_timer.expires = jiffies + (unsigned long)f->secret_interval;
    add_timer(&f->secret_timer);
}
EXPORT_KSYM(inet_frags_init);

extern "C" void inet_frags_fini(inet_frag_descriptor *f) { del_timer(&f->secret_timer); }
EXPORT_KSYM(inet_frags_fini);

extern "C" void inet_frags_init_net(inet_frag_ns *nf) {
    nf->queue_count = 0;
    atomic_set(&nf->mem, 0);
    INIT_LIST_HEAD(&nf->lru_list);
}
EXPORT_KSYM(inet_frags_init_net);

extern "C" void inet_frags_exit_net(inet_frag_ns *nf, inet_frag_descriptor *f) {
    // With the low mark at zero, the evictor counts all charged memory as excess. Softirqs are
    // kept off because the rekey timer takes f->lock there too.
    nf->low_thresh = 0;
    local_bh_disable();
    inet_frag_evictor(nf, f);
    local_bh_enable();
}
EXPORT_KSYM(inet_frags_exit_net);

static void inet_frag_unlink(inet_frag_record *q, inet_frag_descriptor *f) {
    write_lock(&f->lock);
    __hlist_del(&q->hash_link);
    list_del(&q->lru_link);
    q->ns->queue_count--;
    write_unlock(&f->lock);
}

// The timer's reference is dropped only if the timer was still pending; a handler already running
// keeps it. The lists' reference goes once, guarded by INET_FRAG_COMPLETE. Neither decrement tests
// for zero, so the caller must hold a reference of its own.
extern "C" void inet_frag_kill(inet_frag_record *q, inet_frag_descriptor *f) {
    if (del_timer(&q->timer))
        atomic_dec(&q->refcnt);
    if (!(q->flags & INET_FRAG_COMPLETE)) {
        inet_frag_unlink(q, f);
        atomic_dec(&q->refcnt);
        q->flags |= INET_FRAG_COMPLETE;
    }
}
EXPORT_KSYM(inet_frag_kill);

static void frag_uncharge(inet_frag_ns *nf, int *work, int size) {
    if (work)
        *work -= size;
    atomic_sub(size, &nf->mem);
}

extern "C" void inet_frag_destroy(inet_frag_record *q, inet_frag_descriptor *f, int *work) {
    WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
    WARN_ON(timer_pending(&q->timer));
    inet_frag_ns *nf = q->ns;
    skbuff *fp = q->fragments;
    while (fp) {
        skbuff *next = fp->queue_next;
        fp->queue_next = nullptr;
        frag_uncharge(nf, work, (int)fp->mem_charge);
        if (f->skb_free)
            f->skb_free(fp);
        kfree_skb(fp);
        fp = next;
    }
    frag_uncharge(nf, work, f->qsize);
    if (f->destructor)
        f->destructor(q);
    kfree(q);
}
EXPORT_KSYM(inet_frag_destroy);

extern "C" int inet_frag_evictor(inet_frag_ns *nf, inet_frag_descriptor *f) {
    // With 300 units charged and a low mark of 200, work starts at 100 and shrinks only by what
    // this call destroys itself.
    int work = atomic_read(&nf->mem) - nf->low_thresh;
    int evicted = 0;
    while (work > 0) {
        inet_frag_record *q;
        {
            read_guard g(&f->lock);
            if (list_empty(&nf->lru_list))
                break;
            q = list_first_entry(&nf->lru_list, inet_frag_record, lru_link);
            // The reference is taken under f->lock because unlinking needs that lock for writing,
            // so the queue cannot lose its list reference first.
            atomic_inc(&q->refcnt);
        }

        spin_lock(&q->lock);
        if (!(q->flags & INET_FRAG_COMPLETE))
            inet_frag_kill(q, f);
        spin_unlock(&q->lock);
        if (atomic_dec_and_test(&q->refcnt))
            inet_frag_destroy(q, f, &work);
        evicted++;
    }
    return evicted;
}
EXPORT_KSYM(inet_frag_evictor);

// Enter with f->lock held for reading and hash computed under it; the lock is released on every
// path.
extern "C" inet_frag_record *inet_frag_find(inet_frag_ns *nf, inet_frag_descriptor *f, void *key,
                                            unsigned hash) NO_THREAD_SAFETY_ANALYSIS {
    inet_frag_record *q;
    hlist_for_each_entry(q, &f->hash[hash], hash_link) {
        if (q->ns == nf && f->match(q, key)) {
            atomic_inc(&q->refcnt);
            read_unlock(&f->lock);
            return q;
        }
    }
    read_unlock(&f->lock);

    q = (inet_frag_record *)kzalloc((size_t)f->qsize, GFP_ATOMIC);
    if (!q)
        return nullptr;
    f->constructor(q, key);
    atomic_add(f->qsize, &nf->mem);
    setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
    spin_lock_init(&q->lock);
    atomic_set(&q->refcnt, 1);
    q->ns = nf;

    write_lock(&f->lock);
    // The seed may have changed since the caller hashed.
    hash = f->hashfn(q);
    // mod_timer returns zero for an idle timer, so arming it adds the timer's reference. A new
    // queue leaves with three: caller, timer and lists.
    if (!mod_timer(&q->timer, jiffies + (unsigned long)nf->timeout))
        atomic_inc(&q->refcnt);
    atomic_inc(&q->refcnt);
    hlist_add_head(&q->hash_link, &f->hash[hash]);
    list_add_tail(&q->lru_link, &nf->lru_list);
    nf->queue_count++;
    write_unlock(&f->lock);
    return q;
}
EXPORT_KSYM(inet_frag_find);
