// Sockets as files: the family registry, "sockfs" with its socket inodes,
// the socket file operations and ioctl dispatch, the socket system calls
// with their multiplexer, the kernel socket calls, asynchronous
// notification and the receive time stamps and drop counts as control
// messages.
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/utils.h>
#include <xumel/aio.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/seq_file.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kmod.h>
#include <xumel/libfs.h>
#include <xumel/module.h>
#include <xumel/mount.h>
#include <xumel/mutex.h>
#include <xumel/nsproxy.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/splice.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <asm/uaccess.h>

#include "core/sock_internal.h"
#include "socket_internal.h"

// Sockets live as inodes on a private mounted filesystem, each allocated together with its inode,
// and are reached through files whose operation table identifies them as sockets. A creation call
// picks the address family from a table, loading its module if the slot is empty, and lets the
// family fill in the protocol operations. A descriptor is then reserved, a file is bound to the
// socket, and the file is installed last. Later calls look the socket up by descriptor, copy
// addresses and headers in, call the protocol's operation, copy results out and drop the file
// reference if one was taken. Kernel callers use the same operations without a descriptor, raising
// the address limit where the protocol would copy from user memory. Once a file is bound,
// releasing that file is what releases the socket.
#define SOCKFS_MAGIC 0x534F434B

// Socket files use this as their open operation, so a second open through the inode, for example
// by way of a descriptor link in procfs, fails with -ENXIO. Sockets get their files from
// socket_bind_file, which does not go through open.
static int sock_no_open(inode *ino, file *f) { return -ENXIO; }

const file_operations socket_open_refusing_fops = {
    .seek = no_llseek,
    .open = sock_no_open,
};

// A socket and its inode are one object.
struct socket_alloc {
    // Both conversions below go by member offsets with container_of, so they hold only for a
    // socket or inode embedded in this structure. A socket built elsewhere must not be given to
    // socket_inode, nor an inode of another filesystem to socket_of_inode.
    socket sock;
    inode vfs_inode;
};

extern "C" socket *socket_of_inode(inode *ino) {
    return &container_of(ino, socket_alloc, vfs_inode)->sock;
}
EXPORT_KSYM(socket_of_inode);

extern "C" inode *socket_inode(socket *sock) {
    return &container_of(sock, socket_alloc, sock)->vfs_inode;
}
EXPORT_KSYM(socket_inode);

// Raised in socket_new and lowered in sock_release, so it counts bare and half-built sockets too,
// not just those with a descriptor.
int sockets_in_use;

// Families.
static DEFINE_SPINLOCK(net_family_lock);
// Indexed by family number, a null slot meaning not registered. Writers hold net_family_lock;
// socket_create_common reads without it, under rcu_read_lock. The table keeps the caller's pointer
// and not a copy, so the family structure must outlive its registration.
static const sock_family *net_families[NPROTO];

// The first registration of a family wins: a second one for the same number gets -EEXIST and
// leaves the slot as it was. Numbers from NPROTO upward are refused with -ENOBUFS before the table
// is touched.
extern "C" int sock_register(const sock_family *fam) {
    if (fam->family >= NPROTO) {
        printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", fam->family, NPROTO);
        return -ENOBUFS;
    }
    int err = 0;
    {
        spin_guard g(&net_family_lock);
        if (net_families[fam->family])
            err = -EEXIST;
        else
            WRITE_ONCE(net_families[fam->family], fam);
    }
    printk(KERN_INFO "NET: Registered protocol family %d\n", fam->family);
    return err;
}
EXPORT_KSYM(sock_register);

extern "C" void sock_unregister(int family) {
    // An out-of-range family here is a programming error in the caller, hence the BUG_ON where
    // sock_register returns an error.
    BUG_ON(family < 0 || family >= NPROTO);
    {
        spin_guard g(&net_family_lock);
        net_families[family] = nullptr;
    }
    // The wait must follow the clearing of the slot. New lookups then find null, and the wait is
    // for those that had already read the old pointer, so that the caller can let the family
    // structure go afterwards.
    synchronize_sched();
    printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}
EXPORT_KSYM(sock_unregister);

// sockfs.
static kmem_cache *sock_inode_cachep;
// The one internal mount of sockfs, made at boot. Its superblock supplies the inode of each socket
// and its root is the parent of each socket's dentry, so no socket can be created before it is
// set.
static vfsmount *sock_mnt;

static inode *sock_alloc_inode(super_block *sb) {
    socket_alloc *ei = (socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    // The slab constructor sets up the inode part once for an object, not on each allocation, so a
    // reused object still carries its last socket's fields. They are reset here; a field added to
    // the socket that needs a starting value belongs here as well.
    init_waitqueue_head(&ei->sock.wait);
    ei->sock.fasync_list = nullptr;
    ei->sock.state = SS_UNCONNECTED;
    ei->sock.flags = 0;
    ei->sock.ops = nullptr;
    ei->sock.sk = nullptr;
    ei->sock.file = nullptr;
    return &ei->vfs_inode;
}

static void sock_destroy_inode(inode *ino) {
    kmem_cache_free(sock_inode_cachep, container_of(ino, socket_alloc, vfs_inode));
}

static void sock_inode_ctor(void *obj) {
    socket_alloc *ei = (socket_alloc *)obj;
    // Runs when the cache sets up an object, not each time one is handed out. What it initialises
    // therefore has to be back in its initial state when the inode is freed.
    inode_init_once(&ei->vfs_inode);
}

static const super_block_ops sockfs_ops = {
    .inode_alloc = sock_alloc_inode,
    .inode_free = sock_destroy_inode,
    .statfs = simple_statfs,
};

static int sockfs_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                         vfsmount *mnt) {
    return get_sb_pseudo(type, "socket:", &sockfs_ops, SOCKFS_MAGIC, mnt);
}

static fs_type sock_fs_type = {
    .name = "sockfs",
    .get_sb = sockfs_get_sb,
    .kill_super = kill_anon_super,
};

static int sockfs_delete_dentry(dentry *d) {
    // Puts back the flag that socket_bind_file cleared. The dentry then counts as unhashed at its
    // last put and is freed instead of being kept in the cache for a later lookup.
    d->d_flags |= DCACHE_UNHASHED;
    return 0;
}

static char *sockfs_dname(dentry *d, char *buf, int buflen) {
    // The name is made when somebody asks for it, from the inode number, so that creating a socket
    // formats no string. A socket with inode number 4711 reads as "socket:[4711]".
    return dentry_name_format(d, buf, buflen, "socket:[%lu]", d->d_inode->i_ino);
}

static const dentry_ops sockfs_dentry_operations = {
    .delete_op = sockfs_delete_dentry,
    .synthetic_name = sockfs_dname,
};

// A bare socket: its inode on sockfs, no protocol socket, no operations.
static socket *socket_new(void) {
    inode *ino = new_inode(sock_mnt->mnt_sb);
    if (!ino)
        return nullptr;
    socket *sock = socket_of_inode(ino);
    ino->i_mode = S_IFSOCK | S_IRWXUGO;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_state = I_DIRTY;
    // Matched by the decrement in sock_release. A socket from here must therefore be given up
    // through sock_release and not by a bare iput of its inode, or the count stays too high.
    sockets_in_use++;
    return sock;
}

// Ends a socket in either of two states. Without a file it drops the inode itself; with one it is
// being called from the file's release, and the dentry still holds the inode. A socket whose ops
// are null skips the protocol's release and the module reference, which lets half-built sockets
// take this path.
extern "C" void sock_release(socket *sock) {
    if (sock->ops) {
        // The owner is read before ops is cleared, and its reference is dropped after the release
        // operation has returned, because that operation's code may lie in the very module being
        // let go.
        module *owner = sock->ops->owner;
        sock->ops->release(sock);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->fasync_list)
        printk(KERN_ERR "sock_release: fasync list not empty!\n");
    sockets_in_use--;
    // No file means no dentry refers to the inode, so this iput drops the reference that
    // socket_new obtained. The memory holding sock may be gone after it, hence the return.
    if (!sock->file) {
        iput(socket_inode(sock));
        return;
    }
    // The inode is left to the dentry's final put. An iput here would drop a reference that
    // belongs to the dentry.
    sock->file = nullptr;
}
EXPORT_KSYM(sock_release);

