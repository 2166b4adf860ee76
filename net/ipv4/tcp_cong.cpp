// TCP congestion control: the registry of algorithms (the default first,
// the set unprivileged sockets may choose), binding sockets to them, the
// shared growth rules and the built-in Reno; the text handlers of the
// congestion settings.
#include <net/tcp.h>
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>

#include "tcp_internal.h"
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

// Keeps a list of congestion-control algorithms whose first entry is the default, and moves
// sockets between them. Writers change the list under tcp_cong_registry_lock while readers walk it
// under RCU, so an entry may go away only after synchronize_rcu. A socket starts on
// tcp_init_congestion_ops; tcp_cong_socket_init binds it to the first entry whose module can be
// pinned, and tcp_cong_socket_select swaps in a named one. The growth functions work on snd_cwnd,
// snd_cwnd_cnt and bytes_acked, and the text handlers turn a written string into a registry call.
int sysctl_tcp_abc;
EXPORT_KSYM(sysctl_tcp_abc);
// Above zero it slows slow start past that window: with 100 here and a window of 200, an ACK adds
// 50 to the count, so one more segment takes four ACKs.
int sysctl_tcp_max_ssthresh;
EXPORT_KSYM(sysctl_tcp_max_ssthresh);

static DEFINE_SPINLOCK(tcp_cong_registry_lock);
static LIST_HEAD(tcp_cong_registry);

