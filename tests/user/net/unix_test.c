// Unix-domain sockets: names in the file system and the abstract name
// space, connections, shutdown, /proc/net/unix, stream, datagram and
// sequenced-packet data, passed descriptors and credentials, and the
// collector of descriptor cycles.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "xumel_socket.h"

// Writes name from sun_path[1] on, leaving the zero byte from memset in front, which marks the
// name as abstract. The length covers the family, that zero and the name, with no terminator:
// "xabs" gives 2 + 1 + 4 = 7. Abstract names are compared over their whole length, so passing
// sizeof(*a) would name another socket. The copy is not bounded, so name may have at most 107
// bytes.
static socklen_t abstract_addr(struct sockaddr_un *a, const char *name) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(a->sun_path + 1, name, n);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

// A path ends at its first zero byte, so the full structure size can be passed here, unlike in
// abstract_addr. path must fit in sun_path with its terminator.
static socklen_t path_addr(struct sockaddr_un *a, const char *path) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    strcpy(a->sun_path, path);
    return (socklen_t)sizeof(*a);
}

// Lines of /proc/net/unix, the header included.
static int unix_proc_lines(void) {
    // Returns 0 when the file can't be read. Callers compare two counts taken around their work,
    // so the header line and sockets open before the case cancel out, provided nothing else opens
    // or closes Unix sockets meanwhile.
    const char *text = xtest_file_text("/proc/net/unix");
    int n = 0;
    for (const char *p = text; p && *p; p++)
        n += *p == '\n';
    return n;
}

// Sends one byte with n descriptors, to an address when one is given.
static int send_fds_to(int s, const int *fds, int n, struct sockaddr_un *to, socklen_t tl) {
    // Room for 253 descriptors, the batch collector_threshold sends; n may not be larger.
    char buf[CMSG_SPACE(sizeof(int) * 253)];
    memset(buf, 0, sizeof(buf));
    char byte = 'x';
    struct iovec iov = { &byte, 1 };
    struct msghdr m = { 0 };
    m.msg_name = to;
    m.msg_namelen = tl;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = buf;
    // Announces the space for n descriptors and not the whole buffer, so the zeroed tail is not
    // taken for a second header.
    m.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts. The descriptor count is
    // derived from this field, so padding included here would read as further descriptors.
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
    // Success is 1, the single data byte, however many descriptors went along; -1 leaves the
    // reason in errno. The byte is needed because a stream carries control data only together with
    // ordinary data.
    return (int)sendmsg(s, &m, 0);
}

// Without an address the message goes to the connected peer, so s has to be connected or one end
// of a pair.
static int send_fds(int s, const int *fds, int n) { return send_fds_to(s, fds, n, NULL, 0); }

// Receives one byte and up to room descriptors; the count received.
static int recv_fds(int s, int *fds, int room, int flags, int *msg_flags) {
    // Space for 16 descriptors, so room must not exceed 16, and fds must hold room entries. The
    // received descriptors are the caller's to close, those from a peek included.
    char buf[CMSG_SPACE(sizeof(int) * 16)];
    char byte;
    struct iovec iov = { &byte, 1 };
    struct msghdr m = { 0 };
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = room ? buf : NULL;
    // CMSG_LEN and not CMSG_SPACE: with a 16-byte header, CMSG_SPACE for one descriptor is 24
    // bytes, which would let two in, while CMSG_LEN gives 20 and keeps the limit at one. With room
    // 0 there is no buffer at all, and the kernel reports what it dropped through MSG_CTRUNC.
    m.msg_controllen = room ? CMSG_LEN(sizeof(int) * room) : 0;
    // On failure *msg_flags is left as it was.
    if (recvmsg(s, &m, flags) < 0)
        return -1;
    *msg_flags = m.msg_flags;
    // recvmsg has set msg_controllen to what it stored, so CMSG_FIRSTHDR gives NULL when no
    // control data came, and the result is 0 descriptors.
    struct cmsghdr *c = room ? CMSG_FIRSTHDR(&m) : NULL;
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return 0;
    // The payload length divided by the descriptor size: a cmsg_len of 24 with a 16-byte header
    // gives 8 / 4 = 2.
    int n = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    memcpy(fds, CMSG_DATA(c), sizeof(int) * n);
    return n;
}

// First: the system's first autobound name.
static void autobind_names(struct xtest *t) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    XT_ASSERT(t, s >= 0);
    struct sockaddr_un a = { AF_UNIX };
    // An address of just the family, two bytes long, asks the kernel to choose an abstract name.
    XT_EXPECT_OK(t, bind(s, (struct sockaddr *)&a, sizeof(short)));
    socklen_t len = sizeof(a);
    XT_EXPECT_OK(t, getsockname(s, (struct sockaddr *)&a, &len));
    // Two bytes of family, the leading zero and five digits make 8.
    XT_EXPECT_EQ(t, len, 8);
    XT_EXPECT_EQ(t, a.sun_path[0], 0);
    XT_EXPECT(t, !memcmp(a.sun_path + 1, "00001", 5));
    // A second autobind keeps the name; a named bind is refused.
    struct sockaddr_un b = { AF_UNIX };
    XT_EXPECT_OK(t, bind(s, (struct sockaddr *)&b, sizeof(short)));
    len = sizeof(b);
    XT_EXPECT_OK(t, getsockname(s, (struct sockaddr *)&b, &len));
    XT_EXPECT_EQ(t, len, 8);
    XT_EXPECT(t, !memcmp(&a, &b, 8));
    socklen_t al = abstract_addr(&b, "again");
    // The socket already has a name, so a free and well-formed one is still refused.
    XT_EXPECT_ERRNO(t, bind(s, (struct sockaddr *)&b, al), EINVAL);
    // An unbound socket's name is the family alone.
    int u = socket(AF_UNIX, SOCK_STREAM, 0);
    len = sizeof(b);
    XT_EXPECT_OK(t, getsockname(u, (struct sockaddr *)&b, &len));
    XT_EXPECT_EQ(t, len, 2);
    XT_EXPECT_ERRNO(t, getpeername(u, (struct sockaddr *)&b, &len), ENOTCONN);
    close(u);
    close(s);
}

