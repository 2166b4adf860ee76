// The collector of Unix sockets that are only reachable through
// descriptors in flight in the queues of one another.
#include <net/af_unix.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>
#include "af_unix_internal.h"

// Counts the Unix socket descriptors queued in messages and frees messages that keep sockets alive
// only through one another. Sending and receiving adjust a socket's inflight count and its place
// on gc_inflight_list. A collection picks sockets whose file references are all in flight,
// subtracts the references candidates hold on each other, restores those still reachable, and
// purges the messages left over. unix_gc_lock guards the lists and counters.
static LIST_HEAD(gc_inflight_list);
static LIST_HEAD(gc_candidates);
static DEFINE_SPINLOCK(unix_gc_lock);
static DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);
unsigned unix_tot_inflight;
bool unix_gc_in_progress;
unsigned unix_gc_throttle_word;

extern "C" sock *unix_file_to_sock(file *f) {
    inode *ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
    if (!ino || !S_ISSOCK(ino->i_mode) || !is_sock_file(f))
        return nullptr;
    socket *s = socket_of_inode(ino);
    if (s && s->sk && s->ops && s->ops->family == AF_UNIX)
        return s->sk;
    return nullptr;
}

extern "C" void unix_fd_in_flight(file *f) {
    sock *s = unix_file_to_sock(f);
    if (!s)
        return;
    unix_sock *u = unix_sk(s);
    spin_guard g(&unix_gc_lock);
    // A socket sent twice has inflight 2 but one list entry, so just the step from 0 to 1 links
    // it.
    if (atomic_inc_return(&u->inflight) == 1) {
        BUG_ON(!list_empty(&u->gc_link));
        list_add_tail(&u->gc_link, &gc_inflight_list);
    } else {
        BUG_ON(list_empty(&u->gc_link));
    }
    unix_tot_inflight++;
    unix_gc_throttle_word++;
}

extern "C" void unix_fd_landed(file *f) {
    sock *s = unix_file_to_sock(f);
    if (!s)
        return;
    unix_sock *u = unix_sk(s);
    spin_guard g(&unix_gc_lock);
    BUG_ON(list_empty(&u->gc_link));
    if (atomic_dec_and_test(&u->inflight))
        list_del_init(&u->gc_link);
    unix_tot_inflight--;
    unix_gc_throttle_word--;
}

// The skb must carry a descriptor list. Ownership passes to scm, and clearing the skb's pointer
// keeps the same descriptors from being landed twice.
extern "C" void unix_fds_take(scm_record *scm, skbuff *skb) {
    unix_skb_parms *cb = unixcb(skb);
    scm->fp = cb->fp;
    cb->fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_fd_landed(scm->fp->fp[i]);
}

typedef void (*gc_step)(unix_sock *u);

static void unix_gc_dec(unix_sock *u) { atomic_dec(&u->inflight); }
static void unix_gc_inc(unix_sock *u) { atomic_inc(&u->inflight); }
// A restored count may make an already visited candidate reachable, so it goes to the tail, ahead
// of the cursor, to be looked at again.
static void unix_gc_inc_requeue(unix_sock *u) {
    atomic_inc(&u->inflight);
    if (u->gc_maybe_cycle)
        list_move_tail(&u->gc_link, &gc_candidates);
}