// Caller holds the lock or reads under RCU.
extern "C" tcp_cong_ops *tcp_cong_lookup(const char *name) {
    tcp_cong_ops *e;
    list_for_each_entry_rcu(e, &tcp_cong_registry, list) {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}
EXPORT_KSYM(tcp_cong_lookup);

extern "C" int tcp_register_congestion_control(tcp_cong_ops *ops) {
    // tcp_process_ack calls cong_avoid without a null test, so an incomplete algorithm is refused
    // here. init, release and pkts_acked are tested before use and may be null.
    if (!ops->ssthresh || !ops->cong_avoid) {
        printk(KERN_ERR "TCP %s does not implement required ops\n", ops->name);
        return -EINVAL;
    }
    spin_guard g(&tcp_cong_registry_lock);
    // The duplicate test and the insertion share one hold of the lock, so two modules registering
    // the same name at once cannot both get in.
    if (tcp_cong_lookup(ops->name)) {
        printk(KERN_NOTICE "TCP %s already registered\n", ops->name);
        return -EEXIST;
    }
    list_add_tail_rcu(&ops->list, &tcp_cong_registry);
    printk(KERN_INFO "TCP %s registered\n", ops->name);
    return 0;
}
EXPORT_KSYM(tcp_register_congestion_control);

extern "C" void tcp_unregister_congestion_control(tcp_cong_ops *ops) {
    {
        spin_guard g(&tcp_cong_registry_lock);
        list_del_rcu(&ops->list);
    }
    // Waits out readers that may still hold the entry, so the caller can then unload it. It
    // blocks, which is why the guard's scope closes first.
    synchronize_rcu();
}
EXPORT_KSYM(tcp_unregister_congestion_control);

// Looks the name up, asking for its module once when the caller may.
static tcp_cong_ops *tcp_cong_find_loading(const char *name) REQUIRES(tcp_cong_registry_lock) {
    tcp_cong_ops *ca = tcp_cong_lookup(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        // request_module sleeps, so the spinlock is dropped round it. The registry may change
        // meanwhile: the name is looked up afresh, and a caller must keep no entry found before
        // this call.
        spin_unlock(&tcp_cong_registry_lock);
        request_module("tcp_%s", name);
        spin_lock(&tcp_cong_registry_lock);
        ca = tcp_cong_lookup(name);
    }
    return ca;
}

extern "C" int tcp_cong_default_set(const char *name) {
    spin_guard g(&tcp_cong_registry_lock);
    tcp_cong_ops *ca = tcp_cong_find_loading(name);
    if (!ca)
        return -ENOENT;
    // Sockets of unprivileged users get the default too, so it joins the allowed set, and a later
    // default does not take it out again.
    ca->flags |= TCP_CONG_NON_RESTRICTED;
    list_move(&ca->list, &tcp_cong_registry);
    return 0;
}
EXPORT_KSYM(tcp_cong_default_set);

extern "C" void tcp_cong_default_get(char *name) {
    rcu_read_lock();
    BUG_ON(list_empty(&tcp_cong_registry));
    tcp_cong_ops *ca = list_entry(tcp_cong_registry.next, tcp_cong_ops, list);
    // strncpy leaves no terminator after a name that fills TCP_CA_NAME_MAX;
    // proc_tcp_congestion_control writes one itself.
    strncpy(name, ca->name, TCP_CA_NAME_MAX);
    rcu_read_unlock();
}
EXPORT_KSYM(tcp_cong_default_get);

// Names in registry order, all or only the allowed ones.
static void tcp_cong_list(char *buf, size_t size, bool allowed_only) {
    size_t offs = 0;
    *buf = 0;
    rcu_read_lock();
    tcp_cong_ops *ca;
    list_for_each_entry_rcu(ca, &tcp_cong_registry, list) {
        if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
            continue;
        offs += (size_t)snprintf(buf + offs, size - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
        // snprintf returns the length it wanted, so offs can pass size; stopping here keeps size -
        // offs from wrapping. Names cubic and reno bring offs to 5, then 10 with the space.
        if (offs >= size)
            break;
    }
    rcu_read_unlock();
}

extern "C" void tcp_cong_available_list(char *buf, size_t size) { tcp_cong_list(buf, size, false); }
EXPORT_KSYM(tcp_cong_available_list);

extern "C" void tcp_cong_allowed_list(char *buf, size_t size) { tcp_cong_list(buf, size, true); }
EXPORT_KSYM(tcp_cong_allowed_list);

extern "C" int tcp_cong_allowed_set(char *val) {
    char *saved = kstrdup(val, GFP_USER);
    if (!saved)
        return -ENOMEM;
    int ret = 0;
    {
        spin_guard g(&tcp_cong_registry_lock);
        char *clone = saved, *name;
        // This pass only checks, so an unknown name leaves the old set standing. An empty token
        // ends the walk here and below.
        while ((name = strsep(&clone, " ")) && *name) {
            if (!tcp_cong_lookup(name)) {
                ret = -ENOENT;
                break;
            }
        }
        if (!ret) {
            tcp_cong_ops *ca;
            list_for_each_entry_rcu(ca, &tcp_cong_registry, list)
                ca->flags &= ~TCP_CONG_NON_RESTRICTED;
            // strsep cut the copy into words, and val has the same length, so it fits again. The
            // lock is still held since the check, so the lookups below cannot return null.
            strcpy(saved, val);
            clone = saved;
            while ((name = strsep(&clone, " ")) && *name)
                tcp_cong_lookup(name)->flags |= TCP_CONG_NON_RESTRICTED;
        }
    }
    kfree(saved);
    return ret;
}
EXPORT_KSYM(tcp_cong_allowed_set);

extern "C" void tcp_cong_socket_init(sock *sk) {
    inet_csk *icsk = tcp_csk(sk);
    // A socket that already chose an algorithm keeps it. If no module can be pinned, the socket
    // stays on tcp_init_congestion_ops.
    if (icsk->ca_ops == &tcp_init_congestion_ops) {
        rcu_read_lock();
        tcp_cong_ops *ca;
        list_for_each_entry_rcu(ca, &tcp_cong_registry, list) {
            if (try_module_get(ca->owner)) {
                icsk->ca_ops = ca;
                break;
            }
        }
        rcu_read_unlock();
    }
    if (icsk->ca_ops->init)
        icsk->ca_ops->init(sk);
}
EXPORT_KSYM(tcp_cong_socket_init);

extern "C" void tcp_cong_socket_release(sock *sk) {
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->ca_ops->release)
        icsk->ca_ops->release(sk);
    // Last, because release is code of the module this reference pins. ca_ops still points at the
    // old algorithm afterwards.
    module_put(icsk->ca_ops->owner);
}
EXPORT_KSYM(tcp_cong_socket_release);

extern "C" int tcp_cong_socket_select(sock *sk, const char *name) {
    inet_csk *icsk = tcp_csk(sk);
    spin_guard g(&tcp_cong_registry_lock);
    tcp_cong_ops *ca = tcp_cong_find_loading(name);
    if (ca == icsk->ca_ops)
        return 0;
    if (!ca)
        return -ENOENT;
    if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    // Pinned before the old algorithm is released, so a failure leaves the socket as it was.
    if (!try_module_get(ca->owner))
        return -EBUSY;
    tcp_cong_socket_release(sk);
    icsk->ca_ops = ca;
    if (sk->sk_state != TCP_CLOSE && ca->init)
        ca->init(sk);
    return 0;
}
EXPORT_KSYM(tcp_cong_socket_select);

// In flight at least the window, or so close to it that the room left
// would be deferred (TSO) or is within the burst the path reorders.
extern "C" int tcp_is_cwnd_limited(const sock *sk, u32 in_flight) { return tcp_cwnd_limited(sk, in_flight); }
EXPORT_KSYM(tcp_is_cwnd_limited);

extern "C" void tcp_slow_start(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    // With byte counting on, less than a segment adds nothing yet, but bytes_acked is kept, so
    // small ACKs build up.
    if (sysctl_tcp_abc && tp->bytes_acked < tp->mss_cache)
        return;
    u32 cnt;
    if (sysctl_tcp_max_ssthresh > 0 && tp->snd_cwnd > (u32)sysctl_tcp_max_ssthresh)
        cnt = (u32)sysctl_tcp_max_ssthresh >> 1;
    else
        cnt = tp->snd_cwnd;
    if (sysctl_tcp_abc > 1 && tp->bytes_acked >= 2 * tp->mss_cache)
        cnt <<= 1;
    tp->bytes_acked = 0;
    // At 10 segments with no carry, 10 is added and the window becomes 11. A doubled count of 20
    // gives 11 and carries 10; the next ACK's 22 makes 32, enough for 12 and then 13.
    tp->snd_cwnd_cnt += cnt;
    while (tp->snd_cwnd_cnt >= tp->snd_cwnd) {
        tp->snd_cwnd_cnt -= tp->snd_cwnd;
        if (tp->snd_cwnd < tp->snd_cwnd_clamp)
            tp->snd_cwnd++;
    }
}
EXPORT_KSYM(tcp_slow_start);

extern "C" void tcp_cong_avoid_ai(sock *sk, u32 w) { tcp_cong_avoid_ai_step(tcp_sk(sk), w); }
EXPORT_KSYM(tcp_cong_avoid_ai);

extern "C" void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 in_flight) {
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk, in_flight))
        return;
    if (tp->snd_cwnd <= tp->snd_ssthresh) {
        tcp_slow_start(sk);
    } else if (sysctl_tcp_abc) {
        // At 10 segments of 1460 bytes, 14600 acknowledged bytes buy one segment and the rest
        // carries over. The subtraction uses the old window, so the increment must follow it.
        if (tp->bytes_acked >= tp->snd_cwnd * tp->mss_cache) {
            tp->bytes_acked -= tp->snd_cwnd * tp->mss_cache;
            if (tp->snd_cwnd < tp->snd_cwnd_clamp)
                tp->snd_cwnd++;
        }
    } else {
        tcp_cong_avoid_ai(sk, tp->snd_cwnd);
    }
}
EXPORT_KSYM(tcp_reno_cong_avoid);

