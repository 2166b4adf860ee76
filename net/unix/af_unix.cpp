// Unix-domain sockets: the family, names in the file system and in the
// abstract name space, connection set-up and release, and /proc/net/unix.
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <asm/checksum.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/pid.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <asm/uaccess.h>
#include "af_unix_internal.h"

// The permission bit of inode_permission for writing.
#define UNIX_MAY_WRITE 2

// Creates, names, connects and closes AF_UNIX sockets. unix_sock_create picks an operations table
// by type, and unix_sock_alloc puts the socket on the list for unbound ones; binding moves it to a
// hashed list, where connecting sockets find it by inode or abstract name. A stream connect builds
// the server's end itself and queues it on the listener as the owner of a small buffer, which
// accept takes off. Teardown unhashes a socket, marks it dead and tells its peer, so code that has
// found a socket must test SOCK_DEAD under its state lock and search again.
static list_head unix_table[UNIX_HASH_SIZE + 1];
// Guards the lists of unix_table and unix_autobind_next. Abstract names pick a list by name and
// type, path names by inode number; the extra list at UNIX_HASH_SIZE holds sockets that were not
// bound themselves. Each listed socket carries one reference, taken by __unix_insert_socket.
static DEFINE_SPINLOCK(unix_table_lock);
// Goes up before allocation and down in unix_sock_final, so a closed socket counts until its last
// reference goes.
atomic_t unix_sockets_count;
static u32 unix_autobind_next = 1;

extern const proto_socket_ops unix_stream_ops;
extern const proto_socket_ops unix_dgram_ops;
extern const proto_socket_ops unix_seqpacket_ops;

static proto unix_proto = {
    .record_size = sizeof(unix_sock),
    .name = "UNIX",
};

// Per-namespace state.
struct unix_net {
    int max_dgram_qlen;
    sysctl_table_header *sysctl_hdr;
};
static int unix_net_id;

static unix_net *unix_net_of(net_namespace *net) {
    return (unix_net *)netns_generic_slot(net, unix_net_id);
}

extern "C" int unix_max_dgram_qlen(net_namespace *net) { return unix_net_of(net)->max_dgram_qlen; }

static void unix_release_addr(unix_bound_name *addr) {
    if (atomic_dec_and_test(&addr->refcnt))
        kfree(addr);
}

// Folds the upper bits of the checksum into the low ones before the mask drops them. The mask
// needs UNIX_HASH_SIZE to be a power of two.
static u32 unix_abstract_hash(const sockaddr_un *addr, int len) {
    u32 h = csum_partial(addr, len, 0);
    h ^= h >> 16;
    h ^= h >> 8;
    return h & (UNIX_HASH_SIZE - 1);
}

// Returns the length to use from here on, or -EINVAL; *hashp is written only for an abstract name.
// A path is cut at its first zero byte and counted with its terminator: /tmp/s gives 2 + 6 + 1 =
// 9. An abstract name keeps the length given, as zero bytes are part of it.
extern "C" int unix_address_check(sockaddr_un *addr, int len, u32 *hashp) {
    if (len <= (int)sizeof(u16) || len > (int)sizeof(*addr))
        return -EINVAL;
    if (!addr || addr->sun_family != AF_UNIX)
        return -EINVAL;
    if (addr->sun_path[0]) {
        // The caller's buffer holds at least one byte past the address.
        ((char *)addr)[len] = 0;
        return (int)(sizeof(u16) + strlen(addr->sun_path) + 1);
    }
    *hashp = unix_abstract_hash(addr, len);
    return len;
}

// Table operations; the caller holds the table lock.
static void __unix_remove_socket(sock *sk) {
    unix_sock *u = unix_sk(sk);
    if (!list_empty(&u->table_link)) {
        list_del_init(&u->table_link);
        __sock_put(sk);
    }
}
static void __unix_insert_socket(list_head *list, sock *sk) {
    unix_sock *u = unix_sk(sk);
    WARN_ON(!list_empty(&u->table_link));
    list_add(&u->table_link, list);
    sock_hold(sk);
}

static sock *__unix_find_abstract(net_namespace *net, sockaddr_un *name, int len, int type,
                                  u32 hash) {
    unix_sock *u;
    // Sockets on a hashed list have an addr, so it is read unchecked. Type needs no comparison:
    // the same name with another type lands on another list. Path names share these lists but
    // cannot match, as they do not begin with a zero byte.
    list_for_each_entry(u, &unix_table[hash ^ (u32)type], table_link) {
        if (!net_eq(sock_net(&u->sk), net))
            continue;
        if (u->addr->len == len && !memcmp(&u->addr->name, name, len))
            return &u->sk;
    }
    return nullptr;
}