// Checks which protocols and types socket() accepts, then the limits of an address length from too
// short to one byte too long, and last a path that fills sun_path.
static void creation_and_lengths(struct xtest *t) {
    XT_EXPECT_ERRNO(t, socket(AF_UNIX, SOCK_STREAM, 2), EPROTONOSUPPORT);
    XT_EXPECT_ERRNO(t, socket(AF_UNIX, SOCK_RDM, 0), ESOCKTNOSUPPORT);
    // A raw Unix socket is made as a datagram one, which SO_TYPE shows below.
    int raw = socket(AF_UNIX, SOCK_RAW, 0);
    XT_ASSERT(t, raw >= 0);
    int type = 0;
    socklen_t tl = sizeof(type);
    XT_EXPECT_OK(t, getsockopt(raw, SOL_SOCKET, SO_TYPE, &type, &tl));
    XT_EXPECT_EQ(t, type, SOCK_DGRAM);
    close(raw);
    // 3 is the family plus the leading zero, an abstract name with nothing after it; 110 is the
    // whole structure, 2 + 108; 111 is one byte too many; 1 does not even hold the family. Length
    // 2 is missing because it would autobind.
    static const struct {
        int len;
        int err;
    } cases[] = { { 3, 0 }, { 110, 0 }, { 111, EINVAL }, { 1, EINVAL } };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        // Two structures, so that the 111-byte length still lies inside the array.
        struct sockaddr_un a[2];
        memset(a, 'q', sizeof(a));
        a[0].sun_family = AF_UNIX;
        a[0].sun_path[0] = 0;
        a[0].sun_path[1] = (char)('a' + i);
        errno = 0;
        int r = bind(s, (struct sockaddr *)a, (socklen_t)cases[i].len);
        // errno means something only after a failure, so success is folded to 0 to match the
        // table.
        XT_EXPECT_EQ(t, r ? errno : 0, cases[i].err);
        close(s);
    }
    // A wrong family.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un w;
    socklen_t wl = abstract_addr(&w, "fam");
    // Everything but the family is valid, so EINVAL can come from nothing else. The failed bind
    // leaves s unbound, and the full-length path below relies on that.
    w.sun_family = AF_INET;
    XT_EXPECT_ERRNO(t, bind(s, (struct sockaddr *)&w, wl), EINVAL);
    // A full-length path with no terminating zero: all 108 bytes name it,
    // and the name comes back whole, one byte longer than the address.
    mkdir("/tmp/ul", 0755);
    struct sockaddr_un p;
    memset(&p, 'p', sizeof(p));
    p.sun_family = AF_UNIX;
    // The path is these 8 bytes followed by 100 times 'p', with no zero in all 108.
    memcpy(p.sun_path, "/tmp/ul/", 8);
    XT_EXPECT_OK(t, bind(s, (struct sockaddr *)&p, sizeof(p)));
    char back[128];
    socklen_t bl = sizeof(back);
    XT_EXPECT_OK(t, getsockname(s, (struct sockaddr *)back, &bl));
    // 2 + 108 + 1 = 111: the kernel adds the terminator that the caller's address lacked.
    XT_EXPECT_EQ(t, bl, sizeof(p) + 1);
    XT_EXPECT(t, !memcmp(back, &p, sizeof(p)) && back[sizeof(p)] == 0);
    // stat and unlink need a terminated string, which sun_path is not here, so the path is copied
    // and ended by hand.
    char path[XS_UNIX_PATH_MAX + 1];
    memcpy(path, p.sun_path, XS_UNIX_PATH_MAX);
    path[XS_UNIX_PATH_MAX] = 0;
    struct stat st;
    XT_EXPECT_OK(t, stat(path, &st));
    unlink(path);
    close(s);
}

