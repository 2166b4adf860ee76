// Socket diagnostics: netlink protocol 4 lists connection sockets
// (listeners with their pending requests, connections, TIME-WAIT sockets)
// of the handler a request type names, filtered by a small bytecode, or
// answers about one socket found by its addresses and cookie.

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kmod.h>
#include <xumel/lock_guard.h>
#include <xumel/mutex.h>
#include <xumel/netlink.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "inet_diag_internal.h"

// The code answers netlink queries about connection sockets through handlers that protocols
// register by type. A request enters at inetdiag_input and is checked by inetdiag_request, which
// either looks up one socket or starts a dump. The dump callback runs again for each reply buffer
// and resumes from cb->args. A filter program is audited once, before the dump starts, and then
// run on candidate entries. inetdiag_table_mutex is held while a handler is in use, so
// unregistering waits for a running lookup or dump pass.
static_assert(sizeof(inetdiag_sock_key) == 48);
// Queries and records are read and written in place as message bytes, so a changed size would
// alter the netlink format.
static_assert(sizeof(inetdiag_query) == 60);
static_assert(sizeof(inetdiag_sock_record) == 72);
static_assert(sizeof(inetdiag_mem_record) == 16);
static_assert(sizeof(inetdiag_op) == 4);
static_assert(sizeof(inetdiag_host_cond) == 8);

// Type numbers index the table directly and INET_DIAG_MAX_TYPE is itself a valid type, hence the
// extra slot.
#define INET_DIAG_TYPES (INET_DIAG_MAX_TYPE + 1)

// One handler pointer per type, null where none is registered. Entries are written under
// inetdiag_table_mutex.
static const inetdiag_proto_ops **inetdiag_table;
static DEFINE_MUTEX(inetdiag_table_mutex);
// Serialises incoming requests. It is taken before inetdiag_table_mutex and must stay separate
// from it, because a request may load a module that registers its handler.
static DEFINE_MUTEX(inetdiag_mutex);
static sock *inetdiag_nl;

// Milliseconds from now to a tick count, rounded up.
static u32 inetdiag_ms_until(unsigned long when) { return (u32)(((when - jiffies) * 1000 + 999) / 1000); }

// Filters.

extern "C" bool inetdiag_prefix_match(const u32 *a, const u32 *b, int bits) {
    // Whole words are compared first, then the leading bits of the next one. For bits = 20, words
    // is 0 and the mask is htonl(0xfffff000).
    int words = bits >> 5;
    if (words && memcmp(a, b, (size_t)words * 4))
        return false;
    bits &= 31;
    // Returning here for a multiple of 32 avoids a shift by 32 below, which is undefined, and
    // avoids reading a word past the prefix.
    if (!bits)
        return true;
    u32 mask = htonl(~0u << (32 - bits));
    return !((a[words] ^ b[words]) & mask);
}

// The bytes an operation needs after its first word.
static int inetdiag_op_extra(const inetdiag_op *op, int rem) {
    switch (op->code) {
    case INET_DIAG_BC_S_GE:
    case INET_DIAG_BC_S_LE:
    case INET_DIAG_BC_D_GE:
    case INET_DIAG_BC_D_LE:
        // A port comparison is followed by one more word, whose no field holds the port.
        return 4;
    case INET_DIAG_BC_S_COND:
    case INET_DIAG_BC_D_COND: {
        // The fixed part of the condition must fit before prefix_len can be read from it.
        if (rem < (int)(sizeof(inetdiag_op) + sizeof(inetdiag_host_cond)))
            return -1;
        const inetdiag_host_cond *cond = (const inetdiag_host_cond *)(op + 1);
        if (cond->prefix_len > 128)
            return -1;
        // The prefix is rounded up to whole address words: a length of 20 needs 8 + 4 = 12 bytes,
        // a length of 33 needs 8 + 8 = 16.
        return (int)sizeof(inetdiag_host_cond) + 4 * ((cond->prefix_len + 31) / 32);
    }
    default:
        return 0;
    }
}

// Whether offset cc from the start is an operation reached by yes steps.
static bool inetdiag_valid_cc(const u8 *bc, int len, int cc) {
    while (len > 0) {
        if (cc == 0)
            return true;
        if (cc < 0)
            return false;
        const inetdiag_op *op = (const inetdiag_op *)bc;
        // This walk can run ahead of the audit, over operations not yet checked, so it tests each
        // step itself. A step of 0 would never end the loop.
        if (op->yes < 4 || (op->yes & 3))
            return false;
        cc -= op->yes;
        bc += op->yes;
        len -= op->yes;
    }
    return cc == 0;
}