static sock *unix_lookup_abstract(net_namespace *net, sockaddr_un *name, int len, int type,
                                  u32 hash) {
    // The reference is taken under the table lock, because after the unlock a teardown could free
    // the socket.
    spin_lock(&unix_table_lock);
    struct sock *s = __unix_find_abstract(net, name, len, type, hash);
    if (s)
        sock_hold(s);
    spin_unlock(&unix_table_lock);
    return s;
}

// Matches by inode and not by path text, so any hard link to the node leads to the same socket.
static sock *unix_find_by_inode(inode *ino) {
    spin_lock(&unix_table_lock);
    unix_sock *u;
    struct sock *found = nullptr;
    list_for_each_entry(u, &unix_table[ino->i_ino & (UNIX_HASH_SIZE - 1)], table_link) {
        if (u->sock_dentry && u->sock_dentry->d_inode == ino) {
            found = &u->sk;
            sock_hold(found);
            break;
        }
    }
    spin_unlock(&unix_table_lock);
    return found;
}

// Records the connecting task, the listening task or the maker of a pair. The old pid and
// credentials are released first, since listen may be called again on the same socket.
extern "C" void unix_record_own_creds(sock *sk) {
    put_pid(sk->peer_pid);
    if (sk->peer_cred)
        put_cred(sk->peer_cred);
    sk->peer_pid = get_pid(task_tgid(current));
    sk->peer_cred = get_cred(current_cred());
}

// The client gets the credentials recorded when listen was called, which may differ from those of
// the task that accepts.
static void unix_copy_peer_creds(sock *sk, sock *from) {
    put_pid(sk->peer_pid);
    if (sk->peer_cred)
        put_cred(sk->peer_cred);
    sk->peer_pid = get_pid(from->peer_pid);
    sk->peer_cred = from->peer_cred ? get_cred(from->peer_cred) : nullptr;
}

// Runs once the last reference has gone. A socket not marked dead was never torn down: it is
// reported, and its name and the counters are left alone.
static void unix_sock_final(sock *sk) {
    unix_sock *u = unix_sk(sk);
    skb_queue_purge(&sk->rx_queue);
    WARN_ON(atomic_read(&sk->wmem_charged));
    WARN_ON(!list_empty(&u->table_link));
    WARN_ON(sk->file_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_INFO "Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    if (u->addr)
        unix_release_addr(u->addr);
    atomic_dec(&unix_sockets_count);
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, -1);
    local_bh_enable();
}

extern "C" sock *unix_sock_alloc(net_namespace *net, socket *sock) {
    atomic_inc(&unix_sockets_count);
    if (atomic_read(&unix_sockets_count) > 2 * get_max_files()) {
        atomic_dec(&unix_sockets_count);
        return nullptr;
    }
    struct sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto);
    if (!sk) {
        atomic_dec(&unix_sockets_count);
        return nullptr;
    }
    sock_init_data(sock, sk);
    sk->on_write_space = unix_space_available;
    // The limit is copied now; a later change of the sysctl leaves this socket as it is.
    sk->accept_limit = (u16)unix_max_dgram_qlen(net);
    sk->on_free = unix_sock_final;
    unix_sock *u = unix_sk(sk);
    u->addr = nullptr;
    u->sock_dentry = nullptr;
    u->sock_mnt = nullptr;
    u->peer = nullptr;
    INIT_LIST_HEAD(&u->gc_link);
    INIT_LIST_HEAD(&u->table_link);
    atomic_set(&u->inflight, 0);
    u->gc_candidate = 0;
    u->gc_maybe_cycle = 0;
    u->recursion_level = 0;
    __spin_lock_init(&u->lock, "&(&u->lock)->rlock");
    __mutex_init(&u->readlock, "&u->readlock", nullptr);
    init_waitqueue_head(&u->peer_wait);
    spin_lock(&unix_table_lock);
    // With no name yet the socket goes on the extra list, which /proc shows but name searches do
    // not visit.
    __unix_insert_socket(&unix_table[UNIX_HASH_SIZE], sk);
    spin_unlock(&unix_table_lock);
    local_bh_disable();
    sock_prot_inuse_add(net, &unix_proto, 1);
    local_bh_enable();
    return sk;
}
EXPORT_KSYM(unix_sock_alloc);

extern "C" int unix_sock_create(net_namespace *net, socket *sock, int protocol) {
    if (protocol && protocol != AF_UNIX)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_sock_alloc(net, sock) ? 0 : -ENOMEM;
}

static unix_bound_name *unix_new_name(const sockaddr_un *sun, int len, u32 hash) {
    unix_bound_name *a = (unix_bound_name *)kmalloc(sizeof(*a), GFP_KERNEL);
    if (!a)
        return nullptr;
    memset(a, 0, sizeof(*a));
    memcpy(&a->name, sun, len);
    a->len = len;
    a->hash = hash;
    atomic_set(&a->refcnt, 1);
    return a;
}

