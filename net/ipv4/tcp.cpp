// TCP's socket-wide state: the memory accounting shared by every TCP
// socket and its limits, send-segment allocation, memory pressure and the
// start-up that sizes the socket tables.
#include <net/request_sock.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/cmdline.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/slab.h>

int sysctl_tcp_mem[3];
EXPORT_KSYM(sysctl_tcp_mem);
int sysctl_tcp_wmem[3] = { 4096, 16384, 131072 };
EXPORT_KSYM(sysctl_tcp_wmem);
int sysctl_tcp_rmem[3] = { 4096, 87380, 174760 };
EXPORT_KSYM(sysctl_tcp_rmem);

inet_hash_tables tcp_hashinfo;
EXPORT_KSYM(tcp_hashinfo);
int sysctl_tcp_max_orphans;
EXPORT_KSYM(sysctl_tcp_max_orphans);
atomic_t tcp_orphan_count;
EXPORT_KSYM(tcp_orphan_count);

atomic_t tcp_memory_allocated;
EXPORT_KSYM(tcp_memory_allocated);
s64 tcp_sockets_allocated;
EXPORT_KSYM(tcp_sockets_allocated);
int tcp_memory_pressure;
EXPORT_KSYM(tcp_memory_pressure);

extern "C" void tcp_enter_memory_pressure(sock *sk) {
    if (!tcp_memory_pressure) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMEMORYPRESSURES);
        tcp_memory_pressure = 1;
    }
}
EXPORT_KSYM(tcp_enter_memory_pressure);

static bool tcp_wmem_schedule(sock *sk, int size) {
    if (!sk_has_account(sk))
        return true;
    return size <= sk->fwd_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

extern "C" skbuff *tcp_segment_alloc(sock *sk, int size, gfp_t gfp) {
    // The size is the data the segment will hold; the head room comes on top.
    size = ALIGN(size, 4);
    skbuff *skb = alloc_skb_fclone((unsigned)size + sk->protocol_ops->max_hdr_len, gfp);
    if (skb) {
        if (tcp_wmem_schedule(sk, (int)skb->mem_charge)) {
            skb_reserve(skb, (int)(skb_tailroom(skb) - (unsigned)size));
            return skb;
        }
        __kfree_skb(skb);
    } else {
        sk->protocol_ops->on_memory_pressure(sk);
        // Lower the send buffer to what is queued, keeping a little.
        if (!(sk->user_locks & SOCK_SNDBUF_LOCK))
            sk->sndbuf_limit = max(min(sk->sndbuf_limit, sk->wmem_queued >> 1), 2048);
    }
    return nullptr;
}
EXPORT_KSYM(tcp_segment_alloc);

extern "C" void tcp_set_state(sock *sk, int state) {
    int old = sk->sk_state;
    if (state == TCP_CLOSE) {
        if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED)
            TCP_INC_STATS(sock_net(sk), TCP_MIB_ESTABRESETS);
        sk->protocol_ops->unhash(sk);
        if (tcp_csk(sk)->bind_hash && !(sk->user_locks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
    }
    sk->sk_state = (u8)state;
}
EXPORT_KSYM(tcp_set_state);

// The memory limits from the memory there is, in pages.
static void tcp_memory_limits_set(void) {
    unsigned long pages = totalram_pages - totalhigh_pages;
    unsigned long limit = (min(pages, 65536ul) / 256) * (pages / 256) / 2;
    limit = clamp(limit, 128ul, 715827882ul);
    sysctl_tcp_mem[0] = (int)(limit / 4 * 3);
    sysctl_tcp_mem[1] = (int)limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    int max_share = (int)min(limit * 32, 4194304ul);
    sysctl_tcp_wmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_wmem[1] = 16 * 1024;
    sysctl_tcp_wmem[2] = max(max_share, 64 * 1024);
    sysctl_tcp_rmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_rmem[1] = 87380;
    sysctl_tcp_rmem[2] = max(max_share, 87380);
}

static unsigned long thash_entries;
static int __init thash_entries_setup(char *str) {
    if (str)
        thash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("thash_entries=", thash_entries_setup);

#define TCP_EHASH_LOCKS 256

// The established and bind tables, from "thash_entries=" or the memory.
static void tcp_tables_alloc(void) {
    inet_hash_tables *h = &tcp_hashinfo;
    h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(inet_port_bucket), 0,
                                              CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    unsigned shift;
    h->ehash = (inet_ehash_bucket *)boot_hash_table_alloc(
        "TCP established", sizeof(inet_ehash_bucket), thash_entries, totalram_pages >= 128 * 1024 ? 13 : 15,
        0, nullptr, &h->ehash_mask, thash_entries ? 0 : 512 * 1024);
    for (u32 i = 0; i <= h->ehash_mask; i++) {
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].twchain, i);
    }
    h->ehash_locks = (spinlock_t *)kmalloc(TCP_EHASH_LOCKS * sizeof(spinlock_t), GFP_KERNEL);
    if (!h->ehash_locks)
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned i = 0; i < TCP_EHASH_LOCKS; i++)
        __spin_lock_init(&h->ehash_locks[i], "&(&hashinfo->ehash_locks[i])->rlock");
    h->ehash_locks_mask = TCP_EHASH_LOCKS - 1;

    h->bhash = (inet_bind_hashbucket *)boot_hash_table_alloc(
        "TCP bind", sizeof(inet_bind_hashbucket), h->ehash_mask + 1, 0, 0, &shift, nullptr, 64 * 1024);
    h->bhash_size = 1u << shift;
    for (u32 i = 0; i < h->bhash_size; i++) {
        __spin_lock_init(&h->bhash[i].lock, "&(&tcp_hashinfo.bhash[i].lock)->rlock");
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }
}

extern "C" void tcp_start(void) {
    atomic_set(&tcp_orphan_count, 0);
    tcp_sockets_allocated = 0;
    tcp_tables_alloc();
    u32 entries = tcp_hashinfo.ehash_mask + 1;
    sysctl_tcp_max_orphans = (int)(entries / 2);
    tcp_death_row.sysctl_max_tw_buckets = (int)(entries / 2);
    sysctl_max_syn_backlog = max((int)(entries / 256), 128);
    tcp_memory_limits_set();
    printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", entries,
           tcp_hashinfo.bhash_size);
    tcp_register_congestion_control(&tcp_reno_ops);
}
EXPORT_KSYM(tcp_start);
