// Sockets as the file layer sees them: the socket record, the families'
// call tables and registry, socket files on "sockfs", the socket system
// calls, the kernel socket calls and asynchronous notification
// (net/socket.cpp); user vectors (net/core/iovec.cpp).
#pragma once

#include <xumel/types.h>
#include <xumel/uio.h>
#include <xumel/wait.h>

struct file;
struct file_operations;
struct fasync_struct;
struct sock;
struct socket;
struct net_namespace;
struct module;
struct page;
struct poll_wait_table;
struct vm_area_struct;
struct kiocb;
struct pipe_info;
struct timespec;
struct inode;
struct seq_file;

// A generic socket address: the family, then its bytes.
struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};
// The largest address a call takes or returns.
#define MAX_SOCK_ADDR 128

// Families.
#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_NETLINK 16
#define AF_PACKET 17
#define NPROTO 37

// Socket types.
enum : int {
    SOCK_STREAM = 1,
    SOCK_DGRAM = 2,
    SOCK_RAW = 3,
    SOCK_RDM = 4,
    SOCK_SEQPACKET = 5,
    SOCK_DCCP = 6,
    SOCK_PACKET = 10,
    SOCK_MAX = 11,
};
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

// Message flags.
enum : unsigned {
    MSG_OOB = 0x1,
    MSG_PEEK = 0x2,
    MSG_DONTROUTE = 0x4,
    MSG_CTRUNC = 0x8,
    MSG_TRUNC = 0x20,
    MSG_DONTWAIT = 0x40,
    MSG_EOR = 0x80,
    MSG_WAITALL = 0x100,
    MSG_NOSIGNAL = 0x4000,
    MSG_MORE = 0x8000,
    MSG_CMSG_CLOEXEC = 0x40000000,
};

// socket.flags bits.
enum : unsigned {
    SOCK_ASYNC_NOSPACE = 0,
    SOCK_ASYNC_WAITDATA = 1,
    SOCK_NOSPACE = 2,
    SOCK_PASSCRED = 3,
    SOCK_PASSSEC = 4,
};

// socket.state.
enum : int { SS_FREE = 0, SS_UNCONNECTED = 1, SS_CONNECTING = 2, SS_CONNECTED = 3, SS_DISCONNECTING = 4 };

// sock_wake_async kinds and bands.
enum : int { SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3 };

// A message as the kernel holds it: its vectors and control data already
// copied in, or pointing at user memory.
struct msghdr {
    void *msg_name;
    int msg_namelen;
    iovec *msg_iov;
    u32 msg_iovlen;
    void *msg_control;
    u32 msg_controllen;
    u32 msg_flags;
};
static_assert(sizeof(msghdr) == 28);

// One entry of a multi-message receive.
struct mmsghdr {
    msghdr msg_hdr;
    u32 msg_len;
};

// The header of a control message.
struct cmsghdr {
    u32 cmsg_len;
    s32 cmsg_level;
    s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);
#define CMSG_ALIGN(len) (((len) + 3u) & ~3u)
#define CMSG_LEN(len) (sizeof(cmsghdr) + (len))
#define CMSG_SPACE(len) (sizeof(cmsghdr) + CMSG_ALIGN(len))