extern "C" int unix_auto_bind(socket *sock) {
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    mutex_guard rg(&u->readlock);
    if (u->addr)
        return 0;
    // Allocated before the table lock is taken, as GFP_KERNEL may sleep.
    unix_bound_name *addr = unix_new_name(nullptr, 0, 0);
    if (!addr)
        return -ENOMEM;
    addr->name.sun_family = AF_UNIX;
    // Family, leading zero byte and five hex digits: 2 + 1 + 5 = 8. The zero that snprintf writes
    // after the digits is not part of the name.
    addr->len = (int)sizeof(u16) + 1 + 5;
    u32 tries = 0;
    spin_guard g(&unix_table_lock);
    for (;;) {
        u32 ordernum = unix_autobind_next;
        unix_autobind_next = (unix_autobind_next + 1) & 0xFFFFF;
        snprintf(addr->name.sun_path + 1, 6, "%05x", ordernum);
        addr->hash = unix_abstract_hash(&addr->name, addr->len);
        if (!__unix_find_abstract(sock_net(sk), &addr->name, addr->len, sock->type, addr->hash))
            break;
        // The table lock is let go between tries so that others can run. After 0x100000 tries, as
        // many as there are five-digit names, the bind gives up.
        g.unlock();
        if (++tries == 0x100000) {
            kfree(addr);
            return -ENOSPC;
        }
        cond_resched();
        g.relock();
    }
    // The search takes name hash and type apart, but the stored hash is the list index itself, so
    // the type is mixed in here.
    addr->hash ^= (u32)sk->sock_type;
    __unix_remove_socket(sk);
    u->addr = addr;
    __unix_insert_socket(&unix_table[addr->hash], sk);
    return 0;
}


// Makes the socket node of a path bind; 0 with the node's path in *res.
static int unix_make_node(const char *name, unsigned mode, path *res) NO_THREAD_SAFETY_ANALYSIS {
    lookup_state ls;
    int err = path_lookup(name, WALK_PARENT, &ls);
    if (err)
        return err;
    // lookup_create returns with the parent's i_mutex held, even on error, so both exits unlock
    // it.
    dentry *d = lookup_create(&ls, 0);
    err = (int)PTR_ERR(d);
    if (IS_ERR(d))
        goto out_unlock;
    mode &= ~(unsigned)current_umask();
    err = mnt_want_write(ls.path.mnt);
    if (!err) {
        err = vfs_mknod(ls.path.dentry->d_inode, d, (int)(S_IFSOCK | mode), 0);
        mnt_drop_write(ls.path.mnt);
    }
    if (err) {
        dput(d);
        goto out_unlock;
    }
    // The path keeps its mount reference but swaps the parent directory for the new node, so the
    // caller owns one dentry and one mount reference.
    mutex_unlock(&ls.path.dentry->d_inode->i_mutex);
    dput(ls.path.dentry);
    ls.path.dentry = d;
    *res = ls.path;
    return 0;
out_unlock:
    mutex_unlock(&ls.path.dentry->d_inode->i_mutex);
    path_put(&ls.path);
    return err == -EEXIST ? -EADDRINUSE : err;
}