// Walks the program along its yes steps and checks each operation met on the way. Branches on no
// must land on that same path or at the end, so inetdiag_bc_exec never runs an operation that was
// not checked here. Steps are at least 4, so execution moves forward and ends.
extern "C" int inetdiag_bc_audit(const void *bytecode, int len) {
    if (len < 4)
        return -EINVAL;
    const u8 *bc = (const u8 *)bytecode;
    int rem = len;
    while (rem > 0) {
        const inetdiag_op *op = (const inetdiag_op *)bc;
        // Unknown codes must be refused, since inetdiag_bc_exec has no default case and would
        // treat them as a match.
        if (rem < (int)sizeof(*op) || op->code > INET_DIAG_BC_D_COND)
            return -EINVAL;
        // The no step of a NOP goes unchecked because execution always takes its yes step.
        if (op->code != INET_DIAG_BC_NOP) {
            // A no step may go up to 4 bytes past the end, which is how a program rejects. With 8
            // bytes left, 8 jumps to the end and accepts, 12 overshoots and rejects.
            if (op->no < 4 || op->no > rem + 4 || (op->no & 3))
                return -EINVAL;
            // A target inside the program must be the start of an operation, not the middle of an
            // operand. With len = 16, rem = 16 and no = 12, offset 12 has to be reachable by yes
            // steps from the start.
            if (op->no < rem && !inetdiag_valid_cc((const u8 *)bytecode, len, len - rem + op->no))
                return -EINVAL;
            // The operand or host condition lies inside the attribute.
            int extra = inetdiag_op_extra(op, rem);
            if (extra < 0 || (int)sizeof(inetdiag_op) + extra > rem)
                return -EINVAL;
        }
        if (op->yes < 4 || op->yes > rem + 4 || (op->yes & 3))
            return -EINVAL;
        bc += op->yes;
        rem -= op->yes;
    }
    // The yes path has to end exactly at len. A last yes step that overshoots passes the range
    // test above but leaves rem at -4 and fails here.
    return rem == 0 ? 0 : -EINVAL;
}

static bool inetdiag_host_match(const inetdiag_host_cond *cond, const u32 *addr, u16 port,
                                const inetdiag_match_entry *e) {
    // A port of -1 in the condition turns the port test off. Otherwise both sides are in host
    // order.
    if (cond->port != -1 && cond->port != port)
        return false;
    if (!cond->prefix_len)
        return true;
    // An IPv4 condition also matches an IPv6 entry holding an IPv4-mapped address: two zero words,
    // then 0xffff, then the IPv4 address in the fourth word.
    if (cond->family == 2 && e->family == 10 && addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff) &&
        cond->prefix_len <= 32 && inetdiag_prefix_match(addr + 3, cond->addr, cond->prefix_len))
        return true;
    // An IPv4 entry has one address word.
    if (cond->prefix_len > (e->family == 10 ? 128 : 32))
        return false;
    return inetdiag_prefix_match(addr, cond->addr, cond->prefix_len);
}

// Runs an audited program on one entry. It does no bounds checks of its own, so the bytecode must
// have passed inetdiag_bc_audit. Example: one S_GE with yes = 8, no = 12 and operand 1024 makes
// len 8. Port 2000 steps 8, leaves rem at 0 and matches; port 80 steps 12, leaves rem at -4 and
// does not.
extern "C" bool inetdiag_bc_exec(const void *bytecode, int len, const inetdiag_match_entry *e) {
    const u8 *bc = (const u8 *)bytecode;
    int rem = len;
    while (rem > 0) {
        const inetdiag_op *op = (const inetdiag_op *)bc;
        bool yes = true;
        switch (op->code) {
        case INET_DIAG_BC_NOP:
            break;
        case INET_DIAG_BC_JMP:
            // A jump takes its no step unconditionally, so its distance has the 16-bit operand's
            // treatment in the audit like other branches.
            yes = false;
            break;
        case INET_DIAG_BC_S_GE:
            yes = e->sport >= op[1].no;
            break;
        case INET_DIAG_BC_S_LE:
            yes = e->sport <= op[1].no;
            break;
        case INET_DIAG_BC_D_GE:
            yes = e->dport >= op[1].no;
            break;
        case INET_DIAG_BC_D_LE:
            yes = e->dport <= op[1].no;
            break;
        case INET_DIAG_BC_AUTO:
            // True for a socket whose local port was not locked by an explicit bind.
            yes = !(e->userlocks & SOCK_BINDPORT_LOCK);
            break;
        case INET_DIAG_BC_S_COND:
            yes = inetdiag_host_match((const inetdiag_host_cond *)(op + 1), e->saddr, e->sport, e);
            break;
        case INET_DIAG_BC_D_COND:
            yes = inetdiag_host_match((const inetdiag_host_cond *)(op + 1), e->daddr, e->dport, e);
            break;
        }
        int step = yes ? op->yes : op->no;
        bc += step;
        rem -= step;
    }
    return rem == 0;
}