// Follows one path socket from bind through listen, connect and accept to its close, checking at
// each stage which error a caller gets.
static void path_names(struct xtest *t) {
    // A file left by an earlier run would make the bind fail with EADDRINUSE; that there may be
    // none is no error.
    unlink("/tmp/us.sock");
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    socklen_t al = path_addr(&a, "/tmp/us.sock");
    XT_ASSERT(t, bind(l, (struct sockaddr *)&a, al) == 0);
    struct stat st;
    XT_EXPECT_OK(t, stat("/tmp/us.sock", &st));
    XT_EXPECT(t, S_ISSOCK(st.st_mode));
    // The reported length goes into len, so that al and the path in a still name the socket for
    // the later calls.
    socklen_t len = sizeof(a);
    XT_EXPECT_OK(t, getsockname(l, (struct sockaddr *)&a, &len));
    // "/tmp/us.sock" has 12 characters: 2 + 12 + 1 = 15, whatever length was passed to bind.
    XT_EXPECT_EQ(t, len, 2 + strlen("/tmp/us.sock") + 1);
    // The name is taken, on the file system.
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    XT_EXPECT_ERRNO(t, bind(other, (struct sockaddr *)&a, al), EADDRINUSE);
    // Not listening yet: refused; a datagram socket there is the wrong type.
    XT_EXPECT_ERRNO(t, connect(other, (struct sockaddr *)&a, al), ECONNREFUSED);
    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    XT_EXPECT_ERRNO(t, connect(d, (struct sockaddr *)&a, al), EPROTOTYPE);
    XT_EXPECT_OK(t, listen(l, 4));
    // The refused bind and connect left this socket unconnected, so it can be used again. The
    // connect completes by queueing on the listener, so one process can call accept afterwards
    // without waiting for itself.
    XT_EXPECT_OK(t, connect(other, (struct sockaddr *)&a, al));
    int c = accept(l, NULL, NULL);
    XT_ASSERT(t, c >= 0);
    len = sizeof(a);
    // An accepted socket carries its listener's name.
    XT_EXPECT_OK(t, getsockname(c, (struct sockaddr *)&a, &len));
    XT_EXPECT_STREQ(t, a.sun_path, "/tmp/us.sock");
    XT_EXPECT_OK(t, write(other, "hi", 2));
    char buf[8] = { 0 };
    XT_EXPECT_EQ(t, read(c, buf, sizeof(buf)), 2);
    XT_EXPECT_STREQ(t, buf, "hi");
    // Refusals: no file, a plain file, a closed listener.
    int fd = open("/tmp/us.plain", O_CREAT | O_WRONLY, 0644);
    close(fd);
    struct sockaddr_un b;
    socklen_t bl = path_addr(&b, "/tmp/us.plain");
    XT_EXPECT_ERRNO(t, connect(d, (struct sockaddr *)&b, bl), ECONNREFUSED);
    // bind has to create the file, so an existing one of any kind makes the name taken.
    XT_EXPECT_ERRNO(t, bind(d, (struct sockaddr *)&b, bl), EADDRINUSE);
    bl = path_addr(&b, "/tmp/us.none");
    XT_EXPECT_ERRNO(t, connect(d, (struct sockaddr *)&b, bl), ENOENT);
    bl = path_addr(&b, "/tmp/no/dir");
    XT_EXPECT_ERRNO(t, bind(d, (struct sockaddr *)&b, bl), ENOENT);
    close(c);
    close(other);
    close(l);
    other = socket(AF_UNIX, SOCK_STREAM, 0);
    // Closing the listener leaves its file behind: the path is still found, but no socket answers,
    // hence ECONNREFUSED and not ENOENT. A new socket is used because the old one had been
    // connected.
    XT_EXPECT_ERRNO(t, connect(other, (struct sockaddr *)&a, al), ECONNREFUSED);
    close(other);
    close(d);
    unlink("/tmp/us.sock");
    unlink("/tmp/us.plain");
}

// Each namespace has its own "max_dgram_qlen", 10 from the start: a
// change in the namespace of VRF 4 stays there.
static void qlen_per_namespace(struct xtest *t) {
    static const int vrfs[] = { 1, 2, 4, 8, 16 };
    int s = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    XT_ASSERT(t, s >= 0);
    for (unsigned i = 0; i < sizeof(vrfs) / sizeof(vrfs[0]); i++) {
        XT_ASSERT(t, setsockopt(s, SOL_SOCKET, XS_SO_TASKVRF, &vrfs[i], sizeof(int)) == 0);
        XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/unix/max_dgram_qlen")), 10);
        if (vrfs[i] == 4) {
            XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/net/unix/max_dgram_qlen", "3\n"), 0);
            XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/unix/max_dgram_qlen")), 3);
            // Put back so that a later run in this namespace finds 10 again.
            XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/net/unix/max_dgram_qlen", "10\n"), 0);
        }
    }
    close(s);
}

