// Packet sockets on the loopback, dummy0 and the eTSEC port: creation and
// its rights, raw, datagram and older-type frames in both directions,
// filters with the auxiliary record, statistics, stamps and drop counts,
// memberships, a device going down and up, the send errors, the ioctls and
// /proc/net/packet.
#define _GNU_SOURCE
#include <xtest.h>

#include <net/if_arp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/wait.h>

#include "../xumel_socket.h"
#include "packet_util.h"

static const unsigned char bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
// The loopback's own address: frames to it come in as to this host.
static const unsigned char lo_mac[6];
// The set bit 0x02 in the first byte marks a locally administered unicast address, so it can stand
// as a source without belonging to a real card.
static const unsigned char mac_a[6] = { 0x02, 0, 0, 0, 0, 0x0a };

// Takes the index from a short-lived socket of protocol 0 and brings lo up on the way, so a test
// that starts here does not depend on the state an earlier one left. The index stays valid after
// the close because it belongs to the device, not to the socket.
static int lo_index(void) {
    int fd = xp_socket(SOCK_RAW, 0);
    int i = xp_ifindex(fd, "lo");
    xp_set_up(fd, "lo", 1);
    close(fd);
    return i;
}

static void creation_rules(struct xtest *t) {
    static const struct {
        int type;
        int err;
    } cases[] = {
        { SOCK_RAW, 0 },     { SOCK_DGRAM, 0 },       { SOCK_PACKET_LEGACY, 0 },
        { SOCK_STREAM, ESOCKTNOSUPPORT }, { SOCK_SEQPACKET, ESOCKTNOSUPPORT },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // Cleared for each case, so an errno left by an earlier refusal cannot pass for this
        // one's.
        errno = 0;
        int fd = xp_socket(cases[i].type, PACKET_ETH_P_ALL);
        if (cases[i].err) {
            XT_EXPECT(t, fd < 0 && errno == cases[i].err);
        } else {
            XT_EXPECT(t, fd >= 0);
            close(fd);
        }
    }
    // Without the raw-network capability.
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        // Giving up root cannot be undone within the process, hence the child. Its exit status
        // carries the verdict: 0 for the expected EPERM, 1 for any other outcome, 2 if the user
        // change itself failed. _exit leaves the parent's buffered output and exit handlers alone.
        if (setuid(65534))
            _exit(2);
        int fd = xp_socket(SOCK_RAW, 0);
        _exit(fd < 0 && errno == EPERM ? 0 : 1);
    }
    int st;
    XT_ASSERT(t, waitpid(pid, &st, 0) == pid);
    XT_EXPECT(t, WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// /proc/net/packet: the header, a line per socket with its protocol and
// running flag, and the count back where it started after the close.
static void proc_lines(struct xtest *t) {
    const char *text = xtest_file_text("/proc/net/packet");
    XT_ASSERT(t, text);
    // The 56 characters take in the newline, so an extra column at the end of the header would
    // fail too.
    XT_EXPECT(t, !strncmp(text, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56));
    int before = xp_proc_lines();
    int fd = xp_socket(SOCK_DGRAM, PACKET_ETH_P_ALL);
    XT_ASSERT(t, fd >= 0);
    // Compared with the count taken just before, so sockets already open elsewhere in the system
    // do not matter.
    XT_EXPECT_EQ(t, xp_proc_lines(), before + 1);
    text = xtest_file_text("/proc/net/packet");
    // Read by the header's columns: type 2 (SOCK_DGRAM), protocol 0003 in hex, interface 0 as the
    // socket is unbound, running 1, no receive memory in use, user 0. The match therefore needs
    // root as the owner and nothing queued on the socket yet.
    XT_EXPECT(t, text && strstr(text, " 2    0003   0     1 0      0      "));
    // Socket addresses are the administrator's to read.
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        if (setuid(65534))
            _exit(2);
        // The file is opened afresh after the user change, so the read is made as the unprivileged
        // user. The parent's socket is still open, which ensures a line after the header to look
        // at.
        const char *lines = xtest_file_text("/proc/net/packet");
        const char *line = lines ? strchr(lines, '\n') : NULL;
        _exit(line && !strncmp(line + 1, "00000000 ", 9) ? 0 : 1);
    }
    int st;
    XT_ASSERT(t, waitpid(pid, &st, 0) == pid);
    XT_EXPECT(t, WIFEXITED(st) && WEXITSTATUS(st) == 0);
    text = xtest_file_text("/proc/net/packet");
    // The same first line read by root must show a real address, which proves that the zeros in
    // the child came from its missing rights.
    XT_EXPECT(t, text && strncmp(strchr(text, '\n') + 1, "00000000 ", 9) != 0);
    close(fd);
    XT_EXPECT_EQ(t, xp_proc_lines(), before);
}