extern "C" u32 tcp_reno_ssthresh(sock *sk) {
    // A window of 20 gives 10; one of 3 gives 1, raised to the floor of 2.
    u32 half = tcp_sk(sk)->snd_cwnd >> 1;
    return half > 2 ? half : 2;
}
EXPORT_KSYM(tcp_reno_ssthresh);

extern "C" u32 tcp_reno_min_cwnd(const sock *sk) { return tcp_sk(sk)->snd_ssthresh / 2; }
EXPORT_KSYM(tcp_reno_min_cwnd);

tcp_cong_ops tcp_reno_ops = {
    .flags = TCP_CONG_NON_RESTRICTED,
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "reno",
    .owner = nullptr,
};
EXPORT_KSYM(tcp_reno_ops);

// What a new socket uses until it is bound to the default.
tcp_cong_ops tcp_init_congestion_ops = {
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "",
    .owner = nullptr,
};
EXPORT_KSYM(tcp_init_congestion_ops);

// The text settings: each works on a private buffer and applies a write.
static int tcp_cong_text(sysctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos,
                         char *val, size_t size) {
    // proc_dostring works on val through this temporary table, so a write has no effect until the
    // caller applies val.
    sysctl_table tbl = { .data = val, .max_length = (int)size };
    (void)ctl;
    return proc_dostring(&tbl, write, buffer, lenp, ppos);
}

extern "C" int proc_tcp_congestion_control(sysctl_table *ctl, int write, void *buffer, size_t *lenp,
                                           loff_t *ppos) {
    char val[TCP_CA_NAME_MAX];
    tcp_cong_default_get(val);
    val[TCP_CA_NAME_MAX - 1] = 0;
    int ret = tcp_cong_text(ctl, write, buffer, lenp, ppos, val, sizeof(val));
    if (write && ret == 0)
        ret = tcp_cong_default_set(val);
    return ret;
}
EXPORT_KSYM(proc_tcp_congestion_control);

extern "C" int proc_tcp_available_congestion_control(sysctl_table *ctl, int write, void *buffer,
                                                     size_t *lenp, loff_t *ppos) {
    char *val = (char *)kmalloc(TCP_CA_BUF_MAX, GFP_USER);
    if (!val)
        return -ENOMEM;
    tcp_cong_available_list(val, TCP_CA_BUF_MAX);
    int ret = tcp_cong_text(ctl, write, buffer, lenp, ppos, val, TCP_CA_BUF_MAX);
    kfree(val);
    return ret;
}
EXPORT_KSYM(proc_tcp_available_congestion_control);

extern "C" int proc_tcp_allowed_congestion_control(sysctl_table *ctl, int write, void *buffer,
                                                   size_t *lenp, loff_t *ppos) {
    char *val = (char *)kmalloc(TCP_CA_BUF_MAX, GFP_USER);
    if (!val)
        return -ENOMEM;
    tcp_cong_allowed_list(val, TCP_CA_BUF_MAX);
    int ret = tcp_cong_text(ctl, write, buffer, lenp, ppos, val, TCP_CA_BUF_MAX);
    if (write && ret == 0)
        ret = tcp_cong_allowed_set(val);
    kfree(val);
    return ret;
}
EXPORT_KSYM(proc_tcp_allowed_congestion_control);
