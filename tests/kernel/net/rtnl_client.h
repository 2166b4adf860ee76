// A routing-netlink client of the suites: requests built attribute by
// attribute, sent from a kernel socket of the initial namespace, with
// their acknowledgement, dumps and the messages of subscribed groups.
#pragma once

#include <net/netlink.h>
#include <net/socket.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#define RTNL_CLIENT_RX (NLMSG_GOODSIZE + 512)

// A request being built: header, body, attributes.
struct rtnl_request {
    alignas(4) u8 buf[512];
    nlmsghdr *hdr() { return (nlmsghdr *)buf; }
    void *body() { return buf + NLMSG_HDRLEN; }

    rtnl_request(int type, int flags, const void *body, unsigned len) {
        memset(buf, 0, sizeof(buf));
        hdr()->nlmsg_type = (u16)type;
        hdr()->nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
        hdr()->nlmsg_len = (u32)NLMSG_LENGTH(len);
        memcpy(this->body(), body, len);
        hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len);
    }
    rtnl_request &attr(int type, const void *data, unsigned len) {
        nlattr *a = (nlattr *)(buf + hdr()->nlmsg_len);
        a->nla_type = (u16)type;
        a->nla_len = (u16)(NLA_HDRLEN + len);
        memcpy((u8 *)a + NLA_HDRLEN, data, len);
        hdr()->nlmsg_len += NLA_ALIGN(a->nla_len);
        return *this;
    }
    rtnl_request &u32_attr(int type, u32 v) { return attr(type, &v, 4); }
    rtnl_request &str_attr(int type, const char *s) { return attr(type, s, (unsigned)strlen(s) + 1); }
};

struct rtnl_client {
    socket *sock = nullptr;
    u32 seq = 100;
    u8 *rx = nullptr; // NLMSG_GOODSIZE + 512 bytes: too large for a stack

    // groups: the bit mask of groups 1..32 to hear.
    int open(u32 groups = 0) {
        rx = (u8 *)kmalloc(RTNL_CLIENT_RX, GFP_KERNEL);
        if (!rx)
            return -ENOMEM;
        int err = sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock);
        if (err)
            return err;
        sockaddr_nl a = { AF_NETLINK, 0, 0, groups };
        return kernel_bind(sock, (sockaddr *)&a, sizeof(a));
    }
    ~rtnl_client() {
        if (sock)
            sock_release(sock);
        kfree(rx);
    }
    int send(rtnl_request &r) {
        r.hdr()->nlmsg_seq = ++seq;
        kvec v = { r.buf, r.hdr()->nlmsg_len };
        msghdr m = {};
        int n = kernel_sendmsg(sock, &m, &v, 1, v.iov_len);
        return n < 0 ? n : 0;
    }
    // One packet waiting on the socket, into rx; its length or -EAGAIN.
    int recv() {
        kvec v = { rx, RTNL_CLIENT_RX };
        msghdr m = {};
        return kernel_recvmsg(sock, &m, &v, 1, RTNL_CLIENT_RX, MSG_DONTWAIT);
    }
    // Sends r and returns the error its acknowledgement carries.
    int call(rtnl_request &r) {
        r.hdr()->nlmsg_flags |= NLM_F_ACK;
        int err = send(r);
        if (err)
            return err;
        int n = recv();
        if (n < (int)NLMSG_LENGTH(sizeof(nlmsgerr)))
            return n < 0 ? n : -EPROTO;
        nlmsghdr *h = (nlmsghdr *)rx;
        if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != seq)
            return -EPROTO;
        return ((nlmsgerr *)nlmsg_data(h))->error;
    }
    // Runs a dump of r, calling each(message) for every message of it;
    // the number of messages, or -EPROTO when one lacks the multi-part
    // flag or the sequence number.
    template <typename F>
    int dump(rtnl_request &r, F each) {
        r.hdr()->nlmsg_flags |= NLM_F_DUMP;
        int err = send(r);
        if (err)
            return err;
        int count = 0;
        for (int reads = 0; reads < 64; reads++) {
            int n = recv();
            if (n < 0)
                return n;
            for (nlmsghdr *h = (nlmsghdr *)rx; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != seq || !(h->nlmsg_flags & NLM_F_MULTI))
                    return -EPROTO;
                if (h->nlmsg_type == NLMSG_DONE)
                    return count;
                if (h->nlmsg_type == NLMSG_ERROR)
                    return ((nlmsgerr *)nlmsg_data(h))->error;
                each(h);
                count++;
            }
        }
        return -EPROTO;
    }
};

// The attribute of a type in a message with a body of hdrlen bytes.
static inline nlattr *rtnl_msg_attr(nlmsghdr *h, int hdrlen, int type) {
    return nla_find(nlmsg_attrdata(h, hdrlen), nlmsg_attrlen(h, hdrlen), type);
}