// The entry points into the socket instead of copying addresses, so it may be used only while the
// socket stays in place. Both ports are put in host order, since the bytecode compares them as
// plain numbers.
static void inetdiag_entry_of(sock *sk, inetdiag_match_entry *e) {
    inet_sock *inet = inet_sk(sk);
    if (sk->addr_family == 10 && inet->pinet6) {
        e->saddr = (const u32 *)&inet->pinet6->rcv_saddr;
        e->daddr = (const u32 *)&inet->pinet6->daddr;
    } else {
        e->saddr = &inet->bound_addr;
        e->daddr = &inet->peer_addr;
    }
    e->sport = inet->local_port;
    e->dport = ntohs(inet->peer_port);
    e->family = sk->addr_family;
    e->userlocks = sk->user_locks;
}

// Replies.

static void inetdiag_sock_id(sock *sk, inetdiag_sock_record *r) {
    inet_sock *inet = inet_sk(sk);
    // The local port is kept in host order and the peer port in network order, so only the first
    // is converted for the reply.
    r->id.sport = htons(inet->local_port);
    r->id.dport = inet->peer_port;
    if (sk->addr_family == 10 && inet->pinet6) {
        memcpy(r->id.src, &inet->pinet6->rcv_saddr, 16);
        memcpy(r->id.dst, &inet->pinet6->daddr, 16);
    } else {
        r->id.src[0] = inet->bound_addr;
        r->id.src[1] = r->id.src[2] = r->id.src[3] = 0;
        r->id.dst[0] = inet->peer_addr;
        r->id.dst[1] = r->id.dst[2] = r->id.dst[3] = 0;
    }
    r->id.ifindex = (u32)sk->bound_ifindex;
    // The cookie is the socket's address cut to 32 bits. inetdiag_get_exact compares a query's
    // cookie with the same value, so the two must change together.
    r->id.cookie[0] = (u32)(uintptr_t)sk;
    r->id.cookie[1] = 0;
}

// The owner and inode number of the socket's file, 0 without one.
static void inetdiag_owner(sock *sk, inetdiag_sock_record *r) {
    // The lock keeps the socket from being detached from its file while the inode is read.
    read_guard g(&sk->sk_callback_lock);
    socket *sock = sk->file_socket;
    if (sock) {
        const inode *ino = socket_inode(sock);
        r->uid = ino->i_uid;
        r->inode = (u32)ino->i_ino;
    } else {
        r->uid = r->inode = 0;
    }
}