// Raw sockets on lo: a tap of every protocol and one of a single protocol
// see the frame once, coming in; the sender's own tap skips its outgoing
// copy, a third socket bound to all devices sees both directions.
static void raw_loopback(struct xtest *t) {
    int lo = lo_index();
    XT_ASSERT(t, lo > 0);
    int a = xp_socket(SOCK_RAW, PACKET_ETH_P_ALL);
    // Protocol 0 receives nothing until the bind names a protocol, so b needs no drain, while a
    // and c listen from their creation and may have picked up other frames.
    int b = xp_socket(SOCK_RAW, 0);
    int c = xp_socket(SOCK_RAW, PACKET_ETH_P_ALL);
    XT_ASSERT(t, a >= 0 && b >= 0 && c >= 0);
    XT_EXPECT_OK(t, xp_bind(a, lo, PACKET_ETH_P_ALL));
    XT_EXPECT_OK(t, xp_bind(b, lo, XP_TYPE_EXPERIMENT));
    XT_EXPECT_OK(t, xp_bind(c, 0, 0));
    XT_EXPECT_OK(t, xp_bind(c, 0, PACKET_ETH_P_ALL));
    xp_drain(a);
    xp_drain(c);
    unsigned char f[60], r[128];
    xp_frame(f, 60, lo_mac, mac_a, XP_TYPE_EXPERIMENT, 1);
    XT_EXPECT_EQ(t, xp_send(a, lo, f, 60), 60);

    struct sockaddr_ll from;
    // a is the sender, so its single frame is the copy that came back in through lo. The later
    // read that times out with EAGAIN shows that no outgoing copy was queued as well.
    XT_EXPECT_EQ(t, xp_recv(a, r, sizeof(r), &from, 1000), 60);
    XT_EXPECT(t, !memcmp(r, f, 60));
    XT_EXPECT_EQ(t, from.sll_family, PF_PACKET_FAMILY);
    XT_EXPECT_EQ(t, from.sll_protocol, XP_TYPE_EXPERIMENT);
    XT_EXPECT_EQ(t, from.sll_ifindex, lo);
    XT_EXPECT_EQ(t, from.sll_hatype, ARPHRD_LOOPBACK);
    XT_EXPECT_EQ(t, from.sll_pkttype, PACKET_TYPE_HOST);
    XT_EXPECT_EQ(t, from.sll_halen, 6);
    XT_EXPECT(t, !memcmp(from.sll_addr, mac_a, 6));
    XT_EXPECT_ERRNO(t, xp_recv(a, r, sizeof(r), NULL, 50), EAGAIN);

    // Outgoing frames are shown to sockets listening for every protocol. b listens for one, so it
    // gets the incoming copy alone although it did not send the frame.
    XT_EXPECT_EQ(t, xp_recv(b, r, sizeof(r), &from, 1000), 60);
    XT_EXPECT(t, !memcmp(r, f, 60));
    XT_EXPECT_ERRNO(t, xp_recv(b, r, sizeof(r), NULL, 50), EAGAIN);

    int types[2] = { -1, -1 };
    for (int i = 0; i < 2; i++) {
        XT_EXPECT_EQ(t, xp_recv(c, r, sizeof(r), &from, 1000), 60);
        XT_EXPECT(t, !memcmp(r, f, 60));
        types[i] = from.sll_pkttype;
    }
    // The order is fixed: the tap on transmit runs before the loopback hands the frame back to the
    // receive path.
    XT_EXPECT_EQ(t, types[0], PACKET_TYPE_OUTGOING);
    XT_EXPECT_EQ(t, types[1], PACKET_TYPE_HOST);

    // The bound name.
    struct sockaddr_ll me;
    socklen_t ml = sizeof(me);
    XT_EXPECT_OK(t, getsockname(b, (struct sockaddr *)&me, &ml));
    // The name's length follows the device's address: 12 bytes of fixed fields plus 6 address
    // bytes give 18, less than the 20 of the whole structure.
    XT_EXPECT_EQ(t, ml, 18);
    XT_EXPECT_EQ(t, me.sll_ifindex, lo);
    XT_EXPECT_EQ(t, me.sll_protocol, XP_TYPE_EXPERIMENT);
    XT_EXPECT_EQ(t, me.sll_hatype, ARPHRD_LOOPBACK);
    // getsockname wrote 18 into ml, so the full size has to be put back before the next call.
    ml = sizeof(me);
    XT_EXPECT_ERRNO(t, getpeername(b, (struct sockaddr *)&me, &ml), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, connect(b, (struct sockaddr *)&me, sizeof(me)), EOPNOTSUPP);
    close(a);
    close(b);
    close(c);
}