// Binds one abstract name on a stream and a datagram socket and a path on a third, then looks for
// them in /proc/net/unix.
static void abstract_names_and_proc(struct xtest *t) {
    const char *text = xtest_file_text("/proc/net/unix");
    XT_ASSERT(t, text);
    // 56 bytes are the whole header with its newline, so a changed or added column fails.
    XT_EXPECT(t, !strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
    int s1 = socket(AF_UNIX, SOCK_STREAM, 0), s2 = socket(AF_UNIX, SOCK_STREAM, 0);
    int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t al = abstract_addr(&a, "xabs");
    XT_EXPECT_OK(t, bind(s1, (struct sockaddr *)&a, al));
    XT_EXPECT_ERRNO(t, bind(s2, (struct sockaddr *)&a, al), EADDRINUSE);
    // Unique per type.
    XT_EXPECT_OK(t, bind(dg, (struct sockaddr *)&a, al));
    XT_EXPECT_OK(t, listen(s1, 2));
    unlink("/tmp/up.sock");
    struct sockaddr_un p;
    socklen_t pl = path_addr(&p, "/tmp/up.sock");
    XT_EXPECT_OK(t, bind(s2, (struct sockaddr *)&p, pl));
    text = xtest_file_text("/proc/net/unix");
    XT_ASSERT(t, text);
    // The listener: flags 00010000, type 0001, state 01, then the name.
    const char *line = strstr(text, " @xabs\n");
    // A leading '@' stands for the zero byte of an abstract name. The space before it and the
    // newline after it keep longer names from matching.
    XT_ASSERT(t, line);
    const char *start = line;
    while (start > text && start[-1] != '\n')
        start--;
    // Both s1 and dg are bound to "xabs", so the first match may be either one's line. The search
    // starts at that line and runs on through the text, so the listener's columns are found in
    // both orders.
    XT_EXPECT(t, strstr(start, "00000000 00010000 0001 01") != NULL);
    XT_EXPECT(t, strstr(text, " /tmp/up.sock\n") != NULL);
    XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/unix/max_dgram_qlen")), 10);
    // Run in a child, so that the namespace changes don't stay with this process, which reads 10
    // again afterwards.
    xtest_in_child(t, qlen_per_namespace);
    XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/unix/max_dgram_qlen")), 10);
    close(s1);
    close(s2);
    close(dg);
    unlink("/tmp/up.sock");
}

static void shutdown_and_pairs(struct xtest *t) {
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    // 3 is none of SHUT_RD, SHUT_WR and SHUT_RDWR, which are 0 to 2. The call is expected to
    // succeed and shut nothing: the byte written next still arrives.
    XT_EXPECT_OK(t, shutdown(sv[0], 3));
    XT_EXPECT_EQ(t, write(sv[0], "a", 1), 1);
    char c;
    XT_EXPECT_EQ(t, read(sv[1], &c, 1), 1);
    XT_EXPECT_OK(t, shutdown(sv[0], SHUT_WR));
    XT_EXPECT_EQ(t, read(sv[1], &c, 1), 0);
    // MSG_NOSIGNAL, since SIGPIPE would by default end the test process.
    XT_EXPECT_ERRNO(t, send(sv[0], "a", 1, MSG_NOSIGNAL), EPIPE);
    struct pollfd pf = { sv[1], POLLIN, 0 };
    // End of file counts as readable, so poll reports it at once even with a zero timeout.
    XT_EXPECT_EQ(t, poll(&pf, 1, 0), 1);
    XT_EXPECT(t, pf.revents & POLLIN);
    // Peer credentials of a pair are its creator's.
    struct ucred uc;
    socklen_t ul = sizeof(uc);
    XT_EXPECT_OK(t, getsockopt(sv[1], SOL_SOCKET, XS_SO_PEERIDENT, &uc, &ul));
    XT_EXPECT_EQ(t, uc.pid, getpid());
    close(sv[0]);
    close(sv[1]);
    // Sequenced packets: a shut peer reads as end of file even non-blocking.
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
    XT_EXPECT_EQ(t, send(sv[0], "abc", 3, 0), 3);
    char buf[8];
    XT_EXPECT_EQ(t, recv(sv[1], buf, 2, 0), 2); // the rest is cut
    // EAGAIN shows that 'c' was thrown away with its packet and not kept for the next read, as a
    // stream would do.
    XT_EXPECT_ERRNO(t, recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
    XT_EXPECT_OK(t, shutdown(sv[0], SHUT_WR));
    XT_EXPECT_EQ(t, recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 0);
    close(sv[0]);
    close(sv[1]);
}

// First a listener whose queue fills, empties by one and is closed; then three datagram sockets
// where a connected receiver turns others away.
static void backlog_and_peers(struct xtest *t) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    socklen_t al = abstract_addr(&a, "xbacklog");
    XT_ASSERT(t, bind(l, (struct sockaddr *)&a, al) == 0);
    // The queue counts as full once it holds more than the backlog, so a backlog of 1 admits two
    // waiting connections and refuses the third. The clients are non-blocking, which turns the
    // wait for a place into EAGAIN.
    XT_EXPECT_OK(t, listen(l, 1));
    int c[3];
    for (int i = 0; i < 3; i++)
        c[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    XT_EXPECT_OK(t, connect(c[0], (struct sockaddr *)&a, al));
    XT_EXPECT_OK(t, connect(c[1], (struct sockaddr *)&a, al));
    XT_EXPECT_ERRNO(t, connect(c[2], (struct sockaddr *)&a, al), EAGAIN);
    // Takes c[0], the first in the queue, which frees the place c[2] gets below. c[1] and c[2] are
    // then the two still waiting when the listener closes.
    int acc = accept(l, NULL, NULL);
    XT_EXPECT(t, acc >= 0);
    XT_EXPECT_ERRNO(t, connect(c[0], (struct sockaddr *)&a, al), EISCONN);
    XT_EXPECT_OK(t, connect(c[2], (struct sockaddr *)&a, al));
    // Closing the listener resets the connections still queued.
    close(l);
    char ch;
    XT_EXPECT_ERRNO(t, read(c[1], &ch, 1), ECONNRESET);
    for (int i = 0; i < 3; i++)
        close(c[i]);
    close(acc);
    // Datagram peers: connected elsewhere is refused; family 0 disconnects.
    int x = socket(AF_UNIX, SOCK_DGRAM, 0), y = socket(AF_UNIX, SOCK_DGRAM, 0);
    int z = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un xa, ya;
    socklen_t xl = abstract_addr(&xa, "xdg-x"), yl = abstract_addr(&ya, "xdg-y");
    XT_EXPECT_OK(t, bind(x, (struct sockaddr *)&xa, xl));
    XT_EXPECT_OK(t, bind(y, (struct sockaddr *)&ya, yl));
    XT_EXPECT_OK(t, connect(x, (struct sockaddr *)&ya, yl));
    // x is connected to y, so it takes nothing from z, neither a connect nor a single datagram.
    XT_EXPECT_ERRNO(t, connect(z, (struct sockaddr *)&xa, xl), EPERM);
    XT_EXPECT_ERRNO(t, sendto(z, "a", 1, 0, (struct sockaddr *)&xa, xl), EPERM);
    struct sockaddr un = { AF_UNSPEC };
    XT_EXPECT_OK(t, connect(x, &un, sizeof(un)));
    XT_EXPECT_OK(t, connect(z, (struct sockaddr *)&xa, xl));
    // x's earlier connect to y gave y no peer of its own.
    XT_EXPECT_ERRNO(t, send(y, "a", 1, 0), ENOTCONN);
    // A connected peer that went away.
    close(x);
    XT_EXPECT_ERRNO(t, send(z, "a", 1, 0), ECONNREFUSED);
    close(y);
    close(z);
}

// Fills a receiver's queue to its limit, then finds the largest datagram a send buffer allows.
static void datagram_queue_and_sizes(struct xtest *t) {
    int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un ra, sa;
    socklen_t rl = abstract_addr(&ra, "xq-r"), sl = abstract_addr(&sa, "xq-s");
    XT_ASSERT(t, bind(r, (struct sockaddr *)&ra, rl) == 0);
    XT_ASSERT(t, bind(s, (struct sockaddr *)&sa, sl) == 0);
    for (int i = 0; i < 11; i++)
        XT_EXPECT_EQ(t, sendto(s, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&ra, rl), 1);
    // The limit is tested as "more than max_dgram_qlen", so with 10 set eleven datagrams fit and
    // the twelfth is refused. MSG_DONTWAIT is essential: the only reader is this same process, and
    // a blocking send would never return.
    XT_EXPECT_ERRNO(t, sendto(s, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&ra, rl), EAGAIN);
    int inq = -1;
    XT_EXPECT_OK(t, ioctl(r, XS_SIOCINQ, &inq));
    // For datagrams this is the size of the first one in the queue, 1, and not the 11 bytes
    // waiting in total.
    XT_EXPECT_EQ(t, inq, 1);
    // The receiver's own peer is never held back.
    XT_EXPECT_OK(t, connect(r, (struct sockaddr *)&sa, sl));
    XT_EXPECT_EQ(t, sendto(s, "e", 1, MSG_DONTWAIT, (struct sockaddr *)&ra, rl), 1);
    struct sockaddr_un from;
    socklen_t fl = sizeof(from);
    char buf[4];
    XT_EXPECT_EQ(t, recvfrom(r, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl), 1);
    XT_EXPECT_EQ(t, fl, sl);
    XT_EXPECT(t, !memcmp(&from, &sa, sl));
    close(r);
    close(s);
    // Sizes: send buffer less 32 bytes is the largest datagram.
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    int sb = 8192;
    XT_EXPECT_OK(t, setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sb, sizeof(sb)));
    socklen_t sbl = sizeof(sb);
    // Read back because the kernel may store another value than the one asked for; Linux doubles
    // it, making 8192 into 16384. The limits below are worked out from the stored value, here
    // 16384 - 32 = 16352.
    XT_EXPECT_OK(t, getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sb, &sbl));
    char *big = calloc(1, (size_t)sb);
    XT_EXPECT_EQ(t, send(sv[0], big, (size_t)sb - 32, 0), sb - 32);
    XT_EXPECT_ERRNO(t, send(sv[0], big, (size_t)sb - 31, 0), EMSGSIZE);
    XT_EXPECT_OK(t, ioctl(sv[1], XS_SIOCINQ, &inq));
    XT_EXPECT_EQ(t, inq, sb - 32);
    free(big);
    close(sv[0]);
    close(sv[1]);
}

