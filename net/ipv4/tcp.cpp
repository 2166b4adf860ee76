// TCP's socket-wide state: the memory accounting shared by every TCP
// socket and its limits, send-segment allocation, memory pressure and the
// start-up.
#include <net/tcp.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>

int sysctl_tcp_mem[3];
EXPORT_KSYM(sysctl_tcp_mem);
int sysctl_tcp_wmem[3] = { 4096, 16384, 131072 };
EXPORT_KSYM(sysctl_tcp_wmem);
int sysctl_tcp_rmem[3] = { 4096, 87380, 174760 };
EXPORT_KSYM(sysctl_tcp_rmem);

atomic_t tcp_memory_allocated;
EXPORT_KSYM(tcp_memory_allocated);
s64 tcp_sockets_allocated;
EXPORT_KSYM(tcp_sockets_allocated);
int tcp_memory_pressure;
EXPORT_KSYM(tcp_memory_pressure);

extern "C" void tcp_enter_memory_pressure(sock *sk) {
    if (!tcp_memory_pressure)
        tcp_memory_pressure = 1;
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

extern "C" void tcp_start(void) {
    tcp_sockets_allocated = 0;
    tcp_memory_limits_set();
    tcp_register_congestion_control(&tcp_reno_ops);
}
EXPORT_KSYM(tcp_start);