// A datagram socket gets frames without their link-layer header in both
// directions, and its sends have the header built for them.
static void datagram_frames(struct xtest *t) {
    int lo = lo_index();
    int raw = xp_socket(SOCK_RAW, 0);
    // Opened with protocol 0 and given every protocol by the bind, so no frame from another device
    // can slip in between the two calls.
    int dg = xp_socket(SOCK_DGRAM, 0);
    XT_ASSERT(t, raw >= 0 && dg >= 0);
    XT_EXPECT_OK(t, xp_bind(dg, lo, PACKET_ETH_P_ALL));
    XT_EXPECT_OK(t, xp_bind(raw, lo, XP_TYPE_EXPERIMENT));
    unsigned char f[60], r[128];
    xp_frame(f, 60, lo_mac, mac_a, XP_TYPE_EXPERIMENT, 7);
    XT_EXPECT_EQ(t, xp_send(raw, lo, f, 60), 60);
    struct sockaddr_ll from;
    for (int i = 0; i < 2; i++) {
        // 60 bytes less the 14-byte header leave 46. The outgoing copy comes first, then the
        // incoming one, and both must be stripped the same way.
        XT_EXPECT_EQ(t, xp_recv(dg, r, sizeof(r), &from, 1000), 60 - XP_ETH_HLEN);
        XT_EXPECT(t, !memcmp(r, f + XP_ETH_HLEN, 60 - XP_ETH_HLEN));
        XT_EXPECT_EQ(t, from.sll_pkttype, i ? PACKET_TYPE_HOST : PACKET_TYPE_OUTGOING);
    }
    // The frame sent above also came back to raw itself; left queued, it would be read in place of
    // the datagram below.
    xp_drain(raw);
    struct sockaddr_ll to = xp_addr(lo, XP_TYPE_EXPERIMENT);
    // The kernel builds the header from this address: sll_addr becomes the destination and
    // sll_protocol the type field, seen below as bytes 0x88 0xb5 at offset 12.
    to.sll_halen = 6;
    memcpy(to.sll_addr, bcast, 6);
    XT_EXPECT_EQ(t, sendto(dg, "payload!", 8, 0, (struct sockaddr *)&to, sizeof(to)), 8);
    int n = xp_recv(raw, r, sizeof(r), &from, 1000);
    // 14 header bytes and 8 of payload give 22; the loopback does not pad a short frame to the
    // Ethernet minimum.
    XT_EXPECT_EQ(t, n, XP_ETH_HLEN + 8);
    XT_EXPECT(t, !memcmp(r, bcast, 6) && r[12] == 0x88 && r[13] == 0xb5);
    XT_EXPECT(t, !memcmp(r + XP_ETH_HLEN, "payload!", 8));
    close(raw);
    close(dg);
}

// A filter that keeps 64 bytes: the frame is cut, the auxiliary record
// has the original length; MSG_TRUNC returns the whole queued length.
static void filter_and_auxdata(struct xtest *t) {
    int lo = lo_index();
    int s = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, s >= 0);
    // A one-instruction program whose return value is the number of bytes to keep, so a 200-byte
    // frame is queued as 64.
    struct sock_filter keep64[] = { BPF_STMT(XS_BPF_RET_K, 64) };
    struct sock_fprog prog = { 1, keep64 };
    // Attached while the socket still has protocol 0, so every frame that the bind lets in has
    // gone through the filter.
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)));
    int on = 1;
    XT_EXPECT_OK(t, setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on)));
    int val = 0;
    socklen_t vl = sizeof(val);
    XT_EXPECT_OK(t, getsockopt(s, SOL_PACKET, PACKET_AUXDATA, &val, &vl));
    XT_EXPECT(t, val == 1 && vl == sizeof(val));
    XT_EXPECT_OK(t, xp_bind(s, lo, XP_TYPE_EXPERIMENT));
    unsigned char f[200], r[256];
    xp_frame(f, 200, bcast, mac_a, XP_TYPE_EXPERIMENT, 3);
    // Two frames, because each of the two recvmsg calls below uses one up. The socket receives its
    // own sends as they come back in through lo.
    XT_EXPECT_EQ(t, xp_send(s, lo, f, 200), 200);
    XT_EXPECT_EQ(t, xp_send(s, lo, f, 200), 200);
    struct pollfd p = { s, POLLIN, 0 };
    XT_ASSERT(t, poll(&p, 1, 1000) == 1);
    int inq = -1;
    XT_EXPECT_OK(t, ioctl(s, XS_SIOCINQ, &inq));
    // The answer is the length of the next frame after the cut, not the sum over the queue, which
    // would be 128 with both frames waiting.
    XT_EXPECT_EQ(t, inq, 64);

    char cbuf[64];
    struct iovec iov = { r, sizeof(r) };
    struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf,
                        .msg_controllen = sizeof(cbuf) };
    XT_EXPECT_EQ(t, recvmsg(s, &m, MSG_DONTWAIT), 64);
    XT_EXPECT(t, !memcmp(r, f, 64));
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, cm && cm->cmsg_level == SOL_PACKET && cm->cmsg_type == PACKET_AUXDATA);
    struct packet_auxdata aux;
    // Copied out, so the code does not rely on the control data being aligned for the structure.
    memcpy(&aux, CMSG_DATA(cm), sizeof(aux));
    // tp_len keeps the 200 bytes of the frame as sent and tp_snaplen the 64 left by the filter.
    // The offsets count from the start of the data: the link header at 0, the network header at
    // 14.
    XT_EXPECT_EQ(t, aux.tp_len, 200);
    XT_EXPECT_EQ(t, aux.tp_snaplen, 64);
    XT_EXPECT_EQ(t, aux.tp_net, XP_ETH_HLEN);
    XT_EXPECT_EQ(t, aux.tp_mac, 0);
    XT_EXPECT(t, aux.tp_status & TP_STATUS_USER);

    // A short buffer: the bytes that fit and MSG_TRUNC; with MSG_TRUNC
    // asked for, the frame's length.
    XT_ASSERT(t, poll(&p, 1, 1000) == 1);
    // MSG_PEEK leaves the frame in the queue, so the recvmsg below meets the same one; that call
    // then takes it off, and the 54 bytes that did not fit are lost.
    XT_EXPECT_EQ(t, recv(s, r, 10, MSG_PEEK), 10);
    iov.iov_len = 10;
    // recvmsg overwrote msg_controllen with the length it used, so it must be restored before the
    // header is used again.
    m.msg_controllen = sizeof(cbuf);
    m.msg_flags = 0;
    XT_EXPECT_EQ(t, recvmsg(s, &m, MSG_DONTWAIT), 10);
    XT_EXPECT(t, m.msg_flags & MSG_TRUNC);
    // Both frames are gone by now, so EINVAL rather than a wait or EAGAIN shows that the flag is
    // refused before the queue is looked at.
    XT_EXPECT_ERRNO(t, recv(s, r, sizeof(r), MSG_OOB), EINVAL);
    XT_EXPECT_EQ(t, xp_send(s, lo, f, 200), 200);
    XT_ASSERT(t, poll(&p, 1, 1000) == 1);
    // The result is 64, the length as queued after the filter, neither the 10 bytes copied nor the
    // 200 sent.
    XT_EXPECT_EQ(t, recv(s, r, 10, MSG_TRUNC), 64);
    close(s);
}