// Builds one message: record first, then the attributes that ext asks for. Room for attributes is
// reserved before the values are filled in. A negative result means the buffer was full and the
// partial message was removed, so a dump can retry the same socket in the next buffer.
extern "C" int inetdiag_fill_sock(sock *sk, const inetdiag_proto_ops *h, skbuff *skb, int ext, u32 portid,
                                  u32 seq, u16 flags, const nlmsghdr *unlh) {
    const inet_csk *icsk = inet_csk_of(sk);
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(inetdiag_sock_record), flags);
    if (!nlh)
        return -EMSGSIZE;
    inetdiag_sock_record *r = (inetdiag_sock_record *)nlmsg_data(nlh);
    inetdiag_mem_record *minfo = nullptr;
    void *info = nullptr;
    if (ext & INET_DIAG_EXT_MEMINFO) {
        nlattr *a = nla_reserve(skb, INET_DIAG_MEMINFO, sizeof(*minfo));
        if (!a)
            goto cancel;
        minfo = (inetdiag_mem_record *)nla_data(a);
    }
    if (ext & INET_DIAG_EXT_INFO) {
        nlattr *a = nla_reserve(skb, INET_DIAG_INFO, h->idiag_info_size);
        if (!a)
            goto cancel;
        info = nla_data(a);
    }
    if ((ext & INET_DIAG_EXT_CONG) && icsk->ca_ops) {
        const char *name = icsk->ca_ops->name;
        // The length includes the terminating NUL.
        if (nla_put(skb, INET_DIAG_CONG, (int)strlen(name) + 1, name))
            goto cancel;
    }

    r->family = (u8)sk->addr_family;
    r->state = sk->sk_state;
    inetdiag_sock_id(sk, r);
    // A reply carries a single timer. A pending retransmit or zero-window probe takes precedence
    // over the socket's own timer.
    if (icsk->pending == ICSK_TIME_RETRANS) {
        r->timer = INET_DIAG_TIMER_RETRANS;
        r->retrans = icsk->retransmits;
        r->expires = inetdiag_ms_until(icsk->timeout);
    } else if (icsk->pending == ICSK_TIME_PROBE0) {
        r->timer = INET_DIAG_TIMER_PROBE0;
        r->retrans = icsk->probes_out;
        r->expires = inetdiag_ms_until(icsk->timeout);
    } else if (timer_pending(&sk->sock_timer)) {
        r->timer = INET_DIAG_TIMER_KEEPALIVE;
        r->retrans = icsk->probes_out;
        r->expires = inetdiag_ms_until(sk->sock_timer.expires);
    } else {
        r->timer = INET_DIAG_TIMER_NONE;
        r->retrans = 0;
        r->expires = 0;
    }
    inetdiag_owner(sk, r);
    if (minfo) {
        minfo->rmem = (u32)atomic_read(&sk->rmem_charged);
        minfo->wmem = (u32)sk->wmem_queued;
        minfo->fmem = (u32)sk->fwd_alloc;
        // The raw counter is reported less one, so a count of 1 reads as 0.
        minfo->tmem = (u32)(atomic_read(&sk->wmem_charged) - 1);
    }
    // info is null unless the query asked for INET_DIAG_EXT_INFO, so a handler has to cope with
    // that. The call comes after the record is filled, which lets the handler adjust it.
    h->idiag_get_info(sk, r, info);
    if (sk->sk_state < TCP_TIME_WAIT && icsk->ca_ops && icsk->ca_ops->get_info)
        icsk->ca_ops->get_info(sk, (u32)ext, skb);
    return nlmsg_end(skb, nlh);

cancel:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

extern "C" int inetdiag_fill_timewait(inet_twsk *tw, skbuff *skb, int, u32 portid, u32 seq, u16 flags,
                                      const nlmsghdr *unlh) {
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(inetdiag_sock_record), flags);
    if (!nlh)
        return -EMSGSIZE;
    inetdiag_sock_record *r = (inetdiag_sock_record *)nlmsg_data(nlh);
    // Fields that have no source here, such as uid, inode and retrans, must read as 0 and not as
    // leftover buffer bytes.
    memset(r, 0, sizeof(*r));
    r->family = (u8)tw->addr_family;
    // The substate is reported, so an entry found among TIME-WAIT sockets can show another state,
    // such as FIN-WAIT-2.
    r->state = tw->substate;
    r->timer = INET_DIAG_TIMER_TIMEWAIT;
    long left = (long)(tw->ttd - (u32)jiffies);
    r->expires = left > 0 ? (u32)left * 1000 / HZ : 0;
    r->id.sport = tw->sport;
    r->id.dport = tw->dport;
    r->id.src[0] = tw->rcv_saddr;
    r->id.dst[0] = tw->daddr;
    r->id.ifindex = (u32)tw->bound_ifindex;
    r->id.cookie[0] = (u32)(uintptr_t)tw;
    return nlmsg_end(skb, nlh);
}

