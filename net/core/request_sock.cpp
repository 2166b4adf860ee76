// SYN tables of listening sockets: sized from the backlog, published and
// torn down under the queue's lock.
#include <net/request_sock.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

// Gives a listening socket its hash table of pending connection requests and takes it away again.
// reqsk_queue_syn_table_alloc sizes and zeroes the table, then publishes it in listen_opt. Both
// ways of removing it begin with syn_table_detach, which unpublishes it under syn_wait_lock, so
// that the caller can work on it without the lock. reqsk_queue_teardown frees the queued requests
// too, while reqsk_queue_syn_table_free releases the table alone.
int sysctl_max_syn_backlog = 256;
EXPORT_KSYM(sysctl_max_syn_backlog);

static size_t syn_table_bytes(u32 entries) { return sizeof(listen_sock) + entries * sizeof(request_sock *); }

// Repeats the size test of the allocation to pick the matching free, so nr_table_entries must keep
// the value set there.
static void syn_table_release(listen_sock *lopt) {
    if (syn_table_bytes(lopt->nr_table_entries) <= PAGE_SIZE)
        kfree(lopt);
    else
        vfree(lopt);
}

extern "C" int reqsk_queue_syn_table_alloc(request_sock_queue *queue, unsigned backlog) {
    u32 n = min(backlog, (unsigned)max(sysctl_max_syn_backlog, 0));
    n = max(n, 8u);
    // Ends at the first power of two above n, not equal to it: 8 gives 16 entries, 100 gives 128.
    u32 size = 1;
    while (size <= n)
        size <<= 1;
    size_t bytes = syn_table_bytes(size);
    listen_sock *lopt;
    if (bytes <= PAGE_SIZE) {
        lopt = (listen_sock *)kzalloc(bytes, GFP_KERNEL);
    } else {
        lopt = (listen_sock *)vmalloc(bytes);
        if (lopt)
            memset(lopt, 0, bytes);
    }
    if (!lopt)
        return -ENOMEM;
    for (lopt->size_log = 3; (1u << lopt->size_log) < size; lopt->size_log++)
        ;
    get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
    rwlock_init(&queue->syn_wait_lock);
    queue->accept_head = queue->accept_tail = nullptr;
    lopt->nr_table_entries = size;
    write_lock_bh(&queue->syn_wait_lock);
    queue->listen_opt = lopt;
    write_unlock_bh(&queue->syn_wait_lock);
    return 0;
}
EXPORT_KSYM(reqsk_queue_syn_table_alloc);

static listen_sock *syn_table_detach(request_sock_queue *queue) {
    write_lock_bh(&queue->syn_wait_lock);
    listen_sock *lopt = queue->listen_opt;
    queue->listen_opt = nullptr;
    write_unlock_bh(&queue->syn_wait_lock);
    return lopt;
}

extern "C" void reqsk_queue_teardown(request_sock_queue *queue) {
    listen_sock *lopt = syn_table_detach(queue);
    if (!lopt)
        return;
    for (u32 i = 0; lopt->qlen && i < lopt->nr_table_entries; i++) {
        while (request_sock *req = lopt->syn_table[i]) {
            lopt->syn_table[i] = req->dl_next;
            lopt->qlen--;
            // Read before the request is freed, as the slab is named by ops. The request was
            // unlinked first, so the destructor sees one that is in no chain.
            const request_sock_handlers *ops = req->rsk_ops;
            if (ops->destructor)
                ops->destructor(req);
            kmem_cache_free(ops->slab, req);
        }
    }
    WARN_ON(lopt->qlen != 0);
    syn_table_release(lopt);
}
EXPORT_KSYM(reqsk_queue_teardown);

extern "C" void reqsk_queue_syn_table_free(request_sock_queue *queue) {
    if (listen_sock *lopt = syn_table_detach(queue))
        syn_table_release(lopt);
}
EXPORT_KSYM(reqsk_queue_syn_table_free);