// Statistics: the first read counts drops into the packets too, the
// second reads zeros.
static void statistics(struct xtest *t) {
    int lo = lo_index();
    int s = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, s >= 0);
    // Far less than the 40000 bytes sent below, so part of the frames must be dropped while some
    // still fit.
    int room = 4096;
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));
    XT_EXPECT_OK(t, xp_bind(s, lo, XP_TYPE_EXPERIMENT));
    unsigned char f[1000];
    xp_frame(f, sizeof(f), bcast, mac_a, XP_TYPE_EXPERIMENT, 0);
    for (int i = 0; i < 40; i++)
        XT_EXPECT_EQ(t, xp_send(s, lo, f, sizeof(f)), (int)sizeof(f));
    // Gives the loopback time to deliver the last frames, so the counters no longer move when they
    // are read.
    usleep(100000);
    struct packet_stats st;
    socklen_t sl = sizeof(st);
    XT_EXPECT_OK(t, getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl));
    XT_EXPECT_EQ(t, sl, sizeof(st));
    // tp_packets covers queued and dropped frames together. With 5 frames queued, for example, it
    // reads 40 and tp_drops 35, which the count from the drain below must complete to 40.
    XT_EXPECT_EQ(t, st.tp_packets, 40);
    unsigned queued = 0;
    while (recv(s, f, sizeof(f), MSG_DONTWAIT) == (int)sizeof(f))
        queued++;
    XT_EXPECT(t, queued > 0 && st.tp_drops > 0);
    XT_EXPECT_EQ(t, queued + st.tp_drops, 40);
    XT_EXPECT_OK(t, getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl));
    XT_EXPECT(t, st.tp_packets == 0 && st.tp_drops == 0);
    // A shorter buffer is accepted: the answer is cut to 4 bytes and the length says so. The full
    // size is restored afterwards, so the errors below can come from the option or the level
    // alone.
    sl = 4;
    XT_EXPECT_OK(t, getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl));
    XT_EXPECT_EQ(t, sl, 4);
    sl = sizeof(st);
    XT_EXPECT_ERRNO(t, getsockopt(s, SOL_PACKET, 99, &st, &sl), ENOPROTOOPT);
    XT_EXPECT_ERRNO(t, getsockopt(s, SOL_PACKET + 1, PACKET_STATISTICS, &st, &sl), ENOPROTOOPT);
    close(s);
}