// A pending request is reported as a connection in SYN-RECV. Its local port, interface and owner
// come from the listener sk, the rest from the request itself. The flag is fixed at NLM_F_MULTI
// because requests are reported only by dumps.
static int inetdiag_fill_req(sock *sk, request_sock *req, skbuff *skb, u32 portid, u32 seq,
                             const nlmsghdr *unlh) {
    const inet_request_sock *ireq = (const inet_request_sock *)req;
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(inetdiag_sock_record), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    inetdiag_sock_record *r = (inetdiag_sock_record *)nlmsg_data(nlh);
    memset(r, 0, sizeof(*r));
    r->family = (u8)sk->addr_family;
    r->state = TCP_SYN_RECV;
    r->timer = INET_DIAG_TIMER_RETRANS;
    r->retrans = req->retrans;
    r->id.sport = htons(inet_sk(sk)->local_port);
    r->id.dport = ireq->rmt_port;
    r->id.src[0] = ireq->loc_addr;
    r->id.dst[0] = ireq->rmt_addr;
    r->id.ifindex = (u32)sk->bound_ifindex;
    r->id.cookie[0] = (u32)(uintptr_t)req;
    long left = (long)(req->expires - jiffies);
    // A deadline that has passed gives 0. With HZ at 250, 500 ticks left give 500 * 1000 / 250 =
    // 2000 milliseconds.
    r->expires = left > 0 ? (u32)left * 1000 / HZ : 0;
    r->uid = sock_i_uid(sk);
    return nlmsg_end(skb, nlh);
}

// Handlers.

extern "C" int inet_diag_register(const inetdiag_proto_ops *h) {
    if (h->idiag_type > INET_DIAG_MAX_TYPE)
        return -EINVAL;
    mutex_lock(&inetdiag_table_mutex);
    int err = -EEXIST;
    if (!inetdiag_table[h->idiag_type]) {
        inetdiag_table[h->idiag_type] = h;
        err = 0;
    }
    mutex_unlock(&inetdiag_table_mutex);
    return err;
}
EXPORT_KSYM(inet_diag_register);

extern "C" void inet_diag_unregister(const inetdiag_proto_ops *h) {
    if (h->idiag_type > INET_DIAG_MAX_TYPE)
        return;
    // Lookups and dump passes hold this mutex while they use a handler, so once it is obtained
    // here none of them still has h in use.
    mutex_lock(&inetdiag_table_mutex);
    inetdiag_table[h->idiag_type] = nullptr;
    mutex_unlock(&inetdiag_table_mutex);
}
EXPORT_KSYM(inet_diag_unregister);

// The handler of a type with the table mutex held, or an error (the
// mutex held too: the caller releases it).
static const inetdiag_proto_ops *inetdiag_handler_get(int type) ACQUIRE(inetdiag_table_mutex) {
    // The module is requested before the mutex is taken, because its registration needs that
    // mutex. The slot is read again under the lock, as the load may have failed.
    if (!inetdiag_table[type])
        request_module("net-pf-%d-proto-%d-type-%d", 16, NETLINK_INET_DIAG, type);
    mutex_lock(&inetdiag_table_mutex);
    return inetdiag_table[type] ? inetdiag_table[type] : (const inetdiag_proto_ops *)ERR_PTR(-ENOENT);
}

// One socket.