// Builds a socket in steps: check the numbers, make a bare socket, find the family, let it create
// the protocol side, then pin the module that owns the operations. On success *res holds a socket
// with ops set and one reference on their owner; on failure *res is not written and everything
// taken is given back.
extern "C" int socket_create_common(net_namespace *net, int family, int type, int protocol,
                                    socket **res, int kern) {
    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    // The cast folds the negative check into the upper bound: a type of -1 becomes 4294967295 and
    // is refused like any other that is too large.
    if ((unsigned)type >= SOCK_MAX)
        return -EINVAL;
    // An old way to ask for packet sockets, still accepted by switching the family. The log line
    // appears for the first such call and then no more, as warned is static.
    if (family == AF_INET && type == SOCK_PACKET) {
        static int warned;
        if (!warned) {
            warned = 1;
            printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        family = AF_PACKET;
    }
    socket *sock = socket_new();
    if (!sock) {
        if (net_ratelimit())
            printk(KERN_WARNING "socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = (short)type;
    // Loading a module can sleep, so it is tried before the read section begins. The result is not
    // checked: the slot is read again below, and a failed load shows up there as a null pointer.
    if (!READ_ONCE(net_families[family]))
        request_module("net-pf-%d", family);
    int err;
    rcu_read_lock();
    const sock_family *pf = READ_ONCE(net_families[family]);
    err = -EAFNOSUPPORT;
    // The module reference has to be taken inside the read section, while the family pointer is
    // still known to be valid. After that the reference keeps the family in place, and create can
    // run, and sleep, outside the section.
    if (!pf || !try_module_get(pf->owner)) {
        rcu_read_unlock();
        goto out_release;
    }
    rcu_read_unlock();
    err = pf->create(net, sock, protocol);
    if (err < 0)
        goto out_module_put;
    // Two references are in play. The one on the family lasts for this function; the one on the
    // owner of the operations lasts as long as the socket and is dropped in sock_release. They may
    // be on different modules, since create chooses the operations.
    if (!try_module_get(sock->ops->owner)) {
        err = -EAFNOSUPPORT;
        goto out_module_put;
    }
    module_put(pf->owner);
    *res = sock;
    return 0;
out_module_put:
    // With ops cleared, sock_release neither calls the protocol's release nor drops a module
    // reference, which is right on this path because the one on the operations' owner was not
    // obtained.
    sock->ops = nullptr;
    module_put(pf->owner);
out_release:
    sock_release(sock);
    return err;
}
EXPORT_KSYM(socket_create_common);

static net_namespace *current_net(void) { return current->ns_set->net_ns; }

// Creates in the network namespace of the calling task, whereas sock_create_kern uses the initial
// one whoever calls.
extern "C" int sock_create(int family, int type, int protocol, socket **res) {
    return socket_create_common(current_net(), family, type, protocol, res, 0);
}
EXPORT_KSYM(sock_create);

extern "C" int sock_create_kern(int family, int type, int protocol, socket **res) {
    return socket_create_common(&init_net, family, type, protocol, res, 1);
}
EXPORT_KSYM(sock_create_kern);

extern "C" int net_sock_create_kern(net_namespace *net, int family, int type, int protocol,
                                    socket **res) {
    return socket_create_common(net, family, type, protocol, res, 1);
}
EXPORT_KSYM(net_sock_create_kern);

// Makes a socket with a type but no family, operations or protocol socket, for callers such as
// kernel_accept that fill those in themselves. *res is written in either case, null when the
// allocation fails.
extern "C" int sock_create_lite(int family, int type, int protocol, socket **res) {
    socket *sock = socket_new();
    *res = sock;
    if (!sock)
        return -ENOMEM;
    sock->type = (short)type;
    return 0;
}
EXPORT_KSYM(sock_create_lite);

// Socket files.
static int socket_reserve_fd(file **fp, int flags) {
    // Reserves the number without a file behind it: a lookup of this descriptor finds nothing
    // until fd_install. That gives the callers room to fail and put back both the number and the
    // file.
    int fd = fd_alloc_from(0, flags & O_CLOEXEC);
    if (fd < 0)
        return fd;
    file *f = get_empty_filp();
    if (!f) {
        put_unused_fd((unsigned)fd);
        return -ENFILE;
    }
    *fp = f;
    return fd;
}

static int socket_bind_file(socket *sock, file *f, int flags) {
    // The empty name is enough because sockfs_dname produces the visible one on demand.
    hashed_name name = { 0, 0, (const unsigned char *)"" };
    dentry *d = d_alloc(sock_mnt->mnt_sb->s_root, &name);
    if (!d)
        return -ENOMEM;
    // Must be set before the dentry can lose its last reference, since the delete operation in
    // this table is what gets it freed.
    d->d_op = &sockfs_dentry_operations;
    // Never hashed, yet not unhashed: the last reference frees it through
    // its delete operation.
    d->d_flags &= ~DCACHE_UNHASHED;
    // From here the dentry holds the socket's inode, and sock->file tells sock_release so. The
    // allocation above is the one step that can fail, so an error return leaves the socket without
    // a file and still the caller's to release.
    d_instantiate(d, socket_inode(sock));
    sock->file = f;
    init_file(f, mntget(sock_mnt), d, file_can_read | file_can_write, &socket_file_ops);
    socket_inode(sock)->i_fop = &socket_file_ops;
    // Of the caller's flags only O_NONBLOCK is a property of the file. Close-on-exec belongs to
    // the descriptor and was dealt with when that was reserved.
    f->f_flags = O_RDWR | (flags & O_NONBLOCK);
    f->f_pos = 0;
    f->private_data = sock;
    return 0;
}

// Gives a socket its file and descriptor. On failure the socket is still the caller's, as in
// sys_socket, which then releases it; on success closing the descriptor's last reference releases
// it.
extern "C" int sock_map_fd(socket *sock, int flags) {
    file *f;
    int fd = socket_reserve_fd(&f, flags);
    if (fd < 0)
        return fd;
    int err = socket_bind_file(sock, f, flags);
    if (err < 0) {
        // The file has not been through init_file, so it has no dentry and no operations to
        // release; it goes back through the put for files that were never opened and not through
        // fput.
        file_put_unopened(f);
        put_unused_fd((unsigned)fd);
        return err;
    }
    fd_install((unsigned)fd, f);
    return fd;
}
EXPORT_KSYM(sock_map_fd);

// A file is known to be a socket by the address of its operation table. This works because
// socket_bind_file gives the same table to every socket file, so a second table for sockets would
// make this and the lookups reject them.
extern "C" bool is_sock_file(const file *f) { return f->f_op == &socket_file_ops; }
EXPORT_KSYM(is_sock_file);

static socket *sock_from_file(file *f, int *err) {
    if (is_sock_file(f))
        return (socket *)f->private_data;
    *err = -ENOTSOCK;
    return nullptr;
}

// Takes a reference on the file and returns its socket; the caller must end with an fput of
// sock->file. *err is written on failure alone: -EBADF for no open file, -ENOTSOCK for a file of
// another kind.
extern "C" socket *sockfd_lookup(int fd, int *err) {
    file *f = fget((unsigned)fd);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket *sock = sock_from_file(f, err);
    if (!sock)
        fput(f);
    return sock;
}
EXPORT_KSYM(sockfd_lookup);

// The lookup of the system calls. It avoids taking a file reference where the descriptor table is
// not shared, and fput_needed records which case it was. The pair must be passed on to
// sockfd_put_fast; on failure nothing is held and there is nothing to put.
static __always_inline socket *sockfd_lookup_fast(int fd, int *err, int *fput_needed) {
    file *f = fget_if_shared_fast((unsigned)fd, fput_needed);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    if (unlikely(!is_sock_file(f))) {
        *err = -ENOTSOCK;
        if (*fput_needed)
            fput(f);
        return nullptr;
    }
    // A socket file holds its socket from its making to its release.
    socket *sock = (socket *)f->private_data;
    __builtin_assume(sock != nullptr);
    return sock;
}

static void sockfd_put_fast(socket *sock, int fput_needed) {
    // Kept in a register across the call, not in a saved condition field,
    // which costs the frame its save and restore.
    asm("" : "+r"(fput_needed));
    if (fput_needed)
        fput(sock->file);
}

// Sends and receives.
static int sock_sendmsg_iocb(kiocb *iocb, socket *sock, msghdr *msg, size_t size) {
    return sock->ops->sendmsg(iocb, sock, msg, size);
}

// Sends synchronously: an iocb on the stack is handed to the protocol, and if that answers
// -EIOCBQUEUED the call waits for completion and returns the final result. The wait also keeps the
// stack iocb alive for as long as the protocol uses it.
extern "C" int sock_sendmsg(socket *sock, msghdr *msg, size_t size) {
    kiocb iocb;
    init_sync_kiocb(&iocb, nullptr);
    int ret = sock_sendmsg_iocb(&iocb, sock, msg, size);
    if (ret == -EIOCBQUEUED)
        ret = (int)wait_on_sync_kiocb(&iocb);
    return ret;
}
EXPORT_KSYM(sock_sendmsg);

extern "C" int sock_recvmsg(socket *sock, msghdr *msg, size_t size, int flags) {
    kiocb iocb;
    init_sync_kiocb(&iocb, nullptr);
    int ret = sock->ops->recvmsg(&iocb, sock, msg, size, flags);
    if (ret == -EIOCBQUEUED)
        ret = (int)wait_on_sync_kiocb(&iocb);
    return ret;
}
EXPORT_KSYM(sock_recvmsg);

// The asynchronous read and write of socket files.
static ssize_t sock_aio_rw(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos,
                           bool write) {
    // Sockets have no position, so a read or write at an offset is an error and is not quietly
    // taken as offset 0.
    if (pos != 0)
        return -ESPIPE;
    // read(2) and write(2) pass one segment.
    size_t size = likely(nr_segs == 1) ? iov->iov_len : iov_length(iov, nr_segs);
    // An empty read ends here without asking the protocol, so it does not block and takes no
    // message. An empty write goes on, since sending a datagram of no bytes is meaningful.
    if (!write && !size)
        return 0;
    file *f = iocb->ki_filp;
    socket *sock = (socket *)f->private_data;
    msghdr msg = {};
    msg.msg_iov = (iovec *)iov;
    msg.msg_iovlen = (u32)nr_segs;
    msg.msg_flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    if (write) {
        // On a SOCK_SEQPACKET socket each write is one record, so its end is marked; write(2) has
        // no flags argument with which the caller could say so.
        if (sock->type == SOCK_SEQPACKET)
            msg.msg_flags |= MSG_EOR;
        // The caller's own iocb is passed on, so unlike sock_sendmsg this can return -EIOCBQUEUED,
        // and waiting for completion is then up to the caller.
        return sock_sendmsg_iocb(iocb, sock, &msg, size);
    }
    return sock->ops->recvmsg(iocb, sock, &msg, size, (int)msg.msg_flags);
}

static ssize_t sock_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos) {
    return sock_aio_rw(iocb, iov, nr_segs, pos, false);
}

static ssize_t sock_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
                              loff_t pos) {
    return sock_aio_rw(iocb, iov, nr_segs, pos, true);
}

static unsigned sock_poll(file *f, poll_wait_table *wait) {
    socket *sock = (socket *)f->private_data;
    return sock->ops->poll(f, sock, wait);
}

static int sock_mmap(file *f, vm_area_struct *vma) {
    socket *sock = (socket *)f->private_data;
    return sock->ops->mmap(f, sock, vma);
}

// The release operation of a socket file, run when its last reference goes. It leads to
// sock_release with sock->file still set, which is the case where the inode is left to the dentry.
static int sock_close(inode *ino, file *f) {
    if (!ino) {
        printk(KERN_DEBUG "sock_close: NULL inode\n");
        return 0;
    }
    sock_release(socket_of_inode(ino));
    return 0;
}

static int sock_fasync(int fd, file *f, int on);

static ssize_t sock_sendpage(file *f, page *pg, int offset, size_t size, loff_t *ppos,
                             int more) {
    socket *sock = (socket *)f->private_data;
    int flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    // The caller has further pages to follow, and the protocol is told so that it may hold back a
    // partly filled packet.
    if (more)
        flags |= MSG_MORE;
    return kernel_sendpage(sock, pg, offset, size, flags);
}

static ssize_t sock_splice_read(file *f, loff_t *ppos, pipe_info *pipe, size_t len,
                                unsigned flags) {
    socket *sock = (socket *)f->private_data;
    // Splicing out is optional for a protocol, so its absence is an ordinary error.
    if (!sock->ops->splice_read)
        return -EINVAL;
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

// The ioctl hooks of modules the image does not carry.
static DEFINE_MUTEX(br_ioctl_mutex);
static int (*br_ioctl_hook)(net_namespace *, unsigned, void *);
static DEFINE_MUTEX(vlan_ioctl_mutex);
static int (*vlan_ioctl_hook)(net_namespace *, void *);
static DEFINE_MUTEX(dlci_ioctl_mutex);
static int (*dlci_ioctl_hook)(unsigned, void *);

// Installs or, given null, removes the hook. As sock_ioctl_hook holds the same mutex while it runs
// the hook, this waits for a call in progress, and once it has returned the old hook is no longer
// running.
extern "C" void brioctl_set(int (*hook)(net_namespace *, unsigned, void *)) {
    mutex_guard g(&br_ioctl_mutex);
    br_ioctl_hook = hook;
}
EXPORT_KSYM(brioctl_set);

extern "C" void vlan_ioctl_set(int (*hook)(net_namespace *, void *)) {
    mutex_guard g(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
}
EXPORT_KSYM(vlan_ioctl_set);

extern "C" void dlci_ioctl_set(int (*hook)(unsigned, void *)) {
    mutex_guard g(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
}
EXPORT_KSYM(dlci_ioctl_set);

// Calls a hook, asking for its module first when none is installed.
template <typename Hook, typename Call>
static long sock_ioctl_hook(mutex *m, Hook *hook, const char *module_name, Call call) {
    // The first look is made without the mutex because the module being loaded installs its hook
    // through one of the setters above, which takes that mutex; holding it here across the load
    // would deadlock.
    if (!READ_ONCE(*hook))
        request_module("%s", module_name);
    mutex_guard g(m);
    // Tested again under the mutex: the load may have failed, or the hook may have been removed
    // since the first look. The hook is then called with the mutex held, so its module cannot
    // withdraw it midway.
    if (!*hook)
        return -ENOPKG;
    return call(*hook);
}

// Routes a command in order: two ranges go straight to the device layer, some numbers are handled
// here or by a module's hook, and the rest go to the protocol. If the protocol answers
// -ENOIOCTLCMD the device layer gets its turn. Any other error from the protocol is final.
static long sock_ioctl(file *f, unsigned cmd, unsigned long arg) {
    socket *sock = (socket *)f->private_data;
    net_namespace *net = sock_net(sock->sk);
    void *argp = (void *)arg;
    // Tested ahead of the switch and of the protocol, so a protocol does not see commands in these
    // ranges at all.
    if ((cmd >= 0x89F0 && cmd <= 0x89FF) || (cmd >= 0x8B00 && cmd <= 0x8BFF))
        return netdev_ioctl(net, cmd, argp);
    switch (cmd) {
    case 0x8901:
    case 0x8902: {
        int id;
        if (get_user(id, (int *)argp))
            return -EFAULT;
        return f_setown(f, id, 1);
    }
    case 0x8903:
    case 0x8904:
        return put_user(fown_get_owner_pid(f), (int *)argp) ? -EFAULT : 0;
    case 0x8940:
    case 0x8941:
    case 0x89A0:
    case 0x89A1:
        return sock_ioctl_hook(&br_ioctl_mutex, &br_ioctl_hook, "bridge",
                               [&](auto h) { return h(net, cmd, argp); });
    case 0x8982:
    case 0x8983:
        return sock_ioctl_hook(&vlan_ioctl_mutex, &vlan_ioctl_hook, "8021q",
                               [&](auto h) { return h(net, argp); });
    case 0x8980:
    case 0x8981:
        return sock_ioctl_hook(&dlci_ioctl_mutex, &dlci_ioctl_hook, "dlci",
                               [&](auto h) { return h(cmd, argp); });
    }
    int err = sock->ops->ioctl(sock, cmd, arg);
    if (err == -ENOIOCTLCMD)
        err = netdev_ioctl(net, cmd, argp);
    return err;
}

const file_operations socket_file_ops = {
    .owner = nullptr,
    .seek = no_llseek,
    .async_read = sock_aio_read,
    .async_write = sock_aio_write,
    .poll = sock_poll,
    .ioctl_nolock = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .async_notify = sock_fasync,
    .page_send = sock_sendpage,
    .splice_in = generic_splice_sendpage,
    .splice_out = sock_splice_read,
};

// Addresses between user and kernel.
extern "C" int sockaddr_copy_in(void *uaddr, int ulen, sockaddr *kaddr) {
    // A negative length turns into a large unsigned one and fails here too: -1 becomes 4294967295.
    // Length 0 succeeds below without touching kaddr, so what the buffer then holds is undefined
    // and the protocol has to go by the length.
    if ((unsigned)ulen > MAX_SOCK_ADDR)
        return -EINVAL;
    if (!ulen)
        return 0;
    return copy_from_user(kaddr, uaddr, (unsigned long)ulen) ? -EFAULT : 0;
}
EXPORT_KSYM(sockaddr_copy_in);

static __always_inline int __sockaddr_copy_out(void *kaddr, int klen, void *uaddr, int *ulen) {
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    // The copy is cut to the user's buffer, yet the full length is written back at the end, so
    // that the user can tell it was cut. With a 16-byte address and a buffer of 8, 8 bytes are
    // copied and 16 is stored.
    if (len > klen)
        len = klen;
    // len came from the user and can still be negative after the cut above. It has to be refused
    // before it is cast to an unsigned copy size.
    if (len < 0 || len > MAX_SOCK_ADDR)
        return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
        return -EFAULT;
    return put_user(klen, ulen) ? -EFAULT : 0;
}

extern "C" int sockaddr_copy_out(void *kaddr, int klen, void *uaddr, int *ulen) {
    return __sockaddr_copy_out(kaddr, klen, uaddr, ulen);
}
EXPORT_KSYM(sockaddr_copy_out);

// The system calls.
static int sock_flags_check(int flags) {
    return flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK) ? -EINVAL : 0;
}

extern "C" __noinline long sys_socket(int family, int type, int protocol) {
    // The type argument carries two things: the type proper in the low bits of SOCK_TYPE_MASK and
    // flags above them. SOCK_STREAM | SOCK_NONBLOCK splits into type SOCK_STREAM and flags
    // SOCK_NONBLOCK.
    int flags = type & ~SOCK_TYPE_MASK;
    if (sock_flags_check(flags))
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    socket *sock;
    int ret = sock_create(family, type, protocol, &sock);
    if (ret < 0)
        return ret;
    // The bits were checked as SOCK_CLOEXEC and SOCK_NONBLOCK and are used as O_CLOEXEC and
    // O_NONBLOCK without translation, so the code depends on each pair having the same value.
    ret = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
    if (ret < 0)
        sock_release(sock);
    return ret;
}

// Makes two sockets, joins them, then gives each a descriptor and a file. The labels at the end
// undo the steps in reverse, and apply as long as neither socket is owned by its file; from the
// first successful bind on, the undoing is written out in place.
extern "C" __noinline long sys_socketpair(int family, int type, int protocol, int *usockvec) {
    int flags = type & ~SOCK_TYPE_MASK;
    if (sock_flags_check(flags))
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    socket *sock1, *sock2;
    file *f1, *f2;
    int fd1, fd2, err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        return err;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0)
        goto out_release_1;
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0)
        goto out_release_both;
    // Both numbers and both files are reserved before either socket is bound, which leaves the two
    // binds as the last steps that can fail while no descriptor is visible yet.
    fd1 = socket_reserve_fd(&f1, flags);
    if (fd1 < 0) {
        err = fd1;
        goto out_release_both;
    }
    fd2 = socket_reserve_fd(&f2, flags);
    if (fd2 < 0) {
        err = fd2;
        goto out_put_1;
    }
    err = socket_bind_file(sock1, f1, flags);
    if (err < 0)
        goto out_put_2;
    err = socket_bind_file(sock2, f2, flags);
    if (err < 0) {
        // The first file owns its socket now: its release frees it.
        file_put_unopened(f2);
        put_unused_fd((unsigned)fd2);
        // Running the file's release frees the first socket, so it must not also reach
        // sock_release at the labels below. The second socket has no file, since its bind failed,
        // and is released by hand.
        fput(f1);
        put_unused_fd((unsigned)fd1);
        sock_release(sock2);
        return err;
    }
    fd_install((unsigned)fd1, f1);
    fd_install((unsigned)fd2, f2);
    // The descriptors are installed by now and another thread may already be using them, so a
    // failed store closes them as the user would, through sys_close, instead of undoing them by
    // parts.
    if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1])) {
        sys_close((unsigned)fd1);
        sys_close((unsigned)fd2);
        return -EFAULT;
    }
    return 0;