// The stamp of the last frame read, by ioctl and asked for beside the
// frame, and the drop count beside a frame: the usual read keeps the stamp
// in line, the options take the full way.
static void stamps_and_drops(struct xtest *t) {
    int lo = lo_index();
    int s = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, s >= 0);
    XT_EXPECT_OK(t, xp_bind(s, lo, XP_TYPE_EXPERIMENT));
    // Two longs, seconds then microseconds, as the ioctl fills them in.
    long tv[2];
    XT_EXPECT_ERRNO(t, ioctl(s, 0x8906, tv), ENOENT); // SIOCGSTAMP, nothing read yet
    unsigned char f[1000], r[1000];
    xp_frame(f, sizeof(f), bcast, mac_a, XP_TYPE_EXPERIMENT, 0);
    XT_EXPECT_EQ(t, xp_send(s, lo, f, 64), 64);
    XT_EXPECT_EQ(t, xp_recv(s, r, sizeof(r), NULL, 1000), 64);
    XT_EXPECT_OK(t, ioctl(s, 0x8906, tv));
    XT_EXPECT(t, tv[0] > 0 && tv[1] >= 0 && tv[1] < 1000000);

    int on = 1;
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, XS_SO_RXSTAMP, &on, sizeof(on)));
    char cbuf[64];
    struct iovec iov = { r, sizeof(r) };
    struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf,
                        .msg_controllen = sizeof(cbuf) };
    struct pollfd p = { s, POLLIN, 0 };
    XT_EXPECT_EQ(t, xp_send(s, lo, f, 64), 64);
    XT_ASSERT(t, poll(&p, 1, 1000) == 1);
    XT_EXPECT_EQ(t, recvmsg(s, &m, MSG_DONTWAIT), 64);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == XS_SO_RXSTAMP);
    long *stamp = (long *)CMSG_DATA(cm);
    // Just the seconds are compared with the earlier stamp, since the microseconds may go
    // backwards when a second passes: 10 s 900000 is followed by 11 s 100000.
    XT_EXPECT(t, stamp[0] >= tv[0] && stamp[1] >= 0 && stamp[1] < 1000000);
    int off = 0;
    // Switched off again so that the drop count is the first control record in the last part,
    // where CMSG_FIRSTHDR looks for it.
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, XS_SO_RXSTAMP, &off, sizeof(off)));

    // A small receive buffer drops some of 40 frames; the next frame
    // queued carries their count.
    int room = 4096;
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, XS_SO_DROPCOUNT, &on, sizeof(on)));
    for (int i = 0; i < 40; i++)
        XT_EXPECT_EQ(t, xp_send(s, lo, f, sizeof(f)), (int)sizeof(f));
    usleep(100000);
    int queued = 0;
    // The queue must be emptied first: it makes room for the next frame and ensures that this
    // frame is the one read below.
    while (recv(s, r, sizeof(r), MSG_DONTWAIT) == (int)sizeof(f))
        queued++;
    XT_EXPECT(t, queued > 0 && queued < 40);
    XT_EXPECT_EQ(t, xp_send(s, lo, f, 64), 64);
    XT_ASSERT(t, poll(&p, 1, 1000) == 1);
    m.msg_controllen = sizeof(cbuf);
    XT_EXPECT_EQ(t, recvmsg(s, &m, MSG_DONTWAIT), 64);
    cm = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == XS_SO_DROPCOUNT);
    unsigned drops;
    memcpy(&drops, CMSG_DATA(cm), sizeof(drops));
    // A frame carries the count as it stood when it was queued, so those queued before the drops
    // could not show the total. With 3 of 40 queued, the new frame reports 37.
    XT_EXPECT_EQ(t, drops, (unsigned)(40 - queued));
    close(s);
}

// How often the kernel log holds text.
static int klog_count(const char *text) {
    static char log[65536];
    // Action 3 reads the tail of the log without consuming it, so calls can be repeated; one byte
    // is kept back for the terminator. Lines from earlier runs may be counted too, so callers
    // compare two counts rather than trust one. A failed read gives -1.
    int n = klogctl(3, log, sizeof(log) - 1);
    if (n < 0)
        return -1;
    log[n] = 0;
    int c = 0;
    for (const char *p = log; (p = strstr(p, text)); p++)
        c++;
    return c;
}

// Builds one membership request from loose values and passes len through as given, so that callers
// can also send requests cut short. The copy is limited to 32 bytes, but mr_alen keeps the value
// asked for, which lets an impossible length such as 33 reach the kernel.
static int mreq_set(int s, int opt, int ifindex, int type, int alen, const void *addr,
                    socklen_t len) {
    struct packet_mreq mr;
    memset(&mr, 0, sizeof(mr));
    mr.mr_ifindex = ifindex;
    mr.mr_type = (unsigned short)type;
    mr.mr_alen = (unsigned short)alen;
    if (addr)
        memcpy(mr.mr_address, addr, (size_t)(alen < 32 ? alen : 32));
    return setsockopt(s, SOL_PACKET, opt, &mr, len);
}