// Incremented in on_sigpipe and compared with exact counts in stream_data, which installs the
// handler just before the writes that should raise the signal.
static int sigpipes;
static void on_sigpipe(int sig) { sigpipes++; }

// Streams a large block between two processes, then checks where reads stop, what a closed peer
// does to a writer, and calls on an unconnected socket.
static void stream_data(struct xtest *t) {
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    // A write larger than half the send buffer is split, and arrives whole.
    size_t n = 100000;
    char *out = malloc(n), *in = malloc(n);
    for (size_t i = 0; i < n; i++)
        out[i] = (char)(i * 7);
    // The writer is a separate process because a blocking write of this size may wait for the
    // reader. The child leaves through _exit, so it runs none of the exit handlers it shares with
    // the parent.
    pid_t child = fork();
    if (child == 0) {
        _exit(write(sv[0], out, n) == (ssize_t)n ? 0 : 1);
    }
    size_t got = 0;
    // A read may return just part of the data, so the loop adds the parts up. End of file or an
    // error ends it early, and the count check below then fails.
    while (got < n) {
        ssize_t r = read(sv[1], in + got, n - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    int status;
    waitpid(child, &status, 0);
    XT_EXPECT_EQ(t, status, 0);
    XT_EXPECT_EQ(t, got, n);
    XT_EXPECT(t, !memcmp(in, out, n));
    free(in);
    free(out);
    // Two writers are never joined in one read.
    XT_EXPECT_EQ(t, write(sv[0], "aa", 2), 2);
    child = fork();
    if (child == 0)
        _exit(write(sv[0], "bb", 2) == 2 ? 0 : 1);
    // Waiting first puts both writes in the queue before the read, so the short read can't be a
    // matter of timing.
    waitpid(child, &status, 0);
    char buf[8] = { 0 };
    XT_EXPECT_EQ(t, read(sv[1], buf, sizeof(buf)), 2);
    XT_EXPECT_STREQ(t, buf, "aa");
    XT_EXPECT_EQ(t, recv(sv[1], buf, sizeof(buf), MSG_PEEK), 2);
    XT_EXPECT_EQ(t, read(sv[1], buf, sizeof(buf)), 2);
    XT_EXPECT(t, !memcmp(buf, "bb", 2));
    XT_EXPECT_ERRNO(t, recv(sv[1], buf, 1, MSG_OOB), EOPNOTSUPP);
    // A closed peer: EPIPE with SIGPIPE, without it under MSG_NOSIGNAL.
    signal(SIGPIPE, on_sigpipe);
    // The last descriptor of this end: both children, which had inherited copies, have been
    // reaped. With a copy still open the peer would not count as closed and the write would
    // succeed.
    close(sv[1]);
    XT_EXPECT_ERRNO(t, write(sv[0], "x", 1), EPIPE);
    XT_EXPECT_EQ(t, sigpipes, 1);
    XT_EXPECT_ERRNO(t, send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
    XT_EXPECT_EQ(t, sigpipes, 1);
    // Restores the default action for the cases that follow.
    signal(SIGPIPE, SIG_DFL);
    close(sv[0]);
    // Unconnected stream sockets.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    XT_EXPECT_ERRNO(t, write(s, "x", 1), ENOTCONN);
    XT_EXPECT_ERRNO(t, read(s, buf, 1), EINVAL);
    close(s);
}

// Sends descriptors with ample, too little and no room at the receiver, then switches the same
// pair to passing credentials.
static void passing_descriptors(struct xtest *t) {
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int fds[5];
    for (int i = 0; i < 5; i++)
        fds[i] = open("/proc/uptime", O_RDONLY);
    XT_EXPECT_EQ(t, send_fds(sv[0], fds, 1), 1);
    int got[16], flags = 0;
    // A peek duplicates the descriptor without taking it.
    XT_EXPECT_EQ(t, recv_fds(sv[1], got, 4, MSG_PEEK, &flags), 1);
    // The received descriptor is a new number, since the sender's own is still open.
    XT_EXPECT(t, got[0] != fds[0]);
    close(got[0]);
    XT_EXPECT_EQ(t, recv_fds(sv[1], got, 4, 0, &flags), 1);
    char c;
    // Reading from it shows that it refers to the open file and is not just a number.
    XT_EXPECT_EQ(t, read(got[0], &c, 1), 1);
    close(got[0]);
    // Room for two of five.
    XT_EXPECT_EQ(t, send_fds(sv[0], fds, 5), 1);
    XT_EXPECT_EQ(t, recv_fds(sv[1], got, 2, 0, &flags), 2);
    // Three of the five did not fit and were dropped; MSG_CTRUNC is the receiver's one sign of
    // that.
    XT_EXPECT(t, flags & MSG_CTRUNC);
    close(got[0]);
    close(got[1]);
    // No room at all.
    XT_EXPECT_EQ(t, send_fds(sv[0], fds, 1), 1);
    XT_EXPECT_EQ(t, recv_fds(sv[1], got, 0, 0, &flags), 0);
    XT_EXPECT(t, flags & MSG_CTRUNC);
    // A bad descriptor.
    int bad = 999;
    // The send fails as a whole, data byte included, so nothing is left in the stream ahead of the
    // credentials test.
    XT_EXPECT_ERRNO(t, send_fds(sv[0], &bad, 1), EBADF);
    for (int i = 0; i < 5; i++)
        close(fds[i]);
    // Credentials on request.
    int on = 1;
    // Set on the receiving end, and before the write whose sender is to be reported.
    XT_EXPECT_OK(t, setsockopt(sv[1], SOL_SOCKET, XS_SO_CREDMSGS, &on, sizeof(on)));
    XT_EXPECT_EQ(t, write(sv[0], "c", 1), 1);
    char cbuf[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = { &c, 1 };
    struct msghdr m = { 0 };
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof(cbuf);
    XT_EXPECT_EQ(t, recvmsg(sv[1], &m, 0), 1);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, cm);
    XT_EXPECT_EQ(t, cm->cmsg_type, XS_SCM_IDENTITY);
    XT_EXPECT_EQ(t, cm->cmsg_len, CMSG_LEN(sizeof(struct ucred)));
    struct ucred uc;
    memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
    XT_EXPECT_EQ(t, uc.pid, getpid());
    XT_EXPECT_EQ(t, uc.uid, getuid());
    close(sv[0]);
    close(sv[1]);
}

// Receives up to n bytes with the sender's credentials; the sender's pid
// (-1 when none came) and the byte count in *got.
static pid_t recv_sender(int s, char *buf, int n, int flags, int *got) {
    // Needs XS_SO_CREDMSGS on s beforehand; without it no such message is expected, and the result
    // is -1 even though data came.
    char cbuf[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = { buf, (size_t)n };
    struct msghdr m = { 0 };
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof(cbuf);
    *got = (int)recvmsg(s, &m, flags);
    // On end of file or an error *got is 0 or -1 and the control buffer is not looked at.
    struct cmsghdr *cm = *got > 0 ? CMSG_FIRSTHDR(&m) : NULL;
    if (!cm || cm->cmsg_type != XS_SCM_IDENTITY)
        return -1;
    struct ucred uc;
    memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
    return uc.pid;
}

// Queued data keeps its sender's identity after the sender has been
// reaped: through a peek and the datagram's receive, and through the
// partial reads of a stream buffer, the last of which takes it over.
static void queued_identity(struct xtest *t) {
    int dg[2], st[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, dg) == 0);
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, st) == 0);
    int on = 1;
    XT_EXPECT_OK(t, setsockopt(dg[1], SOL_SOCKET, XS_SO_CREDMSGS, &on, sizeof(on)));
    XT_EXPECT_OK(t, setsockopt(st[1], SOL_SOCKET, XS_SO_CREDMSGS, &on, sizeof(on)));
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0)
        _exit(send(dg[0], "dg", 2, 0) == 2 && write(st[0], "abc", 3) == 3 ? 0 : 1);
    int status;
    // The child is gone and reaped before the first receive, so its pid can come from nothing but
    // the queued data.
    XT_ASSERT(t, waitpid(child, &status, 0) == child);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char b[4];
    int got;
    XT_EXPECT_EQ(t, recv_sender(dg[1], b, 4, MSG_PEEK, &got), child);
    XT_EXPECT_EQ(t, got, 2);
    XT_EXPECT_EQ(t, recv_sender(dg[1], b, 4, 0, &got), child);
    XT_EXPECT_EQ(t, got, 2);
    XT_EXPECT_EQ(t, recv_sender(st[1], b, 1, MSG_PEEK, &got), child);
    XT_EXPECT_EQ(t, recv_sender(st[1], b, 1, 0, &got), child);
    XT_EXPECT_EQ(t, recv_sender(st[1], b, 1, 0, &got), child);
    // The two one-byte reads took 'a' and 'b', the peek before them took nothing, so one byte is
    // left although four are asked for.
    XT_EXPECT_EQ(t, recv_sender(st[1], b, 4, 0, &got), child);
    XT_EXPECT_EQ(t, got, 1);
    XT_EXPECT_EQ(t, b[0], 'c');
    // The receiver's own sends after the sender's data was taken.
    XT_EXPECT_EQ(t, write(st[0], "d", 1), 1);
    // A new pid on the same stream shows that the identity belongs to the queued buffer and not to
    // the connection.
    XT_EXPECT_EQ(t, recv_sender(st[1], b, 4, 0, &got), getpid());
    close(dg[0]);
    close(dg[1]);
    close(st[0]);
    close(st[1]);
}