// Takes the queue lock inside unix_gc_lock. The step runs once per descriptor, so a message
// holding the same socket twice changes its count by two.
static void unix_gc_scan_queue(sock *x, gc_step step, skb_queue *hitlist) {
    spin_guard g(&x->rx_queue.lock);
    skbuff *next;
    for (skbuff *skb = x->rx_queue.queue_next; skb != (skbuff *)&x->rx_queue; skb = next) {
        next = skb->queue_next;
        scm_file_list *fp = unixcb(skb)->fp;
        if (!fp)
            continue;
        bool hit = false;
        for (int i = 0; i < fp->count; i++) {
            sock *s = unix_file_to_sock(fp->fp[i]);
            if (s && unix_sk(s)->gc_candidate) {
                hit = true;
                step(unix_sk(s));
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->rx_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
}

static void unix_gc_scan_children(sock *x, gc_step step, skb_queue *hitlist) {
    if (x->sk_state != TCP_LISTEN) {
        unix_gc_scan_queue(x, step, hitlist);
        return;
    }
    // Sockets awaiting accept are not in flight themselves, so their idle gc_link can chain them
    // here. Their own queues are scanned after the listener's queue lock is dropped.
    LIST_HEAD(embryos);
    {
        spin_guard g(&x->rx_queue.lock);
        for (skbuff *skb = x->rx_queue.queue_next; skb != (skbuff *)&x->rx_queue;
             skb = skb->queue_next) {
            unix_sock *u = unix_sk(skb->owner_sock);
            BUG_ON(!list_empty(&u->gc_link));
            list_add_tail(&u->gc_link, &embryos);
        }
    }
    while (!list_empty(&embryos)) {
        unix_sock *u = list_first_entry(&embryos, unix_sock, gc_link);
        unix_gc_scan_queue(&u->sk, step, hitlist);
        list_del_init(&u->gc_link);
    }
}

static long unix_file_refs(sock *s) {
    socket *so = s->file_socket;
    return so && so->file ? atomic_read(&so->file->f_count) : 0;
}

extern "C" void unix_gc_run(void) {
    spin_guard g(&unix_gc_lock);
    if (unix_gc_in_progress)
        return;
    unix_gc_in_progress = true;
    unix_gc_throttle_word |= UNIX_GC_RUNNING;
    unix_sock *u, *next;
    list_for_each_entry_safe(u, next, &gc_inflight_list, gc_link) {
        long total = unix_file_refs(&u->sk);
        long inflight = atomic_read(&u->inflight);
        BUG_ON(inflight < 1 || inflight > total);
        // With 2 file references and 1 in flight, someone still holds the socket and it is no
        // candidate.
        if (total == inflight) {
            list_move_tail(&u->gc_link, &gc_candidates);
            u->gc_candidate = 1;
            u->gc_maybe_cycle = 1;
        }
    }
    // Runs after all candidates are flagged, since the scan skips unflagged sockets. Two closed
    // sockets queued in each other go from 1 to 0, while one queued in a live socket stays at 1.
    list_for_each_entry(u, &gc_candidates, gc_link)
        unix_gc_scan_children(&u->sk, unix_gc_dec, nullptr);

    // Sockets still referenced from outside restore what they hold; the
    // cursor keeps its place while those are requeued behind it.
    LIST_HEAD(not_cycle);
    list_head cursor;
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, unix_sock, gc_link);
        list_move(&cursor, &u->gc_link);
        if (atomic_read(&u->inflight) > 0) {
            list_move_tail(&u->gc_link, &not_cycle);
            // Cleared before the scan, so a socket holding its own descriptor is not requeued off
            // not_cycle.
            u->gc_maybe_cycle = 0;
            unix_gc_scan_children(&u->sk, unix_gc_inc_requeue, nullptr);
        }
    }
    // The cursor is a bare list node with no unix_sock around it, so it must go before the list is
    // walked by entry again.
    list_del(&cursor);
    while (!list_empty(&not_cycle)) {
        u = list_first_entry(&not_cycle, unix_sock, gc_link);
        // The flag had to last through the restoring scans, which skip non-candidates. Clearing it
        // now keeps messages to reachable sockets off the hitlist.
        u->gc_candidate = 0;
        list_move_tail(&u->gc_link, &gc_inflight_list);
    }

    skb_queue hitlist;
    skb_queue_head_init(&hitlist);
    // Counts return to their true values, because landing the purged descriptors will decrement
    // them again.
    list_for_each_entry(u, &gc_candidates, gc_link)
        unix_gc_scan_children(&u->sk, unix_gc_inc, &hitlist);
    // unix_fd_landed takes this lock, so the purge must run without it. unix_gc_in_progress stays
    // set and turns away a second collection meanwhile.
    g.unlock();

    __skb_queue_purge(&hitlist);

    g.relock();
    BUG_ON(!list_empty(&gc_candidates));
    unix_gc_in_progress = false;
    unix_gc_throttle_word &= ~UNIX_GC_RUNNING;
    wake_up_all(&unix_gc_wait);
}

EXPORT_KSYM(unix_gc_run);

extern "C" void unix_gc_throttle_wait(void) {
    // This test is made without the lock; unix_gc_run checks again under it, and the wait below
    // covers a run started by another task.
    if (unix_tot_inflight > UNIX_GC_THRESHOLD && !unix_gc_in_progress)
        unix_gc_run();
    wait_event(unix_gc_wait, !unix_gc_in_progress);
}