static int inetdiag_get_exact(skbuff *in_skb, const nlmsghdr *nlh) {
    const inetdiag_query *req = (const inetdiag_query *)nlmsg_data(nlh);
    const inetdiag_proto_ops *h = inetdiag_handler_get(nlh->nlmsg_type);
    int err;
    if (IS_ERR(h)) {
        err = (int)PTR_ERR(h);
        goto unlock;
    }
    {
        sock *sk = nullptr;
        inet_hash_tables *hashinfo = h->idiag_hashinfo;
        if (req->family == 2) {
            // The two lookups are made with bottom halves off, as the double-underscore variants
            // leave that to the caller. An established socket is preferred to a listener on the
            // same port.
            local_bh_disable();
            // The query names addresses from the socket's own side, so its dst is the remote end
            // and goes in the lookup's source position.
            sk = __inet_lookup_established(&init_net, hashinfo, req->id.dst[0], req->id.dport, req->id.src[0],
                                           ntohs(req->id.sport), (int)req->id.ifindex);
            if (!sk)
                sk = __inet_lookup_listener(&init_net, hashinfo, req->id.src[0], ntohs(req->id.sport),
                                            (int)req->id.ifindex);
            local_bh_enable();
        } else if (req->family == 10) {
            sk = inet6_lookup(&init_net, hashinfo, (const in6_addr *)req->id.dst, req->id.dport,
                              (const in6_addr *)req->id.src, req->id.sport, (int)req->id.ifindex);
        } else {
            err = -EINVAL;
            goto unlock;
        }
        if (!sk) {
            err = -ENOENT;
            goto unlock;
        }
        // The lookup can return a TIME-WAIT entry through a sock pointer. The kind decides both
        // how the reply is filled and which put drops the reference.
        bool tw = sk->sk_state == TCP_TIME_WAIT;
        skbuff *rep = nullptr;
        // INET_DIAG_NOCOOKIE in both words skips the check. Otherwise a mismatch means that the
        // addresses now belong to a different socket than the one the caller saw.
        if ((req->id.cookie[0] != INET_DIAG_NOCOOKIE || req->id.cookie[1] != INET_DIAG_NOCOOKIE) &&
            (req->id.cookie[0] != (u32)(uintptr_t)sk || req->id.cookie[1] != 0)) {
            err = -ESTALE;
            goto put;
        }
        // The size is idiag_info_size + 168 rounded up to a multiple of 4: an info size of 101
        // gives 272.
        rep = alloc_skb(((unsigned)h->idiag_info_size + 171) & ~3u, GFP_KERNEL);
        if (!rep) {
            err = -ENOMEM;
            goto put;
        }
        err = tw ? inetdiag_fill_timewait(inet_twsk_of(sk), rep, req->ext, NETLINK_CB(in_skb)->portid,
                                          nlh->nlmsg_seq, 0, nlh)
                 : inetdiag_fill_sock(sk, h, rep, req->ext, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0, nlh);
        if (err < 0) {
            if (err == -EMSGSIZE)
                printk(KERN_WARNING "inet_diag: reply for %p did not fit\n", sk);
            kfree_skb(rep);
            goto put;
        }
        // netlink_unicast consumes rep whether or not it succeeds, so it is not freed afterwards.
        // The last argument asks it not to wait for a full receiver while the table mutex is held.
        // A positive result is a byte count and becomes 0.
        err = netlink_unicast(inetdiag_nl, rep, NETLINK_CB(in_skb)->portid, 1);
        if (err > 0)
            err = 0;
    put:
        if (tw)
            inet_twsk_put(inet_twsk_of(sk));
        else
            sock_put(sk);
    }
unlock:
    mutex_unlock(&inetdiag_table_mutex);
    return err;
}

// Dumps. args: 0 phase, 1 bucket, 2 position in the bucket, 3 request
// slot + 1 (0: none saved), 4 position in the slot.

struct inetdiag_dump_ctx {
    skbuff *skb;
    netlink_dump_state *cb;
    const inetdiag_proto_ops *h;
    const inetdiag_query *r;
    // Null when the request has no filter, in which case entries are not tested at all.
    const void *bc;
    int bc_len;
};

// Returns 0 for a socket the filter rejects, so the walk goes on. A negative value means the
// buffer is full and the dump must stop at this socket.
static int inetdiag_dump_one(inetdiag_dump_ctx *c, sock *sk) {
    if (c->bc) {
        inetdiag_match_entry e;
        inetdiag_entry_of(sk, &e);
        if (!inetdiag_bc_exec(c->bc, c->bc_len, &e))
            return 0;
    }
    return inetdiag_fill_sock(sk, c->h, c->skb, c->r->ext, NETLINK_CB(c->cb->skb)->portid, c->cb->nlh->nlmsg_seq,
                              NLM_F_MULTI, c->cb->nlh);
}

static int inetdiag_dump_reqs(inetdiag_dump_ctx *c, sock *sk) {
    request_sock_queue *queue = &inet_csk_of(sk)->accept_queue;
    netlink_dump_state *cb = c->cb;
    int err = 0;
    read_lock_bh(&queue->syn_wait_lock);
    listen_sock *lopt = queue->listen_opt;
    if (!lopt || !lopt->qlen)
        goto out;
    {
        // Slots are saved plus one so that 0 can mean no saved position. If the buffer fills at
        // the third request of slot 2, args[3] is 3 and args[4] is 2; the next pass starts at slot
        // 2 and skips two requests.
        u32 s_j = cb->args[3] ? (u32)cb->args[3] - 1 : 0;
        long s_reqnum = cb->args[4];
        for (u32 j = s_j; j < lopt->nr_table_entries; j++) {
            long reqnum = 0;
            for (request_sock *req = lopt->syn_table[j]; req; req = req->dl_next, reqnum++) {
                if (reqnum < s_reqnum)
                    continue;
                const inet_request_sock *ireq = (const inet_request_sock *)req;
                if (c->r->id.dport && c->r->id.dport != ireq->rmt_port)
                    continue;
                if (c->bc) {
                    inetdiag_match_entry e = {&ireq->loc_addr, &ireq->rmt_addr, inet_sk(sk)->local_port,
                                              ntohs(ireq->rmt_port), sk->addr_family, sk->user_locks};
                    if (!inetdiag_bc_exec(c->bc, c->bc_len, &e))
                        continue;
                }
                err = inetdiag_fill_req(sk, req, c->skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, cb->nlh);
                if (err < 0) {
                    cb->args[3] = j + 1;
                    cb->args[4] = reqnum;
                    goto out;
                }
            }
            // The saved position counts only for the slot where the last pass stopped; later slots
            // start from their first request.
            s_reqnum = 0;
        }
    }
out:
    read_unlock_bh(&queue->syn_wait_lock);
    return err;
}