struct proto_socket_ops {
    int family;
    module *owner;
    int (*release)(socket *sock);
    int (*bind)(socket *sock, sockaddr *addr, int len);
    int (*connect)(socket *sock, sockaddr *addr, int len, int flags);
    int (*socketpair)(socket *a, socket *b);
    int (*accept)(socket *sock, socket *newsock, int flags);
    int (*getname)(socket *sock, sockaddr *addr, int *len, int peer);
    unsigned (*poll)(file *f, socket *sock, poll_wait_table *pt);
    int (*ioctl)(socket *sock, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(socket *sock, unsigned cmd, unsigned long arg);
    int (*listen)(socket *sock, int backlog);
    int (*shutdown)(socket *sock, int how);
    int (*setsockopt)(socket *sock, int level, int optname, char *optval, unsigned optlen);
    int (*getsockopt)(socket *sock, int level, int optname, char *optval, int *optlen);
    int (*compat_setsockopt)(socket *sock, int level, int optname, char *optval, unsigned optlen);
    int (*compat_getsockopt)(socket *sock, int level, int optname, char *optval, int *optlen);
    int (*sendmsg)(kiocb *iocb, socket *sock, msghdr *msg, size_t len);
    int (*recvmsg)(kiocb *iocb, socket *sock, msghdr *msg, size_t len, int flags);
    int (*mmap)(file *f, socket *sock, vm_area_struct *vma);
    ssize_t (*sendpage)(socket *sock, page *pg, int offset, size_t size, int flags);
    ssize_t (*splice_read)(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len,
                           unsigned flags);
};

struct sock_family {
    int family;
    int (*create)(net_namespace *net, socket *sock, int protocol);
    module *owner;
};

struct socket {
    int state;
    short type;
    unsigned long flags;
    fasync_struct *fasync_list;
    wait_queue_head_t wait;
    file *file;
    sock *sk;
    const proto_socket_ops *ops;
};

extern "C" {
// Families.
int sock_register(const sock_family *fam);
void sock_unregister(int family);

// Creation and release.
int socket_create_common(net_namespace *net, int family, int type, int protocol, socket **res,
                         int kern);
int sock_create(int family, int type, int protocol, socket **res);
int sock_create_kern(int family, int type, int protocol, socket **res);
int net_sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **res);
int sock_create_lite(int family, int type, int protocol, socket **res);
void sock_release(socket *sock);

// Socket files.
int sock_map_fd(socket *sock, int flags);
socket *sockfd_lookup(int fd, int *err);
bool is_sock_file(const file *f);
socket *socket_of_inode(inode *ino);
inode *socket_inode(socket *sock);
int sock_sendmsg(socket *sock, msghdr *msg, size_t size);
int sock_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
int sockaddr_copy_in(void *uaddr, int ulen, sockaddr *kaddr);
int sockaddr_copy_out(void *kaddr, int klen, void *uaddr, int *ulen);
extern const file_operations socket_file_ops;
// The operations of a socket node found on a file system: opening it
// fails with -ENXIO.
extern const file_operations socket_open_refusing_fops;
// Sockets in use.
extern int sockets_in_use;

// The ioctl hooks of modules not in the image.
void brioctl_set(int (*hook)(net_namespace *, unsigned, void *));
void vlan_ioctl_set(int (*hook)(net_namespace *, void *));
void dlci_ioctl_set(int (*hook)(unsigned, void *));

// Kernel sockets.
int kernel_bind(socket *sock, sockaddr *addr, int len);
int kernel_listen(socket *sock, int backlog);
int kernel_connect(socket *sock, sockaddr *addr, int len, int flags);
int kernel_accept(socket *sock, socket **newsock, int flags);
int kernel_getsockname(socket *sock, sockaddr *addr, int *len);
int kernel_getpeername(socket *sock, sockaddr *addr, int *len);
int kernel_sock_ioctl(socket *sock, unsigned cmd, unsigned long arg);
int kernel_sock_shutdown(socket *sock, int how);
int kernel_setsockopt(socket *sock, int level, int optname, char *optval, unsigned optlen);
int kernel_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_sendmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t len);
int kernel_recvmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t len, int flags);
ssize_t kernel_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);

// The sockets line of /proc/net/sockstat.
void sockstat_print_sockets_used(seq_file *seq);

// Asynchronous notification.
int sock_wake_async(socket *sock, int how, int band);

// The system calls.
long sys_socketcall(int call, unsigned long *args);
long sys_recvmmsg(int fd, mmsghdr *mmsg, unsigned vlen, unsigned flags, timespec *timeout);

// User vectors (net/core/iovec.cpp).
int memcpy_fromiovec(u8 *kdata, iovec *iov, int len);
int memcpy_toiovec(iovec *iov, const u8 *kdata, int len);
int memcpy_fromiovecend(u8 *kdata, const iovec *iov, int offset, int len);
int memcpy_toiovecend(const iovec *iov, const u8 *kdata, int offset, int len);
int csum_partial_copy_fromiovecend(u8 *kdata, const iovec *iov, int offset, unsigned len,
                                   u32 *csump);
int msg_iovec_import(msghdr *m, iovec *iov, sockaddr *address, int mode);
}

// msg_iovec_import modes.
enum : int { VERIFY_READ = 0, VERIFY_WRITE = 1 };