// Memberships on eth0: promiscuity added twice and dropped once stays;
// a multicast address lives as long as the socket; malformed requests.
static void memberships(struct xtest *t) {
    int s = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, s >= 0);
    int eth = xp_ifindex(s, "eth0");
    XT_ASSERT(t, eth > 0);
    int flen = (int)sizeof(struct packet_mreq);
    int entered = klog_count("device eth0 entered promiscuous mode");
    int left = klog_count("device eth0 left promiscuous mode");
    // The socket counts repeated requests for the same membership. The device enters the mode once
    // for both, the first drop just lowers the count, the second makes it leave, and a third finds
    // nothing to drop.
    for (int i = 0; i < 2; i++)
        XT_EXPECT_OK(t, mreq_set(s, PACKET_ADD_MEMBERSHIP, eth, PACKET_MR_PROMISC, 0, NULL, flen));
    XT_EXPECT_OK(t, mreq_set(s, PACKET_DROP_MEMBERSHIP, eth, PACKET_MR_PROMISC, 0, NULL, flen));
    XT_EXPECT_EQ(t, klog_count("device eth0 entered promiscuous mode"), entered + 1);
    XT_EXPECT_EQ(t, klog_count("device eth0 left promiscuous mode"), left);
    XT_EXPECT_OK(t, mreq_set(s, PACKET_DROP_MEMBERSHIP, eth, PACKET_MR_PROMISC, 0, NULL, flen));
    XT_EXPECT_EQ(t, klog_count("device eth0 left promiscuous mode"), left + 1);
    XT_EXPECT_ERRNO(t, mreq_set(s, PACKET_DROP_MEMBERSHIP, eth, PACKET_MR_PROMISC, 0, NULL, flen),
                    EADDRNOTAVAIL);

    static const unsigned char group[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb };
    int s2 = xp_socket(SOCK_RAW, 0);
    XT_EXPECT_OK(t, mreq_set(s2, PACKET_ADD_MEMBERSHIP, eth, PACKET_MR_MULTICAST, 6, group, flen));
    const char *mc = xtest_file_text("/proc/net/dev_mcast");
    // The file prints addresses as plain hex without separators. The search covers every device,
    // so the check after the close also needs no other holder of this group.
    XT_EXPECT(t, mc && strstr(mc, "01005e0000fb"));
    XT_EXPECT_OK(t, mreq_set(s2, PACKET_ADD_MEMBERSHIP, eth, PACKET_MR_ALLMULTI, 0, NULL, flen));
    XT_EXPECT_OK(t, mreq_set(s2, PACKET_ADD_MEMBERSHIP, eth, PACKET_MR_PROMISC, 0, NULL, flen));
    close(s2); // its memberships go with it
    mc = xtest_file_text("/proc/net/dev_mcast");
    XT_EXPECT(t, mc && !strstr(mc, "01005e0000fb"));
    // s has given up its own promiscuity by now, so s2 held the last reference and closing it is
    // the second time the device leaves the mode.
    XT_EXPECT_EQ(t, klog_count("device eth0 left promiscuous mode"), left + 2);

    static unsigned char long_addr[40];
    // An ifindex of -1 stands for eth0, whose index is known at run time only. The fixed part of a
    // request is 8 bytes, so 33 address bytes need 41 of the 40 given, and 6 need 14 where 12 or 8
    // are given. Length 7 fits the request but not a 6-byte Ethernet address.
    static const struct {
        int ifindex, type, alen;
        socklen_t len;
        int err;
    } bad[] = {
        { 0, PACKET_MR_MULTICAST, 6, 40, ENODEV },   // no such device (index 0)
        { 9999, PACKET_MR_PROMISC, 0, 40, ENODEV },
        { -1, PACKET_MR_MULTICAST, 7, 40, EINVAL },  // longer than the device's
        { -1, PACKET_MR_MULTICAST, 33, 40, EINVAL }, // longer than the request
        { -1, PACKET_MR_MULTICAST, 6, 12, EINVAL },  // request cut short
        { -1, PACKET_MR_MULTICAST, 6, 8, EINVAL },
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
        XT_EXPECT_ERRNO(t,
                        mreq_set(s, PACKET_ADD_MEMBERSHIP, bad[i].ifindex < 0 ? eth : bad[i].ifindex,
                                 bad[i].type, bad[i].alen, long_addr, bad[i].len),
                        bad[i].err);
    XT_EXPECT_ERRNO(t, setsockopt(s, SOL_PACKET, 77, &flen, sizeof(flen)), ENOPROTOOPT);
    // Two bytes are too few for the int this option takes.
    XT_EXPECT_ERRNO(t, setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &flen, 2), EINVAL);
    close(s);
}

// Reading SO_ERROR also clears it, so each call reports what happened since the last one. A result
// of -1 means that the query itself failed.
static int sock_error(int s) {
    int e = -1;
    socklen_t l = sizeof(e);
    return getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &l) ? -1 : e;
}