// Query ports are in network order and 0 matches any port. lport is in host order, rport in
// network order.
static bool inetdiag_ports_match(const inetdiag_query *r, u16 lport, __be16 rport) {
    return (!r->id.sport || r->id.sport == htons(lport)) && (!r->id.dport || r->id.dport == rport);
}

static int inetdiag_dump(skbuff *skb, netlink_dump_state *cb) {
    const inetdiag_query *r = (const inetdiag_query *)nlmsg_data(cb->nlh);
    // The handler is looked up on each pass because the mutex is released between passes and the
    // handler may be gone by then. In that case nothing is added and the empty buffer ends the
    // dump.
    const inetdiag_proto_ops *h = inetdiag_handler_get(cb->nlh->nlmsg_type);
    if (IS_ERR(h))
        goto unlock;
    {
        inetdiag_dump_ctx c = {skb, cb, h, r, nullptr, 0};
        if (nlmsg_attrlen(cb->nlh, sizeof(*r)) > 0) {
            // This finds the attribute that inetdiag_request audited before it started the dump,
            // so the program is not audited again.
            const nlattr *bc = nla_find(nlmsg_attrdata(cb->nlh, sizeof(*r)), nlmsg_attrlen(cb->nlh, sizeof(*r)),
                                        INET_DIAG_REQ_BYTECODE);
            if (bc) {
                c.bc = nla_data(bc);
                c.bc_len = nla_len(bc);
            }
        }
        inet_hash_tables *hashinfo = h->idiag_hashinfo;
        long s_i = cb->args[1], s_num = cb->args[2];
        long i = 0, num = 0;
        // SYN-RECV is grouped with LISTEN because pending requests hang off their listener and are
        // found during the listener phase.
        const u32 listen_bits = TCPF_STATE(TCP_LISTEN) | TCPF_STATE(TCP_SYN_RECV);

        if (cb->args[0] == 0) {
            if ((r->states & listen_bits) && s_i < INET_LHTABLE_SIZE) {
                for (i = s_i; i < INET_LHTABLE_SIZE; i++) {
                    inet_listen_hashbucket *ilb = &hashinfo->listening_hash[i];
                    num = 0;
                    {
                        bh_spin_guard g(&ilb->lock);
                        sock *sk;
                        hlist_nulls_node *node;
                        hlist_nulls_for_each_entry(sk, node, &ilb->head, hash_link) {
                            if (num < s_num)
                                goto next_listen;
                            if (r->id.sport && r->id.sport != htons(inet_sk(sk)->local_port))
                                goto next_listen;
                            if ((r->states & TCPF_STATE(TCP_LISTEN)) && !r->id.dport &&
                                !cb->args[3] && inetdiag_dump_one(&c, sk) < 0)
                                goto done;
                            if ((r->states & TCPF_STATE(TCP_SYN_RECV)) && inetdiag_dump_reqs(&c, sk) < 0)
                                goto done;
                            // The request position belongs to this listener alone and must be
                            // cleared before the next one.
                            cb->args[3] = 0;
                            cb->args[4] = 0;
                        next_listen:
                            num++;
                        }
                    }
                    s_num = 0;
                }
            }
            // Moving to phase 1 resets the cursor, because bucket and position now refer to the
            // other hash table.
            cb->args[0] = 1;
            s_i = s_num = 0;
        }

        if (!(r->states & ~listen_bits))
            goto unlock;
        for (i = s_i; i <= (long)hashinfo->ehash_mask; i++) {
            inet_ehash_bucket *head = &hashinfo->ehash[i];
            // Empty buckets are passed over without taking their lock, which keeps the walk of a
            // sparse table cheap.
            if (hlist_nulls_empty(&head->chain) && hlist_nulls_empty(&head->twchain))
                continue;
            spinlock_t *lock = inet_ehash_lockp(hashinfo, (u32)i);
            // The saved position applies only to the bucket where the last pass stopped.
            if (i > s_i)
                s_num = 0;
            num = 0;
            bh_spin_guard g(lock);
            sock *sk;
            hlist_nulls_node *node;
            hlist_nulls_for_each_entry(sk, node, &head->chain, hash_link) {
                if (num < s_num || !(r->states & TCPF_STATE(sk->sk_state)) ||
                    !inetdiag_ports_match(r, inet_sk(sk)->local_port, inet_sk(sk)->peer_port))
                    goto next_normal;
                if (inetdiag_dump_one(&c, sk) < 0)
                    goto done;
            next_normal:
                num++;
            }
            if (r->states & TCPF_STATE(TCP_TIME_WAIT)) {
                inet_twsk *tw;
                // num keeps counting from the first chain, so a single position covers both chains
                // of a bucket. With 3 connections, the first TIME-WAIT entry is number 3.
                hlist_nulls_for_each_entry(tw, node, &head->twchain, hash_link) {
                    if (num < s_num || !inetdiag_ports_match(r, tw->num, tw->dport))
                        goto next_dying;
                    if (c.bc) {
                        inetdiag_match_entry e = {&tw->rcv_saddr, &tw->daddr, tw->num, ntohs(tw->dport),
                                                  tw->addr_family, 0};
                        if (!inetdiag_bc_exec(c.bc, c.bc_len, &e))
                            goto next_dying;
                    }
                    if (inetdiag_fill_timewait(tw, skb, r->ext, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                                               NLM_F_MULTI, cb->nlh) < 0)
                        goto done;
                next_dying:
                    num++;
                }
            }
        }

    done:
        // The entry that did not fit is not counted yet, so the next pass starts with it. After a
        // full walk i is past the last bucket, and the next pass adds nothing.
        cb->args[1] = i;
        cb->args[2] = num;
    }
unlock:
    mutex_unlock(&inetdiag_table_mutex);
    // A nonzero length makes netlink call again for more; 0 ends the dump.
    return (int)skb->len;
}

