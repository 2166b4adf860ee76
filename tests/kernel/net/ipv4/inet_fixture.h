// A private set of inet tables for the suites of the inet table files:
// its own protocol record (slabs, TIME-WAIT handlers, family operations),
// tables, death row and sockets.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <xumel/wait.h>
#include <tests/kernel/framework/xtest.h>

// The family of IPv6 sockets, which only lookups and the purge look at.
#define XT_AF_INET6 10

#define XT_INET_EHASH 64
#define XT_INET_BHASH 64

// A socket of the fixture: the connection socket and a wait queue of its own.
struct xt_inet_sock {
    inet_csk icsk;
    wait_queue_head_t wq;
};

struct inet_fixture {
    inet_hash_tables h;
    inet_ehash_bucket ehash[XT_INET_EHASH];
    spinlock_t ehash_locks[8];
    inet_bind_hashbucket bhash[XT_INET_BHASH];
    proto prot;
    timewait_sock_handlers tw_ops;
    inet_csk_af_ops af;
    inet_twdr dr;
    atomic_t orphans;
    int unique_answer; // what the TIME-WAIT uniqueness test says
    int tw_destroyed;
    int disconnects;
};

// Registers the protocol as name and sets up empty tables and death row.
bool inet_fixture_init(inet_fixture *f, const char *name);
// Unregisters; every socket must be gone.
void inet_fixture_fini(inet_fixture *f);
// A CLOSE socket with one reference, addresses in network order, ports in
// host order; not bound and not hashed.
sock *inet_fixture_sock(inet_fixture *f, net_namespace *net, __be32 laddr, u16 lport,
                        __be32 raddr, u16 rport);
// Binds sk to its local port through the protocol's get-port operation
// (0 when it did) and, in state, hashes it.
int inet_fixture_bind_hash(sock *sk, u8 state);
// Unhashes, gives back the port and drops the socket.
void inet_fixture_release(sock *sk);
// sk's TIME-WAIT socket in place of sk, with the caller's reference; sk is
// left CLOSE, unhashed and still bound.
inet_twsk *inet_fixture_timewait(inet_fixture *f, sock *sk);

// The local port range set for a scope, the old one put back after.
struct range_guard {
    int low, high;
    static void set(int l, int h) {
        write_seqlock(&sysctl_local_ports.lock);
        sysctl_local_ports.range[0] = l;
        sysctl_local_ports.range[1] = h;
        write_sequnlock(&sysctl_local_ports.lock);
    }
    range_guard(int l, int h) {
        inet_get_local_port_range(&low, &high);
        set(l, h);
    }
    ~range_guard() { set(low, high); }
};

static inline __be32 xt_ip(u8 a, u8 b, u8 c, u8 d) {
    return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}