static int unix_sock_bind(socket *sock, sockaddr *uaddr, int addr_len) {
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    sockaddr_un *sun = (sockaddr_un *)uaddr;
    if (sun->sun_family != AF_UNIX)
        return -EINVAL;
    if (addr_len == (int)sizeof(u16))
        return unix_auto_bind(sock);
    u32 hash = 0;
    int err = unix_address_check(sun, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;
    mutex_lock(&u->readlock);
    err = -EINVAL;
    if (u->addr)
        goto out;
    {
        unix_bound_name *addr = unix_new_name(sun, addr_len, hash ^ (u32)sk->sock_type);
        err = -ENOMEM;
        if (!addr)
            goto out;
        path node = {};
        list_head *list;
        if (sun->sun_path[0]) {
            // The node takes the permissions of the socket's own inode less the umask: 0777 with
            // umask 022 gives 0755.
            unsigned mode = socket_inode(sock)->i_mode & ~current_umask() & 07777;
            err = unix_make_node(sun->sun_path, mode, &node);
            if (err) {
                unix_release_addr(addr);
                goto out;
            }
            // The marker stands in for a name hash; the list is chosen by inode number, since that
            // is what unix_find_by_inode has to go on.
            addr->hash = UNIX_HASH_PATH;
            list = &unix_table[node.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
            spin_lock(&unix_table_lock);
            u->sock_dentry = node.dentry;
            u->sock_mnt = node.mnt;
        } else {
            spin_lock(&unix_table_lock);
            err = -EADDRINUSE;
            // Search and insertion share one hold of the table lock, so two sockets cannot both
            // take the name.
            if (__unix_find_abstract(sock_net(sk), sun, addr_len, sk->sock_type, hash)) {
                spin_unlock(&unix_table_lock);
                unix_release_addr(addr);
                goto out;
            }
            list = &unix_table[addr->hash];
        }
        // addr is set between removal and insertion, so a search never meets a hashed socket
        // without a name.
        __unix_remove_socket(sk);
        u->addr = addr;
        __unix_insert_socket(list, sk);
        spin_unlock(&unix_table_lock);
        err = 0;
    }
out:
    mutex_unlock(&u->readlock);
    return err;
}

// Returns a held socket, or nullptr with *error set. net narrows abstract names only; a path is
// found by inode alone.
extern "C" sock *unix_find_target(net_namespace *net, sockaddr_un *sun, int len, int type,
                                  u32 hash, int *error) {
    struct sock *u = nullptr;
    int err;
    path p;
    if (sun->sun_path[0]) {
        err = kern_path(sun->sun_path, WALK_FOLLOW, &p);
        if (err)
            goto fail;
        inode *ino = p.dentry->d_inode;
        err = inode_permission(ino, UNIX_MAY_WRITE);
        if (err)
            goto put_fail;
        // A node can outlive its socket, since teardown does not unlink it. Such a path is refused
        // like one that is no socket at all.
        err = -ECONNREFUSED;
        if (!S_ISSOCK(ino->i_mode))
            goto put_fail;
        u = unix_find_by_inode(ino);
        if (!u)
            goto put_fail;
        if (u->sock_type == type)
            touch_atime(p.mnt, p.dentry);
        path_put(&p);
        err = -EPROTOTYPE;
        if (u->sock_type != type) {
            sock_put(u);
            goto fail;
        }
    } else {
        err = -ECONNREFUSED;
        u = unix_lookup_abstract(net, sun, len, type, hash);
        if (!u)
            goto fail;
        unix_sock *us = unix_sk(u);
        if (us->sock_dentry)
            touch_atime(us->sock_mnt, us->sock_dentry);
    }
    return u;
put_fail:
    path_put(&p);
fail:
    *error = err;
    return nullptr;
}
EXPORT_KSYM(unix_find_target);

static bool unix_wants_creds(socket *sock) { return (sock->flags >> SOCK_PASSCRED) & 1; }

// Both state locks, lower address first.
static void unix_lock_pair(sock *a, sock *b) NO_THREAD_SAFETY_ANALYSIS {
    // One lock is enough when there is no second socket or both are the same, as locking it twice
    // would hang. Otherwise the address order stops two tasks that connect to each other from
    // deadlocking.
    if (a == b || !b) {
        spin_lock(&unix_sk(a)->lock);
        return;
    }
    if (a < b) {
        spin_lock(&unix_sk(a)->lock);
        spin_lock(&unix_sk(b)->lock);
    } else {
        spin_lock(&unix_sk(b)->lock);
        spin_lock(&unix_sk(a)->lock);
    }
}
static void unix_unlock_pair(sock *a, sock *b) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(&unix_sk(a)->lock);
    if (a != b && b)
        spin_unlock(&unix_sk(b)->lock);
}

// Called by unix_dgram_set_peer after the state locks are released. With an empty queue nothing
// happens; otherwise the messages are dropped, waiters for room are woken, and other gets
// ECONNRESET if it is alive and still connected to sk.
extern "C" void unix_dgram_peer_gone(sock *sk, sock *other) {
    if (!skb_queue_empty(&sk->rx_queue)) {
        skb_queue_purge(&sk->rx_queue);
        wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            other->pending_err = ECONNRESET;
            other->on_error(other);
        }
    }
}

extern "C" int unix_dgram_set_peer(socket *sock, sockaddr *addr, int alen,
                                   int flags) {
    struct sock *sk = sock->sk;
    sockaddr_un *sun = (sockaddr_un *)addr;
    struct sock *other = nullptr;
    int err;
    if (addr->sa_family != AF_UNSPEC) {
        u32 hash = 0;
        err = unix_address_check(sun, alen, &hash);
        if (err < 0)
            return err;
        alen = err;
        if (unix_wants_creds(sock) && !unix_sk(sk)->addr && (err = unix_auto_bind(sock)))
            return err;
    restart:
        other = unix_find_target(sock_net(sk), sun, alen, sock->type, hash, &err);
        if (!other)
            return err;
        unix_lock_pair(sk, other);
        // Teardown takes a socket off the table before marking it dead, so a new search cannot
        // return the same one.
        if (sock_flag(other, SOCK_DEAD)) {
            unix_unlock_pair(sk, other);
            sock_put(other);
            goto restart;
        }
        if (unix_peer(other) && unix_peer(other) != sk) {
            unix_unlock_pair(sk, other);
            sock_put(other);
            return -EPERM;
        }
    } else {
        unix_lock_pair(sk, nullptr);
    }
    struct sock *old = unix_peer(sk);
    // The reference from unix_find_target now belongs to the peer field. The one on the old peer
    // is dropped below, even when both are the same socket.
    unix_sk(sk)->peer = other;
    unix_unlock_pair(sk, other);
    if (old && old != other) {
        unix_dgram_peer_gone(sk, old);
        sock_put(old);
    } else if (old) {
        sock_put(old);
    }
    return 0;
}