// Builds a chain of sockets, each queued inside the next, until the kernel refuses to nest deeper.
static void recursion_limit(struct xtest *t) {
    int p[7][2];
    for (int i = 0; i < 7; i++)
        XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, p[i]) == 0);
    // Passing p[i][1] over p[i+1] nests p[i+1][1] one level deeper.
    for (int i = 0; i < 5; i++)
        XT_EXPECT_EQ(t, send_fds(p[i + 1][0], &p[i][1], 1), 1);
    // p[0][1] carries nothing, so p[1][1] is at depth 1, and so on up to p[5][1] at depth 5.
    // Passing a socket of depth 4 was still accepted; depth 5 is one too many. The loop has to go
    // upwards, so that each socket passed already holds the chain below it.
    XT_EXPECT_ERRNO(t, send_fds(p[6][0], &p[5][1], 1), ETOOMANYREFS);
    for (int i = 0; i < 7; i++) {
        close(p[i][0]);
        close(p[i][1]);
    }
}

// Each part makes sockets that hold each other only through queued messages, drops the
// descriptors, and expects the line count to be back as soon as the last close returns.
static void collector_cycles(struct xtest *t) {
    int start = unix_proc_lines();
    // A socket sent over itself.
    int a[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, a) == 0);
    // What is sent on a[0] arrives at a[1], so a[1] now lies in its own queue.
    XT_EXPECT_EQ(t, send_fds(a[0], &a[1], 1), 1);
    close(a[1]);
    close(a[0]);
    XT_EXPECT_EQ(t, unix_proc_lines(), start);
    // Two sent into each other; a third holding one keeps both.
    int b[2], c[2], k[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, b) == 0);
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, c) == 0);
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, k) == 0);
    XT_EXPECT_EQ(t, send_fds(c[0], &b[1], 1), 1); // b[1] into c[1]
    XT_EXPECT_EQ(t, send_fds(b[0], &c[1], 1), 1); // c[1] into b[1]
    XT_EXPECT_EQ(t, send_fds(k[0], &b[1], 1), 1); // b[1] into k[1]
    close(b[0]);
    close(c[0]);
    close(b[1]);
    close(c[1]);
    close(k[0]);
    // b[1], c[1] and k[1] remain. k[1] is open and its queue holds b[1], whose queue holds c[1],
    // so the collector must leave all three.
    XT_EXPECT_EQ(t, unix_proc_lines(), start + 3);
    int got, flags;
    XT_EXPECT_EQ(t, recv_fds(k[1], &got, 1, 0, &flags), 1);
    char ch;
    // Still alive: what c[1] queued into b[1] is there.
    XT_EXPECT_EQ(t, recv(got, &ch, 1, MSG_DONTWAIT), 1);
    close(got);
    close(k[1]);
    XT_EXPECT_EQ(t, unix_proc_lines(), start);
    // A listener reached through its queued connection.
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un la;
    socklen_t ll = abstract_addr(&la, "xgc-l");
    XT_ASSERT(t, bind(l, (struct sockaddr *)&la, ll) == 0);
    XT_EXPECT_OK(t, listen(l, 2));
    int cl = socket(AF_UNIX, SOCK_STREAM, 0);
    XT_EXPECT_OK(t, connect(cl, (struct sockaddr *)&la, ll));
    // The connection was never accepted, so the message waits on a socket in l's own backlog: l
    // holds the connection, and the connection's queue holds l.
    XT_EXPECT_EQ(t, send_fds(cl, &l, 1), 1);
    close(l);
    close(cl);
    XT_EXPECT_EQ(t, unix_proc_lines(), start);
}