out_put_2:
    file_put_unopened(f2);
    put_unused_fd((unsigned)fd2);
out_put_1:
    file_put_unopened(f1);
    put_unused_fd((unsigned)fd1);
out_release_both:
    sock_release(sock2);
out_release_1:
    sock_release(sock1);
    return err;
}

extern "C" __noinline long sys_bind(int fd, sockaddr *umyaddr, int addrlen) {
    u8 address[MAX_SOCK_ADDR];
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sockaddr_copy_in(umyaddr, addrlen, (sockaddr *)address);
    // copy_in returns 0 or a negative error, so the operation runs only on an address that has
    // arrived. The put below is reached either way, because the lookup may have taken a reference.
    if (err >= 0)
        err = sock->ops->bind(sock, (sockaddr *)address, addrlen);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" __noinline long sys_connect(int fd, sockaddr *uservaddr, int addrlen) {
    u8 address[MAX_SOCK_ADDR];
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sockaddr_copy_in(uservaddr, addrlen, (sockaddr *)address);
    // The file's flags go along so that the protocol can see O_NONBLOCK and return without waiting
    // for the connection to be made.
    if (err >= 0)
        err = sock->ops->connect(sock, (sockaddr *)address, addrlen, (int)sock->file->f_flags);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" __noinline long sys_listen(int fd, int backlog) {
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    // The backlog is limited by the namespace's somaxconn, compared unsigned. With a limit of 128,
    // a backlog of 1000 becomes 128, and so does -1, which reads as 4294967295.
    unsigned cap = (unsigned)sock_net(sock->sk)->somaxconn;
    if ((unsigned)backlog > cap)
        backlog = (int)cap;
    err = sock->ops->listen(sock, backlog);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

// Accepts into a socket that already has its descriptor and file, so running out of either is
// noticed before a connection is taken off the queue. The descriptor becomes visible after the
// peer's address has been copied out, and a failure until then closes the new connection.
extern "C" __noinline long sys_accept4(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags) {
    if (sock_flags_check(flags))
        return -EINVAL;
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    file *newfile;
    int newfd;
    socket *newsock = socket_new();
    err = -ENFILE;
    if (!newsock)
        goto out_put;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The result is not needed: the listening socket already holds a reference on the same module
    // for as long as it exists. This one belongs to the new socket and is dropped by its
    // sock_release.
    try_module_get(newsock->ops->owner);
    newfd = socket_reserve_fd(&newfile, flags & O_CLOEXEC);
    if (newfd < 0) {
        err = newfd;
        // The new socket has ops set but no file here, so sock_release calls the protocol's
        // release, drops the module reference and frees the inode.
        sock_release(newsock);
        goto out_put;
    }
    err = socket_bind_file(newsock, newfile, flags & O_NONBLOCK);
    if (err < 0) {
        file_put_unopened(newfile);
        put_unused_fd((unsigned)newfd);
        sock_release(newsock);
        goto out_put;
    }
    err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
    if (err < 0)
        goto out_fd;
    if (upeer_sockaddr) {
        u8 address[MAX_SOCK_ADDR];
        int len;
        // A peer that is gone before its address could be read is reported as -ECONNABORTED,
        // whatever error getname gave.
        if (newsock->ops->getname(newsock, (sockaddr *)address, &len, 2) < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = sockaddr_copy_out(address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    fd_install((unsigned)newfd, newfile);
    err = newfd;
    goto out_put;
out_fd:
    // The file owns the new socket since the bind, so this fput runs sock_close and with it
    // sock_release. The number is put back separately because it was not installed.
    fput(newfile);
    put_unused_fd((unsigned)newfd);
out_put:
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" long sys_accept(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen) {
    return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

// User words loaded and stored in line, a fault branching to a label of
// the caller instead of setting an error word the path must then test;
// the range is the caller's to check.
#define SOCK_USER_ACCESS(insn, fault)                         \
    "1:\t" insn "\n" EX_TABLE_ASM("1b", "%l[" #fault "]")
// The _at forms take a base and a constant index of its element type.
// No memory operands: the kernel neither writes the words it loads nor
// reads back those it stores, and an operand would cost an address.
#define sock_user_load_at(op, v, base, i, fault)                                       \
    asm goto(SOCK_USER_ACCESS(op " %0,%2(%1)", fault)                                  \
             : "=r"(v) : "b"(base), "i"((i) * sizeof(*(base))) : : fault)
// The "b" constraint keeps the base out of register 0, which a PowerPC load or store reads as the
// constant zero when it is used as a base. The index must be a compile-time constant: index 3 of a
// u32 array becomes the displacement 12.
#define sock_user_store_at(op, v, base, i, fault)                                      \
    asm goto(SOCK_USER_ACCESS(op " %0,%2(%1)", fault)                                  \
             : : "r"(v), "b"(base), "i"((i) * sizeof(*(base))) : : fault)
#define sock_user_load(op, v, p, fault) sock_user_load_at(op, v, p, 0, fault)
#define sock_user_store(op, v, p, fault) sock_user_store_at(op, v, p, 0, fault)

// access_ok for a range of a constant size: the limit is never below it,
// so one bound of the start covers the whole range.
template <unsigned long Size>
static __always_inline bool sock_access_ok(const void *p,
                                           unsigned long limit = current->thread.addr_limit) {
    static_assert(Size > 0 && Size <= 4096);
    // The limit is the last address allowed, and subtracting from it avoids the overflow that
    // adding to p could bring. For 16 bytes and a limit of 0xBFFFFFFF the bound is 0xBFFFFFF0:
    // that start ends exactly on the limit, and one byte higher is refused.
    return (unsigned long)p <= limit - (Size - 1);
}

// An address of 1 to 16 bytes (the caller's bound) in whole words to a
// word-aligned user buffer a word at a time in line, from a word-aligned one,
// the range checked for 16 bytes; others (a byte tail, a buffer that close to
// the limit) through the copier.
static __always_inline bool sockaddr_put_short(void *uaddr, const u32 *kaddr, int len,
                                               unsigned long limit) {
    // One test finds a misaligned buffer or a length that is not whole words, since either leaves
    // a low bit set in the OR. A length of 6 takes the copier, and so does a length of 8 at an
    // address ending in 2.
    if ((((unsigned long)uaddr | (unsigned long)len) & 3) || !sock_access_ok<16>(uaddr, limit))
        return copy_to_user(uaddr, kaddr, (unsigned long)len) == 0;
    u32 *to = (u32 *)uaddr;
    // One to four words, written out: the loop cannot be unrolled round the
    // stores' branches.
    sock_user_store_at("stw", kaddr[0], to, 0, fault);
    if (len > 4)
        sock_user_store_at("stw", kaddr[1], to, 1, fault);
    if (len > 8)
        sock_user_store_at("stw", kaddr[2], to, 2, fault);
    if (len > 12)
        sock_user_store_at("stw", kaddr[3], to, 3, fault);
    return true;
fault:
    return false;
}

// As sockaddr_copy_in, an address of 4 to 16 bytes in whole words from a
// word-aligned user buffer a word at a time in line, into a word-aligned
// one, the range checked for 16 bytes; others through the copier.
static __always_inline int sockaddr_get_short(const void *uaddr, int len, u32 *kaddr) {
    // Subtracting 4 as unsigned covers both ends: 4 gives 0 and 16 gives 12, which pass, while 20
    // gives 16, and 0 wraps to 4294967292. Lengths sent to the copier include negative and
    // oversized ones, which sockaddr_copy_in refuses, and 0, which it accepts.
    if (unlikely(((unsigned long)uaddr & 3) || (unsigned)len - 4 > 12 || (len & 3) ||
                 !sock_access_ok<16>(uaddr)))
        return sockaddr_copy_in((void *)uaddr, len, (sockaddr *)kaddr);
    const u32 *from = (const u32 *)uaddr;
    sock_user_load_at("lwz", kaddr[0], from, 0, fault);
    if (len > 4)
        sock_user_load_at("lwz", kaddr[1], from, 1, fault);
    if (len > 8)
        sock_user_load_at("lwz", kaddr[2], from, 2, fault);
    if (len > 12)
        sock_user_load_at("lwz", kaddr[3], from, 3, fault);
    return 0;
fault:
    return -EFAULT;
}

// The body for a descriptor table the task shares (SHARED: the file is
// referenced for the call) or not, each way with no flag to test at its end.
template <bool SHARED>
static __always_inline long sys_getname_in(int fd, sockaddr *usockaddr, int *usockaddr_len,
                                           int peer) {
    u32 address[MAX_SOCK_ADDR / 4];
    int len, err;
    // With an unshared table no other task can close the descriptor during the call, so the file
    // is used without a reference. Where the table is shared another thread could close it, hence
    // the fget and an fput on each way out.
    file *f = SHARED ? fget((unsigned)fd) : fcheck_files(current->files, (unsigned)fd);
    if (!f) {
        // A block of its own, so that the error is made here and not ahead
        // of the test on the way that finds the file.
        asm volatile("");
        return -EBADF;
    }
    if (unlikely(!is_sock_file(f))) {
        if (SHARED)
            fput(f);
        return -ENOTSOCK;
    }
    // A socket file holds its socket from its making to its release.
    socket *sock = (socket *)f->private_data;
    __builtin_assume(sock != nullptr);
    // The limit read before the call, which would keep the task's address
    // in a saved register for it.
    const unsigned long limit = current->thread.addr_limit;
    err = sock->ops->getname(sock, (sockaddr *)address, &len, peer);
    if (unlikely(err)) {
        // Back with the operation's own result still in its register.
        if (SHARED)
            fput(f);
        return err;
    }
    {
        // As __sockaddr_copy_out, the copy in line; the length word is
        // read and written back under one range check. The address's
        // length in a register: the user stores would have it reloaded.
        const int klen = len;
        int ulen;
        if (!sock_access_ok<sizeof(int)>(usockaddr_len, limit))
            goto fault;
        // The user's length says how much room there is. It is fetched after getname has run, so
        // an error of the operation is returned before user memory is looked at.
        sock_user_load("lwz", ulen, usockaddr_len, fault);
        if (ulen > klen)
            ulen = klen;
        // One bound for the usual length, 1 to 16; none, a negative one and
        // a long one after it.
        if (likely((unsigned)ulen - 1 < 16)) {
            if (!sockaddr_put_short(usockaddr, address, ulen, limit))
                goto fault;
        } else if (ulen) {
            if ((unsigned)ulen > MAX_SOCK_ADDR) {
                err = -EINVAL;
                goto out;
            }
            if (copy_to_user(usockaddr, address, (unsigned long)ulen))
                goto fault;
        }
        // The full length is stored even if the address was cut, as __sockaddr_copy_out does it.
        // The range check made for the load covers this word as well.
        sock_user_store("stw", klen, usockaddr_len, fault);
    }
out:
    if (SHARED)
        fput(f);
    return err;
fault:
    if (SHARED)
        fput(f);
    return -EFAULT;
}

// In line in each of its callers, the multiplexer's handlers among them:
// sockfd_lookup_fast's two ways, each with its own body.
static __always_inline long sys_getname(int fd, sockaddr *usockaddr, int *usockaddr_len,
                                        int peer) {
    // A count of 1 means that the current task is the table's only user. The choice is made once
    // here, and the template then drops the reference handling from the unshared body altogether.
    if (likely(atomic_read(&current->files->count) == 1))
        return sys_getname_in<false>(fd, usockaddr, usockaddr_len, peer);
    return sys_getname_in<true>(fd, usockaddr, usockaddr_len, peer);
}

extern "C" long sys_getsockname(int fd, sockaddr *usockaddr, int *usockaddr_len) {
    return sys_getname(fd, usockaddr, usockaddr_len, 0);
}

extern "C" long sys_getpeername(int fd, sockaddr *usockaddr, int *usockaddr_len) {
    return sys_getname(fd, usockaddr, usockaddr_len, 1);
}

// In line in the entry points and in the multiplexer's handlers.
static __always_inline long do_sendto(int fd, void *buff, size_t len, unsigned flags,
                                      sockaddr *addr, int addr_len) {
    u32 address[MAX_SOCK_ADDR / 4];
    int err, fput_needed;
    // Byte counts come back as an int, so a length with the top bit set could not be reported. It
    // is cut to the largest positive value: 0x80000000 becomes 0x7fffffff.
    if (unlikely((ssize_t)len < 0))
        len = 0x7fffffff;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    iovec iov = { buff, len };
    // Each field stored once.
    msghdr msg;
    // msg has no initialiser, so a field that is not assigned would reach the protocol with stack
    // contents. A field added to msghdr needs its own line here; msg_flags is set further down,
    // once the flags are final.
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    if (addr) {
        err = sockaddr_get_short(addr, addr_len, address);
        if (err < 0)
            goto out;
        msg.msg_name = address;
        msg.msg_namelen = addr_len;
    }
    // O_NONBLOCK on the file makes each send non-blocking, just as if the caller had passed
    // MSG_DONTWAIT.
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    err = sock_sendmsg(sock, &msg, len);
out:
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" long sys_sendto(int fd, void *buff, size_t len, unsigned flags, sockaddr *addr,
                           int addr_len) {
    return do_sendto(fd, buff, len, flags, addr, addr_len);
}

// A send is a sendto without an address: msg_name stays null, and the protocol uses the address
// the socket is connected to.
extern "C" long sys_send(int fd, void *buff, size_t len, unsigned flags) {
    return do_sendto(fd, buff, len, flags, nullptr, 0);
}

static __always_inline long do_recvfrom(int fd, void *ubuf, size_t size, unsigned flags,
                                        sockaddr *addr, int *addr_len) {
    u8 address[MAX_SOCK_ADDR];
    int err, fput_needed;
    if (unlikely((ssize_t)size < 0))
        size = 0x7fffffff;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    iovec iov = { ubuf, size };
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The protocol gets the kernel buffer whether or not the caller asked for the address.
    // msg_namelen goes in as the room available and comes back as the length of the sender's
    // address.
    msg.msg_name = address;
    msg.msg_namelen = sizeof(address);
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, size, (int)flags);
    // The data has been received by the time the address is copied out. If that copy fails, its
    // error replaces the byte count.
    if (err >= 0 && addr) {
        int err2 = sockaddr_copy_out(address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned flags, sockaddr *addr,
                             int *addr_len) {
    return do_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}

extern "C" long sys_recv(int fd, void *ubuf, size_t size, unsigned flags) {
    return do_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

extern "C" __noinline long sys_shutdown(int fd, int how) {
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sock->ops->shutdown(sock, how);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" __noinline long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen) {
    // Refused here so that the cast to unsigned further down cannot turn a negative length into a
    // huge one.
    if (optlen < 0)
        return -EINVAL;
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    // Options at SOL_SOCKET are common to all families and handled by the generic code; other
    // levels belong to the protocol, which is handed the level as well.
    if (level == SOL_SOCKET)
        err = sock_setsockopt(sock, level, optname, optval, (unsigned)optlen);
    else
        err = sock->ops->setsockopt(sock, level, optname, optval, (unsigned)optlen);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

extern "C" __noinline long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen) {
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    if (level == SOL_SOCKET)
        err = sock_option_get(sock, level, optname, optval, optlen);
    else
        err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

// The user header and vectors of a message, copied in.
struct msg_vectors {
    iovec iovstack[UIO_FASTIOV];
    // Points either at iovstack or at an allocated array, and msg_vectors_free tells the two apart
    // by comparing it with iovstack. The structure must therefore not be copied or moved while in
    // use.
    iovec *iov;
    // Size in bytes of the allocated array, needed again to free it; 0 as long as the array on the
    // stack is in use.
    int iov_size;
};

// The vectors are the stack's until a larger array is allocated, so that
// msg_vectors_free after any failure frees nothing it does not own.
static int msg_vectors_import(sock *sk, msghdr *msg, msghdr *umsg, msg_vectors *v,
                              sockaddr *address, int mode) {
    // Set before the first step that can fail, because the callers run msg_vectors_free whatever
    // this returns.
    v->iov = v->iovstack;
    v->iov_size = 0;
    if (copy_from_user(msg, umsg, sizeof(*msg)))
        return -EFAULT;
    // Checked before the multiplication below, which then stays small and fits the int it is
    // stored in.
    if (msg->msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    if (msg->msg_iovlen > UIO_FASTIOV) {
        v->iov_size = (int)(sizeof(iovec) * msg->msg_iovlen);
        v->iov = (iovec *)sock_kmalloc(sk, v->iov_size, GFP_KERNEL);
        if (!v->iov)
            return -ENOMEM;
    }
    // Gives the total byte count of the vectors, or a negative error. The callers use the total as
    // the size of the send or receive.
    return msg_iovec_import(msg, v->iov, address, mode);
}

static void msg_vectors_free(sock *sk, msg_vectors *v) {
    if (v->iov != v->iovstack)
        sock_kfree_s(sk, v->iov, v->iov_size);
}

// Sends from a user header: header and vectors are copied in first, then the control data, then
// the message goes out. The labels undo in reverse, so the control buffer is freed before the
// vectors, and the file is put last.
extern "C" __noinline long sys_sendmsg(int fd, msghdr *umsg, unsigned flags) {
    u8 address[MAX_SOCK_ADDR];
    alignas(8) u8 ctl[32];
    u8 *ctl_buf = ctl;
    msghdr msg;
    msg_vectors v;
    int err, fput_needed, total;
    u32 ctl_len;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    struct sock *sk = sock->sk;
    total = msg_vectors_import(sk, &msg, umsg, &v, (sockaddr *)address, VERIFY_READ);
    if (total < 0) {
        err = total;
        goto out_vec;
    }
    ctl_len = msg.msg_controllen;
    err = -ENOBUFS;
    // The length is passed to the allocator as an int, so anything above the largest int is
    // refused before the cast.
    if (ctl_len > 0x7fffffff)
        goto out_vec;
    // Small control data fits in the stack buffer and needs no allocation: 24 bytes stay in ctl,
    // 40 bytes get a buffer of 40. Below, comparing ctl_buf with ctl tells which one was used.
    if (ctl_len > sizeof(ctl)) {
        ctl_buf = (u8 *)sock_kmalloc(sk, (int)ctl_len, GFP_KERNEL);
        err = -ENOMEM;
        if (!ctl_buf)
            goto out_vec;
    }
    err = -EFAULT;
    if (ctl_len && copy_from_user(ctl_buf, msg.msg_control, ctl_len))
        goto out_ctl;
    // Replaces the user's pointer, so that the protocol reads the copy in kernel memory.
    msg.msg_control = ctl_buf;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    err = sock_sendmsg(sock, &msg, (size_t)total);
out_ctl:
    // Freed with the length saved before the send and not with msg.msg_controllen, which the
    // protocol had in its hands meanwhile. The size given here must equal the one allocated.
    if (ctl_buf != ctl)
        sock_kfree_s(sk, ctl_buf, (int)ctl_len);
out_vec:
    msg_vectors_free(sk, &v);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

// One receive into a user header, on a looked-up socket.
static int sock_recvmsg_user(socket *sock, msghdr *umsg, unsigned flags) {
    u8 address[MAX_SOCK_ADDR];
    msghdr msg;
    msg_vectors v;
    struct sock *sk = sock->sk;
    int total = msg_vectors_import(sk, &msg, umsg, &v, (sockaddr *)address, VERIFY_WRITE);
    int err = total;
    if (total < 0)
        goto out;
    {
        void *uaddr = nullptr;
        // Fetched from the user's header itself, since msg was handed to the import together with
        // the kernel's address buffer and its msg_name is set to that buffer just below.
        if (copy_from_user(&uaddr, &umsg->msg_name, sizeof(uaddr))) {
            err = -EFAULT;
            goto out;
        }
        int *uaddr_len = &umsg->msg_namelen;
        msg.msg_name = address;
        // The user's old flags are dropped, as this field now gathers what the receive reports
        // back. MSG_CMSG_CLOEXEC alone is carried in it, so that code writing control messages can
        // see it.
        msg.msg_flags = flags & MSG_CMSG_CLOEXEC;
        if (sock->file->f_flags & O_NONBLOCK)
            flags |= MSG_DONTWAIT;
        // The start of the control buffer is kept because msg_control moves on as control messages
        // are written. The difference afterwards is the number of bytes used: if it has advanced
        // by 20, the user finds 20 in msg_controllen.
        void *ucontrol = msg.msg_control;
        err = sock_recvmsg(sock, &msg, (size_t)total, (int)flags);
        if (err < 0)
            goto out;
        // The byte count is put aside as err serves for the copies that follow; it becomes the
        // result once all of them have succeeded.
        int len = err;
        if (uaddr) {
            err = sockaddr_copy_out(address, msg.msg_namelen, uaddr, uaddr_len);
            if (err < 0)
                goto out;
        }
        err = -EFAULT;
        if (put_user(msg.msg_flags, &umsg->msg_flags) ||
            put_user((u32)((u8 *)msg.msg_control - (u8 *)ucontrol), &umsg->msg_controllen))
            goto out;
        err = len;
    }
out:
    msg_vectors_free(sk, &v);
    return err;
}

extern "C" __noinline long sys_recvmsg(int fd, msghdr *umsg, unsigned flags) {
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sock_recvmsg_user(sock, umsg, flags);
    sockfd_put_fast(sock, fput_needed);
    return err;
}

// Receives up to vlen messages with one lookup of the socket, stopping early on an error, on an
// expired timeout or after a message flagged as out-of-band. The timeout is looked at after each
// message received, and the time remaining is written back to the user.
extern "C" __noinline long sys_recvmmsg(int fd, mmsghdr *mmsg, unsigned vlen, unsigned flags,
                             timespec *timeout) {
    timespec end_time = {}, left;
    if (timeout) {
        if (copy_from_user(&left, timeout, sizeof(left)))
            return -EFAULT;
        if (!timespec_valid(&left))
            return -EINVAL;
        ktime_get_ts(&end_time);
        // The user's interval becomes a point in time, so that the remaining time can be worked
        // out afresh after each message without errors adding up. The addition saturates, so a
        // huge interval means a far end and not a wrapped one.
        end_time = timespec_add_saturating(end_time, left);
    }
    int err, fput_needed;
    socket *sock = sockfd_lookup_fast(fd, &err, &fput_needed);
    if (!sock)
        return err;
    // An error already pending on the socket is returned before anything is received.
    err = sock_error(sock->sk);
    if (err) {
        sockfd_put_fast(sock, fput_needed);
        return err;
    }
    unsigned datagrams = 0;
    mmsghdr *entry = mmsg;
    while (datagrams < vlen) {
        err = sock_recvmsg_user(sock, &entry->msg_hdr, flags);
        if (err < 0)
            break;
        if (put_user((u32)err, &entry->msg_len)) {
            err = -EFAULT;
            break;
        }
        // err held the message's length. It is cleared so that after the loop a non-zero value
        // means failure.
        err = 0;
        entry++;
        datagrams++;
        if (timeout) {
            ktime_get_ts(&left);
            left = ns_to_timespec(timespec_to_ns(&end_time) - timespec_to_ns(&left));
            // The seconds alone show that the end has passed, because the nanoseconds are kept
            // non-negative: half a second late is -1 s plus 500000000 ns. The value is set to zero
            // before it is handed to the user.
            if (left.tv_sec < 0) {
                left.tv_sec = left.tv_nsec = 0;
                break;
            }
            if (!left.tv_sec && !left.tv_nsec)
                break;
        }
        u32 mflags;
        // entry has already moved on, so the message just received is one behind it. Its flags are
        // read back from the user's header, where sock_recvmsg_user stored them; if that read
        // fails, the loop simply goes on.
        if (get_user(mflags, &entry[-1].msg_hdr.msg_flags) == 0 && (mflags & MSG_OOB))
            break;
    }
    sockfd_put_fast(sock, fput_needed);
    if (!err) {
        if (timeout && datagrams && copy_to_user(timeout, &left, sizeof(left)))
            return -EFAULT;
        return datagrams;
    }
    if (datagrams) {
        if (err != -EAGAIN)
            sock->sk->pending_err = -err;
        return datagrams;
    }
    return err;
}

// The multiplexer's calls. Each reads its own count of argument words, in
// line when they are aligned, and makes its call with them in registers.
using socketcall_fn = long (*)(const unsigned long *args);
template <unsigned N, typename Call>
static __noinline long socketcall_copied(const unsigned long *args, Call call) {
    // Kept out of line, so that its array and the copier call do not weigh on the handlers' usual
    // path. It serves misaligned arguments and those close to the address limit.
    unsigned long a[N];
    if (copy_from_user(a, args, N * sizeof(unsigned long)))
        return -EFAULT;
    return call(a);
}

template <unsigned N, typename Call>
static __always_inline long socketcall_with(const unsigned long *args, Call call) {
    // The range checked is exactly the N words this call takes, so a call of two arguments does
    // not fail because unreadable memory follows them.
    if (unlikely((unsigned long)args & 3) || !sock_access_ok<N * sizeof(unsigned long)>(args))
        return socketcall_copied<N>(args, call);
    // The first two loads below are unconditional and there are six in all, so a count outside 2
    // to 6 would read too much or leave arguments unset.
    static_assert(N >= 2 && N <= 6);
    unsigned long a[N];
    // Written out: a loop round the loads' branches would not be unrolled.
    sock_user_load_at("lwz", a[0], args, 0, fault);
    sock_user_load_at("lwz", a[1], args, 1, fault);
    if constexpr (N > 2)
        sock_user_load_at("lwz", a[2], args, 2, fault);
    if constexpr (N > 3)
        sock_user_load_at("lwz", a[3], args, 3, fault);
    if constexpr (N > 4)
        sock_user_load_at("lwz", a[4], args, 4, fault);
    if constexpr (N > 5)
        sock_user_load_at("lwz", a[5], args, 5, fault);
    return call(a);
fault:
    asm volatile(""); // the error made here, not ahead of the loads
    return -EFAULT;
}

// One handler per call, reached from the multiplexer below.
using A = const unsigned long *;
// Each handler is a thin function with the argument words loaded into a local array. The call is
// forced in line, so that the array can be dissolved into registers and the words passed on
// directly.
#define SOCKETCALL_HANDLER(nr, n, ...)                                   \
    static long socketcall_##nr(A args) {                                \
        return socketcall_with<n>(args, [](A a) __attribute__((always_inline)) { \
            __VA_ARGS__;                                                 \
        });                                                              \
    }

// The first number is the call's index in the table below, the second its count of argument words.
// Plain forms share a body with the longer ones: 9 is 11 without an address, 10 is 12 without one,
// and 5 is 18 with flags of 0.
SOCKETCALL_HANDLER(1, 3, return sys_socket((int)a[0], (int)a[1], (int)a[2]))
SOCKETCALL_HANDLER(2, 3, return sys_bind((int)a[0], (sockaddr *)a[1], (int)a[2]))
SOCKETCALL_HANDLER(3, 3, return sys_connect((int)a[0], (sockaddr *)a[1], (int)a[2]))
SOCKETCALL_HANDLER(4, 2, return sys_listen((int)a[0], (int)a[1]))
SOCKETCALL_HANDLER(5, 3, return sys_accept4((int)a[0], (sockaddr *)a[1], (int *)a[2], 0))
SOCKETCALL_HANDLER(6, 3, return sys_getname((int)a[0], (sockaddr *)a[1], (int *)a[2], 0))
SOCKETCALL_HANDLER(7, 3, return sys_getname((int)a[0], (sockaddr *)a[1], (int *)a[2], 1))
SOCKETCALL_HANDLER(8, 4, return sys_socketpair((int)a[0], (int)a[1], (int)a[2], (int *)a[3]))
SOCKETCALL_HANDLER(9, 4, return do_sendto((int)a[0], (void *)a[1], a[2], (unsigned)a[3], nullptr,
                                          0))
SOCKETCALL_HANDLER(10, 4, return do_recvfrom((int)a[0], (void *)a[1], a[2], (unsigned)a[3],
                                              nullptr, nullptr))
SOCKETCALL_HANDLER(11, 6, return do_sendto((int)a[0], (void *)a[1], a[2], (unsigned)a[3],
                                           (sockaddr *)a[4], (int)a[5]))
SOCKETCALL_HANDLER(12, 6, return do_recvfrom((int)a[0], (void *)a[1], a[2], (unsigned)a[3],
                                             (sockaddr *)a[4], (int *)a[5]))
SOCKETCALL_HANDLER(13, 2, return sys_shutdown((int)a[0], (int)a[1]))
SOCKETCALL_HANDLER(14, 5, return sys_setsockopt((int)a[0], (int)a[1], (int)a[2], (char *)a[3],
                                                (int)a[4]))
SOCKETCALL_HANDLER(15, 5, return sys_getsockopt((int)a[0], (int)a[1], (int)a[2], (char *)a[3],
                                                (int *)a[4]))
SOCKETCALL_HANDLER(16, 3, return sys_sendmsg((int)a[0], (msghdr *)a[1], (unsigned)a[2]))
SOCKETCALL_HANDLER(17, 3, return sys_recvmsg((int)a[0], (msghdr *)a[1], (unsigned)a[2]))
SOCKETCALL_HANDLER(18, 4, return sys_accept4((int)a[0], (sockaddr *)a[1], (int *)a[2], (int)a[3]))
SOCKETCALL_HANDLER(19, 5, return sys_recvmmsg((int)a[0], (mmsghdr *)a[1], (unsigned)a[2],
                                              (unsigned)a[3], (timespec *)a[4]))

// No call 0: its slot refuses.
static long socketcall_0(A) { return -EINVAL; }

// The position in the table is the call number, so the order matters. The assembler name is fixed
// because the entry code below refers to the table by it, and "used" keeps the table although no
// C++ code mentions it. Its size of 20 must agree with the bound of 19 tested there.
static const socketcall_fn socketcall_handlers[20] asm("socketcall_handlers")
    __attribute__((used)) = {
    socketcall_0,  socketcall_1,  socketcall_2,  socketcall_3,  socketcall_4,  socketcall_5,
    socketcall_6,  socketcall_7,  socketcall_8,  socketcall_9,  socketcall_10,
    socketcall_11, socketcall_12, socketcall_13, socketcall_14, socketcall_15,
    socketcall_16, socketcall_17, socketcall_18, socketcall_19,
};

// The multiplexer, sys_socketcall(call, args): the call's bound and a jump
// to its handler, the table indexed by the call itself, with the arguments'
// address; the handler then returns straight to the system call's exit, as
// the compiler makes no tail calls.
static_assert(EINVAL == 22);
// Call 11 is within the bound, is scaled by 4 to 44, and the handler's address is loaded from that
// offset. The arguments' address moves from register 4 to register 3, where the handler expects
// it. The compare is unsigned, so 20 and -1 alike take the branch to the -22, which the assertion
// above ties to EINVAL.
asm(".pushsection .text.sys_socketcall,\"ax\",@progbits\n"
    "\t.balign 4\n"
    "\t.globl sys_socketcall\n"
    "\t.type sys_socketcall,@function\n"
    "sys_socketcall:\n"
    "\tcmplwi 3,19\n"
    "\tslwi 5,3,2\n"
    "\tbgt- 1f\n"
    "\taddis 6,5,socketcall_handlers@ha\n"
    "\tlwz 6,socketcall_handlers@l(6)\n"
    "\tmtctr 6\n"
    "\tmr 3,4\n"
    "\tbctr\n"
    "1:\tli 3,-22\n"
    "\tblr\n"
    "\t.size sys_socketcall,.-sys_socketcall\n"
    ".popsection\n");

// Kernel sockets: the family's calls with user copies reaching kernel
// memory.
struct kernel_copy_scope {
    // The limit found on entry is put back and not a fixed user limit, so scopes can nest and a
    // task already running with the kernel limit keeps it.
    unsigned long saved;
    kernel_copy_scope() : saved(current->thread.addr_limit) {
        // Applies to the whole task until the scope ends, so user pointers must not be handled
        // inside it: the range check would no longer tell them from kernel addresses.
        current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    }
    ~kernel_copy_scope() { current->thread.addr_limit = saved; }
};

// addr is already in kernel memory and goes straight to the operation, which expects just that
// after sys_bind's copy. No raised limit is needed, and the same holds for connecting and for
// reading names.
extern "C" int kernel_bind(socket *sock, sockaddr *addr, int len) {
    return sock->ops->bind(sock, addr, len);
}
EXPORT_KSYM(kernel_bind);

extern "C" int kernel_listen(socket *sock, int backlog) {
    return sock->ops->listen(sock, backlog);
}
EXPORT_KSYM(kernel_listen);

extern "C" int kernel_connect(socket *sock, sockaddr *addr, int len, int flags) {
    return sock->ops->connect(sock, addr, len, flags);
}
EXPORT_KSYM(kernel_connect);

extern "C" int kernel_accept(socket *sock, socket **newsock, int flags) {
    // The new socket gets no file or descriptor, so whoever receives it must end it with
    // sock_release.
    int err = sock_create_lite(sock->sk->addr_family, sock->type, sock->sk->ip_protocol,
                               newsock);
    if (err < 0)
        return err;
    err = sock->ops->accept(sock, *newsock, flags);
    if (err < 0) {
        // ops has not been filled in here, so this frees the bare socket. The caller's pointer is
        // cleared so that it does not keep a dangling one.
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    // The new socket's own reference, dropped by its sock_release. The listening socket already
    // holds the module, so this does not have to be checked.
    try_module_get(sock->ops->owner);
    return 0;
}
EXPORT_KSYM(kernel_accept);

extern "C" int kernel_getsockname(socket *sock, sockaddr *addr, int *len) {
    return sock->ops->getname(sock, addr, len, 0);
}
EXPORT_KSYM(kernel_getsockname);

extern "C" int kernel_getpeername(socket *sock, sockaddr *addr, int *len) {
    return sock->ops->getname(sock, addr, len, 1);
}
EXPORT_KSYM(kernel_getpeername);

extern "C" int kernel_sock_ioctl(socket *sock, unsigned cmd, unsigned long arg) {
    // The protocol treats arg as a user address; the scope lets its copies reach a kernel buffer
    // instead.
    kernel_copy_scope scope;
    return sock->ops->ioctl(sock, cmd, arg);
}
EXPORT_KSYM(kernel_sock_ioctl);

extern "C" int kernel_sock_shutdown(socket *sock, int how) {
    return sock->ops->shutdown(sock, how);
}
EXPORT_KSYM(kernel_sock_shutdown);

extern "C" int kernel_setsockopt(socket *sock, int level, int optname, char *optval,
                                 unsigned optlen) {
    kernel_copy_scope scope;
    // The scope covers both ways, as the generic options copy from optval just as the protocol's
    // do.
    if (level == SOL_SOCKET)
        return sock_setsockopt(sock, level, optname, optval, optlen);
    return sock->ops->setsockopt(sock, level, optname, optval, optlen);
}
EXPORT_KSYM(kernel_setsockopt);

extern "C" int kernel_getsockopt(socket *sock, int level, int optname, char *optval,
                                 int *optlen) {
    kernel_copy_scope scope;
    if (level == SOL_SOCKET)
        return sock_option_get(sock, level, optname, optval, optlen);
    return sock->ops->getsockopt(sock, level, optname, optval, optlen);
}
EXPORT_KSYM(kernel_getsockopt);

extern "C" int kernel_sendmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size) {
    kernel_copy_scope scope;
    // A kvec is used as an iovec by a cast, which relies on the two having the same layout. The
    // msghdr is the caller's own and keeps these values after the call.
    msg->msg_iov = (iovec *)vec;
    msg->msg_iovlen = (u32)num;
    return sock_sendmsg(sock, msg, size);
}
EXPORT_KSYM(kernel_sendmsg);

extern "C" int kernel_recvmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size,
                              int flags) {
    kernel_copy_scope scope;
    msg->msg_iov = (iovec *)vec;
    msg->msg_iovlen = (u32)num;
    return sock_recvmsg(sock, msg, size, flags);
}
EXPORT_KSYM(kernel_recvmsg);

extern "C" ssize_t kernel_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
    if (sock->ops->sendpage)
        return sock->ops->sendpage(sock, pg, offset, size, flags);
    // For protocols without a page send of their own, the generic fallback does the sending.
    return sock_no_sendpage(sock, pg, offset, size, flags);
}
EXPORT_KSYM(kernel_sendpage);

// Asynchronous notification.
static int sock_fasync(int fd, file *f, int on) {
    socket *sock = (socket *)f->private_data;
    fasync_struct *fna = nullptr;
    if (on) {
        // Allocated before the locks are taken, without knowing yet whether an entry exists. If
        // one does, the spare is freed below.
        fna = fasync_alloc();
        if (!fna)
            return -ENOMEM;
    }
    struct sock *sk = sock->sk;
    if (!sk) {
        if (fna)
            fasync_free(fna);
        return -EINVAL;
    }
    lock_sock(sk);
    {
        // The file's flags are also changed by code that does not hold the socket lock, so this
        // read and write back needs the file's own lock.
        spin_guard g(&f->f_lock);
        if (on)
            f->f_flags |= FASYNC;
        else
            f->f_flags &= ~FASYNC;
    }
    // prev points at the link that leads to fa, be it the list head or the previous entry's
    // fa_next, so removal is one store with no special case for the first entry.
    fasync_struct **prev = &sock->fasync_list, *fa;
    for (fa = *prev; fa; prev = &fa->fa_next, fa = *prev)
        if (fa->fa_file == f)
            break;
    if (on) {
        // A file has at most one entry, so switching on twice just updates the descriptor number
        // to be reported.
        if (fa) {
            {
                bh_write_guard g(&sk->sk_callback_lock);
                fa->fa_fd = fd;
            }
            fasync_free(fna);
        } else {
            fna->magic = FASYNC_MAGIC;
            fna->fa_file = f;
            fna->fa_fd = fd;
            {
                bh_write_guard g(&sk->sk_callback_lock);
                // The entry is complete, its next pointer included, before the head is pointed at
                // it.
                fna->fa_next = sock->fasync_list;
                sock->fasync_list = fna;
            }
            sock_set_flag(sk, SOCK_FASYNC);
        }
    } else if (fa) {
        {
            bh_write_guard g(&sk->sk_callback_lock);
            *prev = fa->fa_next;
        }
        fasync_free(fa);
        // The flag on the protocol socket tells whether the list has entries, so it goes when the
        // last one does. Another file's entry keeps it set.
        if (!sock->fasync_list)
            sock_reset_flag(sk, SOCK_FASYNC);
    }
    release_sock(sk);
    return 0;
}

extern "C" int sock_wake_async(socket *sock, int how, int band) {
    // -1 says that nobody could be signalled. Otherwise the result is 0, even if the conditions
    // below hold the signal back.
    if (!sock || !sock->fasync_list)
        return -1;
    switch (how) {
    case SOCK_WAKE_WAITD:
        // A reader is already waiting for the data and will find it without a signal.
        if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
            break;
        __kill_fasync(sock->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        // The bit is set when a writer found no room. Testing and clearing it in one step means
        // one signal for each time it was set, even if two wakers arrive together.
        if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
            break;
        __kill_fasync(sock->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        __kill_fasync(sock->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        __kill_fasync(sock->fasync_list, SIGURG, band);
        break;
    }
    return 0;
}
EXPORT_KSYM(sock_wake_async);

// Receive time stamps and drop counts.
extern "C" int sock_tx_timestamp(sock *sk, u8 *tx_flags) {
    *tx_flags = sock_tx_timestamp_flags(sk);
    return 0;
}
EXPORT_KSYM(sock_tx_timestamp);

extern "C" void __sock_recv_timestamp(msghdr *msg, sock *sk, skbuff *skb) {
    if (sock_flag(sk, SOCK_RCVTSTAMP)) {
        // A packet that was not stamped on arrival gets the time of the receive. It is stored in
        // the packet, so the software stamp further down reports the same time.
        if (!skb->stamp.tv64)
            skb->stamp = ktime_get_real();
        s32 t[2] = { skb->stamp.tv.sec, skb->stamp.tv.nsec };
        if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(t), t);
        } else {
            // This form of the message carries microseconds: 123456789 ns become 123456. The
            // conversion is made on the copy, and the packet keeps its nanoseconds.
            t[1] /= 1000;
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(t), t);
        }
    }
    // Three pairs of seconds and nanoseconds at fixed places: software first, then the hardware
    // stamp in system time, then the raw one. A pair that is not available or not asked for stays
    // zero, and no message is sent if that is so for all three.
    s32 ts[6] = {};
    bool any = false;
    if (skb->stamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) {
        ts[0] = skb->stamp.tv.sec;
        ts[1] = skb->stamp.tv.nsec;
        any = true;
    }
    const skb_shared_area *sh = skb_shinfo(skb);
    // The order differs between the two arrays: hw_stamps[1] goes to the second pair and
    // hw_stamps[0] to the third.
    if (sh->hw_stamps[1].tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE)) {
        ts[2] = sh->hw_stamps[1].tv.sec;
        ts[3] = sh->hw_stamps[1].tv.nsec;
        any = true;
    }
    if (sh->hw_stamps[0].tv64 && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) {
        ts[4] = sh->hw_stamps[0].tv.sec;
        ts[5] = sh->hw_stamps[0].tv.nsec;
        any = true;
    }
    if (any)
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), ts);
}
EXPORT_KSYM(__sock_recv_timestamp);

extern "C" void sock_recv_ts_and_drops(msghdr *msg, sock *sk, skbuff *skb) {
    const skb_shared_area *sh = skb_shinfo(skb);
    // Each way to a stamp needs one of these flags: one test when none is set.
    const unsigned long stamp_flags = 1ul << SOCK_RCVTSTAMP | 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE |
                                      1ul << SOCK_TIMESTAMPING_SOFTWARE |
                                      1ul << SOCK_TIMESTAMPING_RAW_HARDWARE |
                                      1ul << SOCK_TIMESTAMPING_SYS_HARDWARE;
    // The mask is just a quick way out. When it matches, the longer condition decides, as a flag
    // for a stamp the packet does not carry must not lead to the call. A new way to a stamp has to
    // be added to both the mask and the condition.
    if ((sk->sock_flags & stamp_flags) &&
        (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
         (skb->stamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) ||
         (sh->hw_stamps[0].tv64 && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
         (sh->hw_stamps[1].tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE)))) {
        __sock_recv_timestamp(msg, sk, skb);
    } else {
        // With no message to send, the packet's stamp is remembered in the protocol socket, where
        // it can be asked for later. A zero stamp is stored as it is.
        sk->last_stamp[0] = skb->stamp.tv.sec;
        sk->last_stamp[1] = skb->stamp.tv.nsec;
    }
    // Sent only for a count other than zero, so a receiver that finds no such message can take it
    // that nothing was counted.
    if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->pkt_mark)
        put_cmsg(msg, SOL_SOCKET, SCM_DROPCOUNT, sizeof(u32), &skb->pkt_mark);
}
EXPORT_KSYM(sock_recv_ts_and_drops);

extern "C" void sockstat_print_sockets_used(seq_file *seq) {
    // The counter is shown as 0 should it be negative, so the line does not print a negative
    // count.
    seq_printf(seq, "sockets: used %d\n", sockets_in_use > 0 ? sockets_in_use : 0);
}
EXPORT_KSYM(sockstat_print_sockets_used);

// The order matters: the inode cache must exist before sockfs is mounted, since inodes of that
// filesystem come from it, and the type must be registered before the mount. Each failure panics,
// because without the mount no socket could be made.
static int __init socket_subsystem_init(void) {
    sk_limits_init(num_physpages);
    proto_registry_init();
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                          CACHE_HWCACHE_ALIGN | CACHE_RECLAIM_ACCOUNT,
                                          sock_inode_ctor);
    if (!sock_inode_cachep)
        panic("socket: no inode cache");
    int err = register_filesystem(&sock_fs_type);
    if (err)
        panic("socket: cannot register sockfs (%d)", err);
    sock_mnt = kern_mount_data(&sock_fs_type, nullptr);
    if (IS_ERR(sock_mnt))
        panic("socket: cannot mount sockfs (%ld)", PTR_ERR(sock_mnt));
    netfilter_core_init();
    return 0;
}
core_initcall(socket_subsystem_init);