// A socket bound to a device that is down: ENETDOWN reported, no hook
// until the device comes up; then it sees the device's frames and its
// error is clear; down again, the error comes back.
static void device_down_and_up(struct xtest *t) {
    // ctl has protocol 0 and receives nothing; it carries the ioctls and the sends, so that s is
    // not the sender and may see the outgoing copies.
    int ctl = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, ctl >= 0);
    int dm = xp_ifindex(ctl, "dummy0");
    XT_ASSERT(t, dm > 0);
    XT_EXPECT_OK(t, xp_set_up(ctl, "dummy0", 0));
    int s = xp_socket(SOCK_RAW, PACKET_ETH_P_ALL);
    XT_ASSERT(t, s >= 0);
    // The bind succeeds although the device is down; the condition shows up as a pending error,
    // which the second read finds cleared.
    XT_EXPECT_OK(t, xp_bind(s, dm, PACKET_ETH_P_ALL));
    XT_EXPECT_EQ(t, sock_error(s), ENETDOWN);
    XT_EXPECT_EQ(t, sock_error(s), 0);
    unsigned char f[60], r[128];
    xp_frame(f, 60, bcast, mac_a, XP_TYPE_EXPERIMENT, 9);
    XT_EXPECT_ERRNO(t, xp_send(ctl, dm, f, 60), ENETDOWN);

    XT_EXPECT_OK(t, xp_set_up(ctl, "dummy0", 1));
    XT_EXPECT_EQ(t, sock_error(s), 0);
    XT_EXPECT_EQ(t, xp_send(ctl, dm, f, 60), 60);
    struct sockaddr_ll from;
    XT_EXPECT_EQ(t, xp_recv(s, r, sizeof(r), &from, 1000), 60);
    // dummy0 discards what it is given and loops nothing back, so the outgoing copy is the one to
    // expect.
    XT_EXPECT_EQ(t, from.sll_pkttype, PACKET_TYPE_OUTGOING);
    XT_EXPECT_EQ(t, from.sll_ifindex, dm);

    XT_EXPECT_OK(t, xp_set_up(ctl, "dummy0", 0));
    XT_EXPECT_EQ(t, sock_error(s), ENETDOWN);
    close(s);
    close(ctl);
}

// The send errors, from a table.
static void send_errors(struct xtest *t) {
    int lo = lo_index();
    int raw = xp_socket(SOCK_RAW, 0), dg = xp_socket(SOCK_DGRAM, 0);
    XT_ASSERT(t, raw >= 0 && dg >= 0);
    int mtu = 0;
    {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, "lo");
        XT_ASSERT(t, ioctl(raw, SIOCGIFMTU, &ifr) == 0);
        mtu = ifr.ifr_mtu;
    }
    // Must hold the longest case, mtu + 15 bytes: with an MTU of 65536 that is 65551. Just the
    // first 60 bytes are filled in, the rest stays zero.
    static unsigned char big[70000];
    xp_frame(big, 60, bcast, mac_a, XP_TYPE_EXPERIMENT, 0);
    struct sockaddr_ll to = xp_addr(lo, XP_TYPE_EXPERIMENT);
    to.sll_halen = 6;
    memcpy(to.sll_addr, bcast, 6);
    // Filled at run time since it uses lo and mtu. A raw send counts its header, so its limit is
    // mtu + 14, while a datagram's is mtu; the last two rows sit exactly on these limits and must
    // pass. An address length of 9 needs 12 + 9 = 21 bytes where the structure has 20.
    const struct {
        int fd, ifindex, len;
        socklen_t namelen;
        int halen;
        int err;
    } cases[] = {
        { raw, 9999, 60, sizeof(to), 6, ENXIO },
        { raw, lo, mtu + XP_ETH_HLEN + 1, sizeof(to), 6, EMSGSIZE },
        { raw, lo, XP_ETH_HLEN - 1, sizeof(to), 6, EINVAL }, // shorter than its header
        { raw, lo, 0, sizeof(to), 6, EINVAL },
        { dg, lo, mtu + 1, sizeof(to), 6, EMSGSIZE },
        { raw, lo, 60, 10, 6, EINVAL },                      // address cut short
        { raw, lo, 60, sizeof(to), 9, EINVAL },              // address longer than given
        { raw, lo, mtu + XP_ETH_HLEN, sizeof(to), 6, 0 },
        { dg, lo, mtu, sizeof(to), 6, 0 },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        to.sll_ifindex = cases[i].ifindex;
        to.sll_halen = (unsigned char)cases[i].halen;
        errno = 0;
        long n = sendto(cases[i].fd, big, (size_t)cases[i].len, 0, (struct sockaddr *)&to,
                        cases[i].namelen);
        if (cases[i].err) {
            if (n != -1 || errno != cases[i].err)
                XT_FAIL(t, "case %u: got %ld errno %d, want %d", i, n, errno, cases[i].err);
        } else if (n != cases[i].len) {
            XT_FAIL(t, "case %u: got %ld errno %d", i, n, errno);
        }
    }
    // Without an address: the bound device, or none.
    XT_EXPECT_ERRNO(t, send(raw, big, 60, 0), ENXIO);
    XT_EXPECT_OK(t, xp_bind(raw, lo, XP_TYPE_EXPERIMENT));
    XT_EXPECT_EQ(t, send(raw, big, 60, 0), 60);
    struct sockaddr_ll bad = xp_addr(lo, 0);
    bad.sll_family = AF_UNIX;
    XT_EXPECT_ERRNO(t, bind(raw, (struct sockaddr *)&bad, sizeof(bad)), EINVAL);
    // bind wants the full 20 bytes, although 18 would hold the 6-byte address that to carries.
    XT_EXPECT_ERRNO(t, bind(raw, (struct sockaddr *)&to, 19), EINVAL);
    bad = xp_addr(9999, 0);
    // The same missing index gives ENODEV on bind but ENXIO on a send, as in the first row of the
    // table.
    XT_EXPECT_ERRNO(t, bind(raw, (struct sockaddr *)&bad, sizeof(bad)), ENODEV);
    int outq = -1;
    XT_EXPECT_OK(t, ioctl(raw, XS_SIOCOUTQ, &outq));
    XT_EXPECT(t, outq >= 0);
    close(raw);
    close(dg);
}