// Requests.

static int inetdiag_request(skbuff *skb, nlmsghdr *nlh) {
    int hdrlen = sizeof(inetdiag_query);
    if (nlh->nlmsg_type > INET_DIAG_MAX_TYPE || nlmsg_len(nlh) < hdrlen)
        return -EINVAL;
    if (nlh->nlmsg_flags & NLM_F_DUMP) {
        // Attributes on a dump request must include a filter that passes the audit; without
        // attributes the dump is unfiltered.
        if (nlmsg_attrlen(nlh, hdrlen)) {
            const nlattr *bc = nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                                        INET_DIAG_REQ_BYTECODE);
            if (!bc || inetdiag_bc_audit(nla_data(bc), nla_len(bc)))
                return -EINVAL;
        }
        return netlink_dump_start(inetdiag_nl, skb, nlh, inetdiag_dump, nullptr);
    }
    return inetdiag_get_exact(skb, nlh);
}

static void inetdiag_input(skbuff *skb) {
    mutex_lock(&inetdiag_mutex);
    netlink_rcv_skb(skb, inetdiag_request);
    mutex_unlock(&inetdiag_mutex);
}

extern "C" int inetdiag_start(void) {
    // The table comes before the netlink socket because requests can arrive, and index the table,
    // as soon as the socket exists.
    inetdiag_table = (const inetdiag_proto_ops **)kzalloc(INET_DIAG_TYPES * sizeof(*inetdiag_table), GFP_KERNEL);
    if (!inetdiag_table)
        return -ENOMEM;
    inetdiag_nl = netlink_kernel_create(&init_net, NETLINK_INET_DIAG, 0, inetdiag_input, nullptr, nullptr);
    if (!inetdiag_nl) {
        kfree(inetdiag_table);
        inetdiag_table = nullptr;
        return -ENOMEM;
    }
    return 0;
}
device_initcall(inetdiag_start);

extern "C" void inetdiag_stop(void) {
    // The socket goes first, so that no new request can reach the table once it is freed.
    netlink_kernel_release(inetdiag_nl);
    kfree(inetdiag_table);
    inetdiag_table = nullptr;
}
