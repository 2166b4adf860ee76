// The socket system calls, which only the socketcall multiplexer
// (net/socket.cpp) calls.
#pragma once

#include <net/socket.h>

extern "C" {
// Declares the kernel's entry points for the socket calls, with C linkage and a long result that
// can carry a descriptor, a byte count or a negative error.
long sys_socket(int family, int type, int protocol);
// usockvec points to two ints in the caller's memory, which receive the two new descriptors.
long sys_socketpair(int family, int type, int protocol, int *usockvec);
long sys_bind(int fd, sockaddr *umyaddr, int addrlen);
long sys_connect(int fd, sockaddr *uservaddr, int addrlen);
long sys_listen(int fd, int backlog);
// The length is read as the room at upeer_sockaddr and written back as the size of the address.
long sys_accept4(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags);
long sys_accept(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen);
long sys_getsockname(int fd, sockaddr *usockaddr, int *usockaddr_len);
long sys_getpeername(int fd, sockaddr *usockaddr, int *usockaddr_len);
long sys_sendto(int fd, void *buff, size_t len, unsigned flags, sockaddr *addr, int addr_len);
long sys_send(int fd, void *buff, size_t len, unsigned flags);
long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned flags, sockaddr *addr,
                  int *addr_len);
long sys_recv(int fd, void *ubuf, size_t size, unsigned flags);
long sys_shutdown(int fd, int how);
long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen);
long sys_sendmsg(int fd, msghdr *msg, unsigned flags);
long sys_recvmsg(int fd, msghdr *msg, unsigned flags);
}