// More than 16000 passed sockets in flight make the next send collect.
static void collector_threshold(struct xtest *t) {
    int start = unix_proc_lines();
    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un da;
    socklen_t dl = abstract_addr(&da, "xgc-self");
    XT_ASSERT(t, bind(d, (struct sockaddr *)&da, dl) == 0);
    XT_EXPECT_EQ(t, send_fds_to(d, &d, 1, &da, dl), 1);
    close(d); // only its own queue holds it now, and nothing was released
    // No Unix socket may be closed between here and the send of "x" below: a release would run the
    // collector too, and d would vanish before the threshold is tested.
    XT_EXPECT_EQ(t, unix_proc_lines(), start + 1);
    int sv[2], z[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, z) == 0);
    int many[253];
    // The same socket fills all 253 places. Each place counts as one in flight, so the threshold
    // is reached without opening thousands of sockets.
    for (int i = 0; i < 253; i++)
        many[i] = z[0];
    // 64 sends of 253: 16192 in flight; the one after runs the collector.
    int sent = 0;
    // Before the last of these sends 63 * 253 = 15939 are in flight, still under 16000, so none of
    // the 64 triggers a collection itself.
    for (int i = 0; i < 64; i++) {
        int r = send_fds(sv[0], many, 253);
        if (r != 1) {
            XT_FAIL(t, "send %d: %d %s", i, r, strerror(errno));
            break;
        }
        sent++;
    }
    XT_EXPECT_EQ(t, sent, 64);
    // d and the two pairs make five: the threshold is passed, but nothing has been collected yet.
    XT_EXPECT_EQ(t, unix_proc_lines(), start + 5);
    XT_EXPECT_EQ(t, send(sv[0], "x", 1, 0), 1);
    // The plain byte carried no descriptor, yet its send freed d. The sockets in sv[1]'s queue
    // stay, as sv[1] is open.
    XT_EXPECT_EQ(t, unix_proc_lines(), start + 4);
    close(sv[0]);
    close(sv[1]);
    close(z[0]);
    close(z[1]);
    XT_EXPECT_EQ(t, unix_proc_lines(), start);
}