extern "C" int unix_conn_connect(socket *sock, sockaddr *uaddr, int addr_len,
                                 int flags) NO_THREAD_SAFETY_ANALYSIS {
    sockaddr_un *sun = (sockaddr_un *)uaddr;
    struct sock *sk = sock->sk;
    net_namespace *net = sock_net(sk);
    unix_sock *u = unix_sk(sk);
    struct sock *other = nullptr;
    skbuff *skb = nullptr;
    struct sock *newsk;
    u32 hash = 0;
    int st;
    long timeo;
    int err = unix_address_check(sun, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;
    if (unix_wants_creds(sock) && !u->addr && (err = unix_auto_bind(sock)))
        return err;
    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    err = -ENOMEM;
    // The server's end and the buffer that announces it are allocated before any lock, as that may
    // sleep. On success the first reference to newsk waits on the listener's queue for accept, and
    // the client holds a second one through its peer field.
    newsk = unix_sock_alloc(net, nullptr);
    if (!newsk)
        goto out;
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    if (!skb)
        goto out;
restart:
    other = unix_find_target(net, sun, addr_len, sk->sock_type, hash, &err);
    if (!other)
        goto out;
    spin_lock(&unix_sk(other)->lock);
    if (sock_flag(other, SOCK_DEAD)) {
        spin_unlock(&unix_sk(other)->lock);
        sock_put(other);
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN || (other->shutdown_bits & RCV_SHUTDOWN))
        goto out_unlock;
    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        if (!timeo)
            goto out_unlock;
        // Returns with other's lock released, so the exits after it skip out_unlock. The listener
        // may have changed during the sleep, hence the fresh search.
        timeo = unix_wait_peer_space(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
        sock_put(other);
        goto restart;
    }
    // Read without the client's own lock; the second test below, under that lock, catches another
    // connect on this socket that won in between.
    st = sk->sk_state;
    if (st == TCP_ESTABLISHED) {
        err = -EISCONN;
        goto out_unlock;
    }
    if (st != TCP_CLOSE) {
        err = -EINVAL;
        goto out_unlock;
    }
    // The listener's lock comes first and the client's second, without regard to addresses. A
    // socket that connects to itself does not get here, because its state is TCP_LISTEN and the
    // test above refuses it.
    spin_lock(&u->lock);
    if (sk->sk_state != st) {
        spin_unlock(&u->lock);
        spin_unlock(&unix_sk(other)->lock);
        sock_put(other);
        goto restart;
    }
    {
        unix_sock *newu = unix_sk(newsk);
        unix_sock *otheru = unix_sk(other);
        sock_hold(sk);
        newu->peer = sk;
        newsk->sk_state = TCP_ESTABLISHED;
        newsk->sock_type = sk->sock_type;
        unix_record_own_creds(newsk);
        newsk->waitq = &newu->peer_wait;
        // The accepted end answers with the listener's name but stays on the unbound list, so
        // searches still find the listener.
        if (otheru->addr) {
            atomic_inc(&otheru->addr->refcnt);
            newu->addr = otheru->addr;
        }
        if (otheru->sock_dentry) {
            newu->sock_dentry = dentry_get(otheru->sock_dentry);
            newu->sock_mnt = mntget(otheru->sock_mnt);
        }
        unix_copy_peer_creds(sk, other);
        sock->state = SS_CONNECTED;
        sk->sk_state = TCP_ESTABLISHED;
        sock_hold(newsk);
        u->peer = newsk;
    }
    spin_unlock(&u->lock);
    spin_lock(&other->rx_queue.lock);
    // The listener's lock has been held since the SOCK_DEAD test, so a teardown that follows finds
    // this buffer when it drains the queue.
    __skb_queue_tail(&other->rx_queue, skb);
    spin_unlock(&other->rx_queue.lock);
    spin_unlock(&unix_sk(other)->lock);
    other->on_data(other, 0);
    sock_put(other);
    return 0;
out_unlock:
    spin_unlock(&unix_sk(other)->lock);
// Reached with other unlocked, or null when the search failed. newsk was not queued, so it is torn
// down here, which also takes it off the unbound list.
out:
    kfree_skb(skb);
    if (newsk)
        unix_sock_teardown(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

static int unix_pair(socket *socka, socket *sockb) {
    struct sock *ska = socka->sk, *skb = sockb->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_sk(ska)->peer = skb;
    unix_sk(skb)->peer = ska;
    unix_record_own_creds(ska);
    unix_record_own_creds(skb);
    if (ska->sock_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

static int unix_sock_listen(socket *sock, int backlog) {
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (!u->addr)
        return -EINVAL;
    spin_guard g(&u->lock);
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    // A larger limit may make room for connects that sleep on a full queue.
    if (backlog > sk->accept_limit)
        wake_up_interruptible_all(&u->peer_wait);
    // Clamped to the 16-bit field: 70000 becomes 65535 and -1 becomes 0.
    sk->accept_limit = (u16)(backlog > 0xffff ? 0xffff : backlog < 0 ? 0 : backlog);
    sk->sk_state = TCP_LISTEN;
    unix_record_own_creds(sk);
    return 0;
}

// The callback lock keeps wake-ups from seeing a half-made switch; unix_wake_async and teardown
// take the same lock.
static void unix_graft(sock *sk, socket *parent) {
    write_lock_bh(&sk->sk_callback_lock);
    sk->waitq = &parent->wait;
    parent->sk = sk;
    sk->file_socket = parent;
    write_unlock_bh(&sk->sk_callback_lock);
}

static int unix_sock_accept(socket *sock, socket *newsock, int flags) {
    struct sock *sk = sock->sk;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    int err = 0;
    skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    // No buffer and no error means that receiving was shut down, which is reported as -EINVAL.
    if (!skb)
        return err ? err : -EINVAL;
    // The buffer matters only for its owner, the socket that connect built, so that pointer is
    // read before the buffer is freed.
    struct sock *tsk = skb->owner_sock;
    skb_free_datagram(sk, skb);
    wake_up_interruptible(&unix_sk(sk)->peer_wait);
    spin_guard g(&unix_sk(tsk)->lock);
    newsock->state = SS_CONNECTED;
    unix_graft(tsk, newsock);
    return 0;
}

static int unix_sock_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
    struct sock *sk = sock->sk;
    sockaddr_un *sun = (sockaddr_un *)uaddr;
    if (peer) {
        sk = unix_peer(sk);
        if (!sk)
            return -ENOTCONN;
    }
    spin_guard g(&unix_sk(sk)->lock);
    unix_bound_name *addr = unix_sk(sk)->addr;
    if (!addr) {
        sun->sun_family = AF_UNIX;
        sun->sun_path[0] = 0;
        *uaddr_len = (int)sizeof(u16);
    } else {
        memcpy(sun, &addr->name, addr->len);
        *uaddr_len = addr->len;
    }
    return 0;
}

static void unix_wake_async(sock *sk, int how, int band) {
    read_lock(&sk->sk_callback_lock);
    if (sock_flag(sk, SOCK_FASYNC) && sk->file_socket)
        sock_wake_async(sk->file_socket, how, band);
    read_unlock(&sk->sk_callback_lock);
}

static int unix_sock_shutdown(socket *sock, int how) {
    struct sock *sk = sock->sk;
    // Maps how 0, 1 and 2 to the bits 1, 2 and 3; how 3 gives 0 and returns without effect.
    int mode = (how + 1) & 3;
    if (!mode)
        return 0;
    unix_sock *u = unix_sk(sk);
    struct sock *other;
    {
        spin_guard g(&u->lock);
        sk->shutdown_bits |= mode;
        other = unix_peer(sk);
        // Held because the peer is used after the lock is gone. The two state locks are not nested
        // here, so their order does not matter.
        if (other)
            sock_hold(other);
    }
    sk->on_state_change(sk);
    if (other && (sk->sock_type == SOCK_STREAM || sk->sock_type == SOCK_SEQPACKET)) {
        // What one end stops sending, the other stops receiving: how 1 gives this socket
        // SEND_SHUTDOWN and the peer RCV_SHUTDOWN, and POLL_IN lets a reader notice the end.
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        {
            spin_guard g(&unix_sk(other)->lock);
            other->shutdown_bits |= peer_mode;
        }
        other->on_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            unix_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            unix_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

// Uses up the caller's reference to sk. embryo marks a socket that was connected but not accepted,
// whose client gets ECONNRESET even with nothing unread.
extern "C" void unix_sock_teardown(sock *sk, int embryo) {
    unix_sock *u = unix_sk(sk);
    spin_lock(&unix_table_lock);
    __unix_remove_socket(sk);
    spin_unlock(&unix_table_lock);

    dentry *d;
    vfsmount *mnt;
    int state;
    struct sock *peer;
    {
        spin_guard g(&u->lock);
        write_lock_bh(&sk->sk_callback_lock);
        sock_set_flag(sk, SOCK_DEAD);
        sk->file_socket = nullptr;
        sk->waitq = nullptr;
        write_unlock_bh(&sk->sk_callback_lock);
        sk->shutdown_bits = SHUTDOWN_MASK;
        d = u->sock_dentry;
        mnt = u->sock_mnt;
        u->sock_dentry = nullptr;
        u->sock_mnt = nullptr;
        // Kept for the drain below: a listener's queue holds unaccepted sockets, other queues hold
        // messages.
        state = sk->sk_state;
        sk->sk_state = TCP_CLOSE;
        peer = u->peer;
        u->peer = nullptr;
    }
    wake_up_interruptible_all(&u->peer_wait);
    if (peer) {
        if (sk->sock_type == SOCK_STREAM || sk->sock_type == SOCK_SEQPACKET) {
            {
                spin_guard g(&unix_sk(peer)->lock);
                peer->shutdown_bits = SHUTDOWN_MASK;
                // Unread data means that some of the peer's writes are lost, so it gets an error
                // and not a plain end of stream.
                if (!skb_queue_empty(&sk->rx_queue) || embryo)
                    peer->pending_err = ECONNRESET;
            }
            peer->on_state_change(peer);
            unix_wake_async(peer, SOCK_WAKE_WAITD, POLL_HUP);
        }
        sock_put(peer);
    }
    skbuff *skb;
    while ((skb = skb_dequeue(&sk->rx_queue))) {
        // Goes one level deep: an unaccepted socket is in TCP_ESTABLISHED, so its own queue holds
        // plain messages.
        if (state == TCP_LISTEN)
            unix_sock_teardown(skb->owner_sock, 1);
        kfree_skb(skb);
    }
    if (d) {
        dput(d);
        mntput(mnt);
    }
    sock_put(sk);
    // Runs last, because this close may have left sockets that are reachable only through
    // descriptors still in flight.
    if (unix_tot_inflight)
        unix_gc_run();
}
EXPORT_KSYM(unix_sock_teardown);

static int unix_sock_release(socket *sock) {
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    sock->sk = nullptr;
    unix_sock_teardown(sk, 0);
    return 0;
}

#define UNIX_OPS(name, connect_, accept_, poll_, listen_, send_, recv_) \
    extern const proto_socket_ops name = { \
        .family = AF_UNIX, \
        .release = unix_sock_release, \
        .bind = unix_sock_bind, \
        .connect = connect_, \
        .socketpair = unix_pair, \
        .accept = accept_, \
        .getname = unix_sock_getname, \
        .poll = poll_, \
        .ioctl = unix_sock_ioctl, \
        .listen = listen_, \
        .shutdown = unix_sock_shutdown, \
        .setsockopt = sock_no_setsockopt, \
        .getsockopt = sock_no_getsockopt, \
        .sendmsg = send_, \
        .recvmsg = recv_, \
        .mmap = sock_no_mmap, \
        .sendpage = sock_no_sendpage, \
    }

UNIX_OPS(unix_stream_ops, unix_conn_connect, unix_sock_accept, unix_conn_poll, unix_sock_listen,
         unix_stream_send, unix_stream_receive);
UNIX_OPS(unix_dgram_ops, unix_dgram_set_peer, sock_no_accept, unix_dgram_poll_mask,
         sock_no_listen, unix_dgram_send, unix_dgram_receive);
// Connection set-up is that of a stream, while poll comes from the datagram side.
UNIX_OPS(unix_seqpacket_ops, unix_conn_connect, unix_sock_accept, unix_dgram_poll_mask,
         unix_sock_listen, unix_seqpacket_send, unix_seqpacket_receive);

// /proc/net/unix.

#define UNIX_SEQ_START ((void *)1)

struct unix_seq_iter {
    net_seq_private p;
    int bucket;
};

static sock *unix_seq_idx(seq_file *seq, loff_t pos) {
    net_namespace *net = seq_file_net(seq);
    loff_t off = 0;
    for (int i = 0; i <= UNIX_HASH_SIZE; i++) {
        unix_sock *u;
        list_for_each_entry(u, &unix_table[i], table_link) {
            if (!net_eq(sock_net(&u->sk), net))
                continue;
            if (off++ == pos) {
                ((unix_seq_iter *)seq->private_data)->bucket = i;
                return &u->sk;
            }
        }
    }
    return nullptr;
}

// Taken here, let go in stop.
static void *unix_proc_start(seq_file *seq, loff_t *pos) ACQUIRE(unix_table_lock) {
    spin_lock(&unix_table_lock);
    // Position 0 is the header line, so socket n, counted from 0, stands at n + 1: *pos 3 asks for
    // socket 2.
    return *pos ? unix_seq_idx(seq, *pos - 1) : UNIX_SEQ_START;
}

static void *unix_proc_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    if (v == UNIX_SEQ_START)
        return unix_seq_idx(seq, 0);
    net_namespace *net = seq_file_net(seq);
    unix_seq_iter *iter = (unix_seq_iter *)seq->private_data;
    unix_sock *u = unix_sk((sock *)v);
    int i = iter->bucket;
    // Finishes the list after v first, then takes the later lists from their heads. v stays
    // linked, since the table lock is held from start to stop.
    list_head *at = &u->table_link;
    for (; i <= UNIX_HASH_SIZE; i++, at = &unix_table[i - 1]) {
        if (i != iter->bucket)
            at = &unix_table[i];
        for (list_head *n = at->next; n != &unix_table[i]; n = n->next) {
            unix_sock *c = list_entry(n, unix_sock, table_link);
            if (net_eq(sock_net(&c->sk), net)) {
                iter->bucket = i;
                return &c->sk;
            }
        }
    }
    return nullptr;
}

static void unix_proc_stop(seq_file *seq, void *v) RELEASE(unix_table_lock) {
    spin_unlock(&unix_table_lock);
}

static int unix_proc_show(seq_file *seq, void *v) {
    if (v == UNIX_SEQ_START) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    struct sock *s = (sock *)v;
    unix_sock *u = unix_sk(s);
    spin_guard g(&u->lock);
    int st;
    // A socket that connect has built and accept has not yet taken has no file_socket; once
    // established it shows as SS_CONNECTING.
    if (s->file_socket)
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
    else
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : 4;
    // Kernel addresses only for the administrator; others read zeros.
    unsigned long num = capable(PRIV_ADMIN) ? (unsigned long)s : 0;
    seq_printf(seq, "%08lx: %08X %08X %08X %04X %02X %5lu", num, atomic_read(&s->sock_refs), 0,
               s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sock_type, st, sock_i_ino(s));
    if (u->addr) {
        // Abstract names print @ for the leading zero, as in @00001 from automatic binding. Paths
        // lose their terminator: /a is stored with length 5 and prints 5 - 2 - 1 = 2 characters.
        int len = u->addr->len - (int)sizeof(u16);
        const char *p = u->addr->name.sun_path;
        seq_putc(seq, ' ');
        int i = 0;
        if (!p[0]) {
            seq_putc(seq, '@');
            i = 1;
        } else {
            len--;
        }
        for (; i < len; i++)
            seq_putc(seq, p[i]);
    }
    seq_putc(seq, '\n');
    return 0;
}

static const seq_iter_ops unix_seq_ops = {
    .start = unix_proc_start,
    .stop = unix_proc_stop,
    .next = unix_proc_next,
    .show = unix_proc_show,
};

static int unix_proc_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &unix_seq_ops, sizeof(unix_seq_iter));
}

static const file_operations unix_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = unix_proc_open,
    .release = seq_release_net,
};

// Per namespace: the sysctl and the /proc file.

static sysctl_table unix_sysctl_table[] = {
    { .binary_id = 2, .name = "max_dgram_qlen", .data = nullptr, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec },
    {},
};
static const sysctl_path unix_sysctl_path[] = { { "net", 3 }, { "unix", 1 }, {} };

static int unix_ns_init(net_namespace *net) {
    unix_net *un = unix_net_of(net);
    un->max_dgram_qlen = 10;
    // Each namespace needs its own copy, because data points to that namespace's own limit.
    sysctl_table *tbl = (sysctl_table *)kmemdup(unix_sysctl_table, sizeof(unix_sysctl_table),
                                                GFP_KERNEL);
    if (!tbl)
        return -ENOMEM;
    tbl[0].data = &un->max_dgram_qlen;
    un->sysctl_hdr = register_net_sysctl_table(net, unix_sysctl_path, tbl);
    if (!un->sysctl_hdr) {
        kfree(tbl);
        return -ENOMEM;
    }
    // A failure here undoes the earlier steps in reverse: the table is freed only after its
    // registration is gone.
    if (!proc_net_fops_create(net, "unix", 0444, &unix_proc_fops)) {
        unregister_net_sysctl_table(un->sysctl_hdr);
        kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void unix_ns_exit(net_namespace *net) {
    unix_net *un = unix_net_of(net);
    // Fetched before unregistering, after which the header must not be read.
    sysctl_table *tbl = un->sysctl_hdr->caller_table;
    unregister_net_sysctl_table(un->sysctl_hdr);
    kfree(tbl);
    proc_net_remove(net, "unix");
}

static pernet_ops unix_net_ops = {
    .init = unix_ns_init,
    .exit = unix_ns_exit,
    .id = &unix_net_id,
    .size = sizeof(unix_net),
};

static const sock_family unix_family_ops = {
    .family = AF_UNIX,
    .create = unix_sock_create,
};

static int __init af_unix_init(void) {
    // The lists must be ready before sock_register lets sockets be created, as unix_sock_alloc
    // links each one in.
    for (auto &l : unix_table)
        INIT_LIST_HEAD(&l);
    int err = proto_register(&unix_proto, 1);
    if (err) {
        printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        return err;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}
fs_initcall(af_unix_init);

// Undoes af_unix_init.
extern "C" void unix_family_exit(void) {
    // The family goes first, so that no new socket is allocated from a proto that is being
    // removed.
    sock_unregister(AF_UNIX);
    proto_unregister(&unix_proto);
    unregister_pernet_subsys(&unix_net_ops);
}