// The older type: names by device name, the 18-byte address on receive,
// the link-layer header always in the data.
static void legacy_type(struct xtest *t) {
    int lo = lo_index();
    // The protocol is given at creation because the bind address of this type holds just a device
    // name.
    int old = xp_socket(SOCK_PACKET_LEGACY, XP_TYPE_EXPERIMENT);
    int raw = xp_socket(SOCK_RAW, 0);
    XT_ASSERT(t, old >= 0 && raw >= 0);
    struct sockaddr sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_family = PF_PACKET_FAMILY;
    strcpy(sa.sa_data, "lo");
    XT_EXPECT_OK(t, bind(old, &sa, sizeof(sa)));
    XT_EXPECT_ERRNO(t, bind(old, &sa, sizeof(sa) - 1), EINVAL);
    struct sockaddr nosuch = sa;
    strcpy(nosuch.sa_data, "nosuch9");
    XT_EXPECT_ERRNO(t, bind(old, &nosuch, sizeof(nosuch)), ENODEV);
    struct sockaddr me;
    socklen_t ml = sizeof(me);
    // Asked after two refused binds: the answer must still be lo, so a failed bind leaves the
    // earlier one in place.
    XT_EXPECT_OK(t, getsockname(old, &me, &ml));
    XT_EXPECT(t, ml == 16 && !strcmp(me.sa_data, "lo"));
    XT_EXPECT_OK(t, xp_bind(raw, lo, XP_TYPE_EXPERIMENT));

    unsigned char f[60], r[128];
    xp_frame(f, 60, bcast, mac_a, XP_TYPE_EXPERIMENT, 5);
    // Being bound is not enough for this type: the send has to name its device in an address.
    XT_EXPECT_ERRNO(t, send(old, f, 60, 0), ENOTCONN);
    struct sockaddr_pkt to;
    memset(&to, 0, sizeof(to));
    to.spkt_family = PF_PACKET_FAMILY;
    strcpy((char *)to.spkt_device, "lo");
    to.spkt_protocol = XP_TYPE_EXPERIMENT;
    XT_EXPECT_EQ(t, sendto(old, f, 60, 0, (struct sockaddr *)&to, sizeof(to)), 60);
    // 15 bytes are less than a plain 16-byte sockaddr.
    XT_EXPECT_ERRNO(t, sendto(old, f, 60, 0, (struct sockaddr *)&to, 15), EINVAL);
    XT_EXPECT_ERRNO(t, sendto(old, f, XP_ETH_HLEN - 1, 0, (struct sockaddr *)&to, sizeof(to)),
                    EINVAL);
    XT_EXPECT_EQ(t, xp_recv(raw, r, sizeof(r), NULL, 1000), 60);
    XT_EXPECT(t, !memcmp(r, f, 60));

    // A frame from another socket, with the older address.
    xp_drain(old);
    // old also received its own frame back through lo; with that drained, the next read is the
    // frame sent by raw.
    XT_EXPECT_EQ(t, xp_send(raw, lo, f, 60), 60);
    struct pollfd p = { old, POLLIN, 0 };
    XT_ASSERT(t, poll(&p, 1, 1000) == 1);
    struct sockaddr_pkt from;
    socklen_t fl = sizeof(from);
    XT_EXPECT_EQ(t, recvfrom(old, r, sizeof(r), 0, (struct sockaddr *)&from, &fl), 60);
    XT_EXPECT(t, !memcmp(r, f, 60));
    XT_EXPECT_EQ(t, fl, 18);
    // On receive this field holds the device's hardware type, not the address family that a send
    // puts there.
    XT_EXPECT_EQ(t, from.spkt_family, ARPHRD_LOOPBACK);
    XT_EXPECT_STREQ(t, (char *)from.spkt_device, "lo");
    XT_EXPECT_EQ(t, from.spkt_protocol, XP_TYPE_EXPERIMENT);
    int v = 1;
    XT_EXPECT_ERRNO(t, setsockopt(old, SOL_PACKET, PACKET_AUXDATA, &v, sizeof(v)), EOPNOTSUPP);
    close(old);
    close(raw);
}

// The test functions are static and are reached through this list alone, so a new one has to be
// added here. The suite needs root and the devices eth0 and dummy0, and device_down_and_up leaves
// dummy0 down.
XTEST_SUITE(packet_sockets, XTEST_CASE(creation_rules), XTEST_CASE(proc_lines),
            XTEST_CASE(raw_loopback), XTEST_CASE(datagram_frames),
            XTEST_CASE(filter_and_auxdata), XTEST_CASE(statistics),
            XTEST_CASE(stamps_and_drops), XTEST_CASE(memberships),
            XTEST_CASE(device_down_and_up), XTEST_CASE(send_errors), XTEST_CASE(legacy_type));