// Device ioctls through a Unix socket; its own queue counts.
static void socket_ioctls(struct xtest *t) {
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    struct ifreq_lo {
        char name[16];
        int index;
        char pad[12];
    } ifr = { "lo" };
    XT_EXPECT_OK(t, ioctl(sv[0], 0x8933, &ifr));
    // The caller fills in the name and the kernel writes the index into the same structure; the
    // loopback device has index 1.
    XT_EXPECT_EQ(t, ifr.index, 1);
    XT_EXPECT_EQ(t, write(sv[0], "abc", 3), 3);
    XT_EXPECT_EQ(t, write(sv[0], "de", 2), 2);
    int n = -1;
    XT_EXPECT_OK(t, ioctl(sv[1], XS_SIOCINQ, &n));
    // A stream reports everything queued, 3 + 2 = 5, where a datagram socket reports its first
    // datagram.
    XT_EXPECT_EQ(t, n, 5);
    // Address 4 is not mapped, so the kernel's store of the result fails.
    XT_EXPECT_ERRNO(t, ioctl(sv[1], XS_SIOCINQ, (void *)4), EFAULT);
    XT_EXPECT_OK(t, ioctl(sv[0], XS_SIOCOUTQ, &n));
    // Nothing has been read yet, so the sent data still counts against the sender. Just the sign
    // is checked, since the count includes buffer overhead.
    XT_EXPECT(t, n > 0);
    close(sv[0]);
    close(sv[1]);
    int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un a;
    socklen_t al = abstract_addr(&a, "xioctl");
    XT_ASSERT(t, bind(l, (struct sockaddr *)&a, al) == 0);
    XT_EXPECT_OK(t, listen(l, 1));
    XT_EXPECT_ERRNO(t, ioctl(l, XS_SIOCINQ, &n), EINVAL);
    close(l);
}

// Socket addresses in /proc/net/unix are the administrator's to read.
static void proc_hides_addresses(struct xtest *t) {
    // Kept open so that at least one socket line follows the header for both readers.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    pid_t child = fork();
    if (child == 0) {
        // Privileges are dropped in a child, because the parent needs its own for the second half.
        // Exit code 1 means the user could not be changed, 2 that the line was missing or showed
        // an address.
        if (setuid(65534))
            _exit(1);
        const char *text = xtest_file_text("/proc/net/unix");
        const char *line = text ? strchr(text, '\n') : NULL;
        _exit(line && !strncmp(line + 1, "00000000: ", 10) ? 0 : 2);
    }
    int status;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT_EQ(t, status, 0);
    const char *text = xtest_file_text("/proc/net/unix");
    const char *line = text ? strchr(text, '\n') : NULL;
    XT_ASSERT(t, line);
    // The counterpart for the privileged reader: without it, a file that printed zeros for
    // everyone would pass. The case therefore has to run with privileges.
    XT_EXPECT(t, strncmp(line + 1, "00000000: ", 10) != 0);
    close(s);
}

// autobind_names has to stay first: it expects the name 00001, which any earlier autobind would
// have taken.
XTEST_SUITE(net_unix, XTEST_CASE(autobind_names), XTEST_CASE(creation_and_lengths),
            XTEST_CASE(path_names), XTEST_CASE(abstract_names_and_proc),
            XTEST_CASE(shutdown_and_pairs), XTEST_CASE(backlog_and_peers),
            XTEST_CASE(datagram_queue_and_sizes), XTEST_CASE(stream_data),
            XTEST_CASE(passing_descriptors), XTEST_CASE(queued_identity),
            XTEST_CASE(recursion_limit),
            XTEST_CASE(collector_cycles), XTEST_CASE(collector_threshold),
            XTEST_CASE(socket_ioctls), XTEST_CASE(proc_hides_addresses));
