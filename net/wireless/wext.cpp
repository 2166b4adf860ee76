// Wireless extensions: commands 0x8B00-0x8BFF of the device ioctls
// dispatched, with their arguments copied and checked, to a device's
// wireless handlers; events queued as new-link messages with attribute
// 11 and sent to group 1 from "events"; spy records; /proc/net/wireless.
#include <asm/uaccess.h>
#include <net/if.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/wext.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>

// Header types of the command rows.
enum : u8 {
    // The values index event_type_size and must stay below its 11 entries. POINT (8) gives an
    // 8-byte event header, PARAM (9) gives 12 and ADDR (6) gives 20.
    IW_HEADER_TYPE_NULL = 0,
    IW_HEADER_TYPE_CHAR = 2,
    IW_HEADER_TYPE_UINT = 4,
    IW_HEADER_TYPE_FREQ = 5,
    IW_HEADER_TYPE_ADDR = 6,
    IW_HEADER_TYPE_POINT = 8,
    IW_HEADER_TYPE_PARAM = 9,
    IW_HEADER_TYPE_QUAL = 10,
};

// EVENT makes a completed command also go out as an event, RESTRICT sends that event without its
// payload, and NOMAX lets a get use a buffer larger than max_tokens when the caller has the room.
#define IW_DESCR_FLAG_EVENT 0x02
#define IW_DESCR_FLAG_RESTRICT 0x04
#define IW_DESCR_FLAG_NOMAX 0x08

// Limits are counted in tokens, not bytes: a row of size 28 with limits 1 and 1 takes exactly one
// 28-byte record. The three size fields matter only for pointer commands and are 0 in the other
// rows.
struct wext_command_descr {
    u8 header_type;
    u16 token_size;
    u16 min_tokens;
    u16 max_tokens;
    u32 flags;
};

#define W_NONE {IW_HEADER_TYPE_NULL, 0, 0, 0, 0}
#define W_HDR(type, flags) {IW_HEADER_TYPE_##type, 0, 0, 0, flags}
#define W_PTR(size, lo, hi, flags) {IW_HEADER_TYPE_POINT, size, lo, hi, flags}
#define W_PARAM W_HDR(PARAM, 0)

// Rows are found by command minus SIOCIWFIRST, so their order is the contract and an unused number
// needs a W_NONE row to keep its place. Within a pair the even command sets and the odd one gets.
static const wext_command_descr standard_ioctl[] = {
    W_NONE,                       // 0x8B00 commit
    W_HDR(CHAR, 0x01),            // name
    W_HDR(PARAM, 0x02),           W_HDR(PARAM, 0x01), // network id
    W_HDR(FREQ, 0x02),            W_HDR(FREQ, 0x01),  // frequency
    W_HDR(UINT, 0x02),            W_HDR(UINT, 0x01),  // mode
    W_PARAM,                      W_PARAM,            // sensitivity
    W_NONE,                       W_PTR(1, 0, 568, 0x01), // range
    W_NONE,                       W_PTR(24, 0, 16, IW_DESCR_FLAG_NOMAX), // private table
    W_NONE,                       W_PTR(1, 0, 32, 0x01),  // statistics
    W_PTR(16, 0, IW_MAX_SPY, 0),  W_PTR(20, 0, IW_MAX_SPY, 0), // spy
    W_PTR(28, 1, 1, 0),           W_PTR(28, 1, 1, 0), // spy thresholds
    W_HDR(ADDR, 0),               W_HDR(ADDR, 0x01),  // access point
    W_PTR(1, 20, 20, 0),          W_PTR(20, 0, 64, IW_DESCR_FLAG_NOMAX), // 0x8B16, 0x8B17
    W_PTR(1, 0, 316, 0),          W_PTR(1, 0, 4096, IW_DESCR_FLAG_NOMAX), // scan
    W_PTR(1, 0, 32, 0x02),        W_PTR(1, 0, 32, 0x01), // network name
    W_PTR(1, 0, 32, 0),           W_PTR(1, 0, 32, 0),    // nickname
    W_NONE,                       W_NONE,
    W_PARAM, W_PARAM, W_PARAM, W_PARAM, W_PARAM, W_PARAM, W_PARAM, W_PARAM, W_PARAM, W_PARAM, // 0x8B20-0x8B29
    W_PTR(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT), // 0x8B2A
    W_PTR(1, 0, 64, 0x01 | IW_DESCR_FLAG_RESTRICT),                // 0x8B2B
    W_PARAM,                      W_PARAM,            // power
    W_NONE,                       W_NONE,
    W_PTR(1, 0, 1024, 0),         W_PTR(1, 0, 1024, 0), // 0x8B30, 0x8B31
    W_PARAM,                      W_PARAM,            // 0x8B32, 0x8B33
    W_PTR(1, 40, 104, 0),         W_PTR(1, 40, 104, 0), // key records
    W_PTR(1, 36, 36, 0),                              // 0x8B36
};
// 55 rows cover offsets 0 to 54, that is 0x8B00 to 0x8B36. A dropped or doubled row would shift
// all later commands onto the wrong limits, and this stops the build unless another slip evens out
// the count.
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == 55);

// Indexed by event number minus IWEVFIRST, with the same row format as the commands.
static const wext_command_descr standard_event[] = {
    W_HDR(ADDR, 0),          W_HDR(QUAL, 0),          W_PTR(1, 0, 256, 0),  W_HDR(ADDR, 0),
    W_HDR(ADDR, 0),          W_PTR(1, 0, 1024, 0),    W_PTR(1, 0, 28, 0),   W_PTR(1, 0, 1024, 0),
    W_PTR(1, 0, 1024, 0),    W_PTR(1, 0, 24, 0),
};
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == 10);

// Event header sizes by header type: length, command and the fixed part.
static const u8 event_type_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};

// Length and command of an event, then its fixed part.
#define IW_EV_LCP_LEN 4
// Pointer events take their fixed part after the user pointer.
#define IW_EV_POINT_OFF 4

// Indexed by the type bits of a private argument word after a shift right by 12. A type with size
// 0 moves no bytes, whatever its count says.
static const int priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

// Events.

static int wext_net_id;

// One of these exists in each network namespace. Events wait here between wireless_send_event,
// which may not sleep, and the work item, which takes the configuration lock.
struct wext_net {
    skb_queue nlevents;
};

// Usable only after wext_init has registered wext_pernet_ops, since registration fills in
// wext_net_id and provides the slot.
static wext_net *wext_of(net_namespace *net) { return (wext_net *)netns_generic_slot(net, wext_net_id); }

// Runs in process context, where taking the configuration lock may sleep. The lock also keeps the
// list of namespaces stable during the walk.
static void wext_event_flush(work_item *) {
    rtnl_lock();
    net_namespace *net;
    for_each_net(net) {
        skbuff *skb;
        // Each queue is emptied completely, so one run can serve many schedule_work calls. An
        // event added behind the walk schedules the work again and is sent by the next run.
        while ((skb = skb_dequeue(&wext_of(net)->nlevents)))
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
    }
    rtnl_unlock();
}

static DECLARE_WORK(wext_event_work, wext_event_flush);

// Picks the table by number. The subtraction is unsigned, so a command below the first one wraps
// to a huge index and the single comparison rejects both ends: 0x8B36 gives index 54, the last
// row, and 0x8B37 gives 55 and no row.
static const wext_command_descr *wext_event_descr(unsigned cmd) {
    if (cmd <= SIOCIWLAST) {
        unsigned idx = cmd - SIOCIWFIRST;
        return idx < sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) ? &standard_ioctl[idx] : nullptr;
    }
    unsigned idx = cmd - IWEVFIRST;
    return idx < sizeof(standard_event) / sizeof(standard_event[0]) ? &standard_event[idx] : nullptr;
}

// Builds the complete message at once and leaves only the sending to the work item. Both wrqu and
// extra are copied, so the caller may free or reuse them on return. Failures are not reported to
// the caller; the event is simply lost.
extern "C" void wireless_send_event(net_device *dev, unsigned cmd, iwreq_data *wrqu, const char *extra) {
    if (WARN_ON(cmd == SIOCGIWSCAN && extra))
        extra = nullptr;
    const wext_command_descr *descr = wext_event_descr(cmd);
    if (!descr) {
        printk(KERN_ERR "%s (WE) : Invalid/Unknown Wireless Event (0x%04X)\n", dev->name, cmd);
        return;
    }
    int extra_len = 0, wrqu_off = 0;
    if (descr->header_type == IW_HEADER_TYPE_POINT) {
        // The length is in tokens and is checked even when extra is null, because it still travels
        // in the fixed part of the event.
        if (wrqu->data.length > descr->max_tokens) {
            printk(KERN_ERR "%s (WE) : Wireless Event too big (%d)\n", dev->name, wrqu->data.length);
            return;
        }
        if (wrqu->data.length < descr->min_tokens) {
            printk(KERN_ERR "%s (WE) : Wireless Event too small (%d)\n", dev->name, wrqu->data.length);
            return;
        }
        // Without extra only the header is sent, which is how restricted events leave out their
        // payload.
        if (extra)
            extra_len = wrqu->data.length * descr->token_size;
        wrqu_off = IW_EV_POINT_OFF;
    }
    // For SIOCGIWTHRSPY with length 1 the header is 8 bytes and the payload 1 * 28, so event_len
    // is 36.
    int hdr_len = event_type_size[descr->header_type];
    int event_len = hdr_len + extra_len;

    // The atomic allocation lets drivers report events from contexts that can't sleep.
    skbuff *skb = nlmsg_new(3664 - NLMSG_HDRLEN, GFP_ATOMIC);
    if (!skb)
        return;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
    if (!nlh) {
        kfree_skb(skb);
        return;
    }
    ifinfomsg *r = (ifinfomsg *)nlmsg_data(nlh);
    r->ifi_family = AF_UNSPEC;
    r->ifi_pad = 0;
    r->ifi_type = dev->type;
    r->ifi_index = dev->ifindex;
    r->ifi_flags = dev_get_flags(dev);
    r->ifi_change = 0;
    if (WARN_ON(nla_put_string(skb, IFLA_IFNAME, dev->name) < 0)) {
        kfree_skb(skb);
        return;
    }
    // An event that does not fit in the room left in the message fails here and is dropped without
    // a log line.
    nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, event_len);
    if (!nla) {
        kfree_skb(skb);
        return;
    }
    u8 *event = (u8 *)nla_data(nla);
    // The layout is fixed by offsets: total length in bytes 0-1, command in bytes 2-3, then
    // hdr_len - 4 bytes from wrqu. A pointer event thus carries its length and flags but not the
    // user pointer.
    memset(event, 0, (size_t)hdr_len);
    u16 len16 = (u16)event_len, cmd16 = (u16)cmd;
    memcpy(event, &len16, 2);
    memcpy(event + 2, &cmd16, 2);
    memcpy(event + IW_EV_LCP_LEN, (const u8 *)wrqu + wrqu_off, (size_t)(hdr_len - IW_EV_LCP_LEN));
    if (extra_len)
        memcpy(event + hdr_len, extra, (size_t)extra_len);
    // The message length must be final before the message is queued, and the message must be
    // queued before the work is scheduled, so that the worker finds it complete.
    nlmsg_end(skb, nlh);
    skb_queue_tail(&wext_of(dev_net(dev))->nlevents, skb);
    schedule_work(&wext_event_work);
}
EXPORT_KSYM(wireless_send_event);

// Handlers.

static const wext_handlers *wext_of_dev(const net_device *dev) {
    return (const wext_handlers *)dev->wireless_handlers;
}

// Null means either that the device has no statistics handler or that the handler had nothing to
// give. The result is the driver's own record, not a copy: callers here clear its updated bits in
// place.
extern "C" wext_stats *wext_device_stats(net_device *dev) {
    const wext_handlers *h = wext_of_dev(dev);
    return h && h->get_wireless_stats ? h->get_wireless_stats(dev) : nullptr;
}
EXPORT_KSYM(wext_device_stats);

// An empty slot in the driver's standard table returns null without trying the private one, and
// wext_process then falls back to the device's own ioctl. The unsigned index again rejects
// commands below either range.
static wext_handler wext_get_handler(net_device *dev, unsigned cmd) {
    const wext_handlers *h = wext_of_dev(dev);
    if (!h)
        return nullptr;
    unsigned idx = cmd - SIOCIWFIRST;
    if (idx < h->num_standard)
        return h->standard[idx];
    idx = cmd - SIOCIWFIRSTPRIV;
    if (idx < h->num_private)
        return h->private_[idx];
    return nullptr;
}

static int wext_get_stats_handler(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
    wext_stats *stats = wext_device_stats(dev);
    if (!stats)
        return -EOPNOTSUPP;
    memcpy(extra, stats, sizeof(*stats));
    wrqu->data.length = sizeof(*stats);
    // Nonzero flags ask for the updated marks to be reset. This comes after the copy, so the
    // caller still receives the marks as they were.
    if (wrqu->data.flags)
        stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}

// Uses the handlers without a null check; wext_process selects this function only for devices that
// have them.
static int wext_get_private_table(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
    const wext_handlers *h = wext_of_dev(dev);
    if (!h->num_private_args)
        return -EOPNOTSUPP;
    if (wrqu->data.length < h->num_private_args) {
        wrqu->data.length = h->num_private_args;
        return -E2BIG;
    }
    // The copy fits because the buffer has room for at least the length the caller gave: the row
    // has NOMAX, so a table of more than 16 entries works once the caller offers enough room.
    wrqu->data.length = h->num_private_args;
    memcpy(extra, h->private_args, sizeof(wext_priv_arg) * h->num_private_args);
    return 0;
}

// Slot 0 of the standard table applies settings that handlers answered with -EIWCOMMIT. On a
// device that is down, or has no such slot, the result is 0 and the request counts as successful.
static int wext_commit(net_device *dev) {
    const wext_handlers *h = wext_of_dev(dev);
    if (netif_running(dev) && h && h->num_standard && h->standard[0])
        return h->standard[0](dev, nullptr, nullptr, nullptr);
    return 0;
}

// Covers the four commands 0x8B1A to 0x8B1D, whose strings may arrive with a trailing zero counted
// in their length.
static bool wext_is_name_cmd(unsigned cmd) { return cmd >= SIOCSIWESSID && cmd <= SIOCGIWNICKN; }

// Checks the length, copies a set's data in, runs the handler on a kernel buffer and copies a
// get's result out. The handler receives iwp as the whole request union, which relies on the data
// member lying at its start.
static int wext_standard_point(iw_point *iwp, unsigned cmd, const wext_command_descr *descr,
                               wext_handler handler, net_device *dev, iw_request_info *info) {
    int user_length = 0, name_zero = 0;
    // The buffer has the command's full size even if the caller gave less, so a handler may write
    // up to max_tokens without knowing the caller's room.
    unsigned extra_size = (unsigned)descr->max_tokens * descr->token_size;
    if (wext_is_name_cmd(cmd)) {
        // A trailing zero is dropped: a length of the maximum plus one, or
        // a set whose last byte is zero.
        if (iwp->length == descr->max_tokens + 1) {
            // A 33-byte name with a maximum of 32 is taken as 32 characters and a zero, without
            // looking at the last byte.
            name_zero = 1;
        } else if (IW_IS_SET(cmd) && iwp->length) {
            // Only the set form has data to look at. "abc" sent with length 4 ends in a zero, so
            // its length becomes 3; sent with length 3 it stays as it is. Lengths of 34 and up
            // fail before anything is copied onto the stack.
            char name[33];
            unsigned len = (unsigned)iwp->length * descr->token_size;
            if (len > 32 || copy_from_user(name, iwp->pointer, len))
                return -EFAULT;
            name_zero = name[iwp->length - 1] == '\0';
        }
    }
    // The zero is taken off before the range checks, so 33 is judged as 32, and is added back
    // after the handler has run.
    iwp->length = (u16)(iwp->length - name_zero);
    if (IW_IS_SET(cmd)) {
        // A null pointer is accepted with length 0, which sets an empty value where min_tokens
        // allows it.
        if (!iwp->pointer && iwp->length)
            return -EFAULT;
        if (iwp->length > descr->max_tokens)
            return -E2BIG;
        if (iwp->length < descr->min_tokens)
            return -EINVAL;
    } else {
        if (!iwp->pointer)
            return -EFAULT;
        // For a get the length is the caller's room in tokens. It is saved because the handler
        // overwrites it with the amount produced. With NOMAX, room for 20 private rows gives 20 *
        // 24 = 480 bytes instead of 16 * 24 = 384.
        user_length = iwp->length;
        if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
            extra_size = (unsigned)user_length * descr->token_size;
    }
    // Zeroed, so bytes the handler leaves untouched reach the caller as zeros and not as old
    // kernel memory.
    char *extra = (char *)kzalloc(extra_size, GFP_KERNEL);
    if (!extra)
        return -ENOMEM;
    int err = 0;
    if (IW_IS_SET(cmd) && iwp->length) {
        unsigned len = (unsigned)iwp->length * descr->token_size;
        if (copy_from_user(extra, iwp->pointer, len)) {
            err = -EFAULT;
            goto out;
        }
        // A key record has a 40-byte head with the key's length at offset 38, which the row's
        // minimum of 40 guarantees was copied. The key must lie within the copied bytes: a 56-byte
        // record may declare at most 16.
        if (cmd == SIOCSIWENCODEEXT) {
            u16 key_len;
            memcpy(&key_len, extra + 38, 2);
            if (len < 40u + key_len) {
                err = -EFAULT;
                goto out;
            }
        }
    }
    err = handler(dev, info, (iwreq_data *)iwp, extra);
    iwp->length = (u16)(iwp->length + name_zero);
    if (!err && IW_IS_GET(cmd)) {
        // Only what the handler reports is copied out, and nothing if it exceeds the caller's
        // room.
        if (user_length < iwp->length)
            err = -E2BIG;
        else if (copy_to_user(iwp->pointer, extra, (unsigned)iwp->length * descr->token_size))
            err = -EFAULT;
    }
    // In this path only -EIWCOMMIT leads to an event; a plain 0 sends none here. It must be sent
    // before the buffer is freed, as extra is its payload.
    if ((descr->flags & IW_DESCR_FLAG_EVENT) && err == -EIWCOMMIT)
        wireless_send_event(dev, cmd, (iwreq_data *)iwp,
                            descr->flags & IW_DESCR_FLAG_RESTRICT ? nullptr : extra);
out:
    kfree(extra);
    return err;
}

// Commands without a pointer work directly on the request union and get a null extra. Either way
// -EIWCOMMIT stays inside: it is replaced by the result of the commit.
static int wext_standard_call(net_device *dev, iwreq *iwr, unsigned cmd, iw_request_info *info,
                              wext_handler handler) {
    unsigned idx = cmd - SIOCIWFIRST;
    if (idx >= sizeof(standard_ioctl) / sizeof(standard_ioctl[0]))
        return -EOPNOTSUPP;
    const wext_command_descr *descr = &standard_ioctl[idx];
    int ret;
    if (descr->header_type != IW_HEADER_TYPE_POINT) {
        ret = handler(dev, info, &iwr->u, nullptr);
        if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
            wireless_send_event(dev, cmd, &iwr->u, nullptr);
    } else {
        ret = wext_standard_point(&iwr->u.data, cmd, descr, handler, dev, info);
    }
    return ret == -EIWCOMMIT ? wext_commit(dev) : ret;
}

// Multiplies the count bits by the size of the type: a word of type 4 with count 3 gives 12 bytes.
static int wext_priv_size(u16 args) {
    return (args & IW_PRIV_SIZE_MASK) * priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

// The bytes a private command moves through its own buffer: 0 when they
// fit in the request.
static int wext_priv_extra(net_device *dev, unsigned cmd, const wext_priv_arg **descrp) {
    const wext_handlers *h = wext_of_dev(dev);
    *descrp = nullptr;
    for (int i = 0; i < h->num_private_args; i++)
        if (h->private_args[i].cmd == cmd) {
            *descrp = &h->private_args[i];
            break;
        }
    const wext_priv_arg *d = *descrp;
    // A command without a row also yields 0. The caller then passes the request itself to the
    // handler and does not touch the null row.
    if (!d)
        return 0;
    if (IW_IS_SET(cmd)) {
        int offset = d->name[0] ? 0 : 4; // a sub-command word
        int size = wext_priv_size(d->set_args);
        // Only fixed-size arguments can travel in the request. With IFNAMSIZ at 16, four 4-byte
        // values fit, but as a sub-command they need 16 + 4 = 20 and go through a buffer. The
        // returned size leaves the sub-command word out.
        return (d->set_args & IW_PRIV_SIZE_FIXED) && size + offset <= IFNAMSIZ ? 0 : size;
    }
    int size = wext_priv_size(d->get_args);
    return (d->get_args & IW_PRIV_SIZE_FIXED) && size <= IFNAMSIZ ? 0 : size;
}

// With no extra bytes the handler reads and writes the request union in place. Otherwise the union
// holds a user pointer, and the data passes through a temporary buffer sized by the command's row.
static int wext_private_call(net_device *dev, iwreq *iwr, unsigned cmd, iw_request_info *info,
                             wext_handler handler) {
    const wext_priv_arg *descr;
    int extra_size = wext_priv_extra(dev, cmd, &descr);
    int err;
    if (!extra_size) {
        err = handler(dev, info, &iwr->u, (char *)&iwr->u);
    } else {
        iw_point *iwp = &iwr->u.data;
        if (IW_IS_SET(cmd)) {
            if (!iwp->pointer && iwp->length)
                return -EFAULT;
            // Both sides are counts of elements, not bytes.
            if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
                return -E2BIG;
        } else if (!iwp->pointer) {
            return -EFAULT;
        }
        char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
        if (!extra)
            return -ENOMEM;
        err = 0;
        if (IW_IS_SET(cmd) && iwp->length && copy_from_user(extra, iwp->pointer, (unsigned)extra_size))
            err = -EFAULT;
        if (!err)
            err = handler(dev, info, &iwr->u, extra);
        if (!err && IW_IS_GET(cmd)) {
            unsigned size = (unsigned)extra_size;
            // A variable-size result is limited both by the length left in the request and by the
            // row's maximum count: length 5 with a 4-byte type copies 20 bytes, provided the row
            // allows 5. Fixed-size results are copied whole.
            if (!(descr->get_args & IW_PRIV_SIZE_FIXED))
                size = min((unsigned)iwp->length, (unsigned)(descr->get_args & IW_PRIV_SIZE_MASK)) *
                       (unsigned)priv_type_size[(descr->get_args & IW_PRIV_TYPE_MASK) >> 12];
            if (copy_to_user(iwp->pointer, extra, size))
                err = -EFAULT;
        }
        kfree(extra);
    }
    return err == -EIWCOMMIT ? wext_commit(dev) : err;
}

// Under the configuration lock.
static int wext_process(net_namespace *net, iwreq *iwr, unsigned cmd) {
    // The lookup takes no reference on the device, so dev is valid only while the lock is held.
    net_device *dev = __dev_get_by_name(net, iwr->ifr_name);
    if (!dev)
        return -ENODEV;
    iw_request_info info = {(u16)cmd, 0};
    // Statistics and the private table are answered here, ahead of the presence check and of any
    // handler the driver has in those slots.
    if (cmd == SIOCGIWSTATS)
        return wext_standard_call(dev, iwr, cmd, &info, wext_get_stats_handler);
    if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
        return wext_standard_call(dev, iwr, cmd, &info, wext_get_private_table);
    if (!netif_device_present(dev))
        return -ENODEV;
    if (wext_handler handler = wext_get_handler(dev, cmd))
        return cmd < SIOCIWFIRSTPRIV ? wext_standard_call(dev, iwr, cmd, &info, handler)
                                     : wext_private_call(dev, iwr, cmd, &info, handler);
    // The last resort for drivers that have no handler for the command; they get the raw request
    // and do their own checks.
    if (dev->dev_ops && dev->dev_ops->do_ioctl)
        return dev->dev_ops->do_ioctl(dev, (ifreq *)iwr, (int)cmd);
    return -EOPNOTSUPP;
}

// Reading keys needs the same privilege as changing settings, hence the two get commands in the
// test.
extern "C" int wext_ioctl(net_namespace *net, ifreq *ifr, unsigned cmd, void *arg) {
    if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    iwreq *iwr = (iwreq *)ifr;
    // May load a driver module, and registering its device takes the configuration lock, so this
    // must come before rtnl_lock.
    dev_load(net, iwr->ifr_name);
    rtnl_lock();
    int ret = wext_process(net, iwr, cmd);
    rtnl_unlock();
    // The request goes back only after a successful get. Results above 0, which a driver may
    // return, count as success too.
    if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(*iwr)))
        return -EFAULT;
    return ret;
}
EXPORT_KSYM(wext_ioctl);

// Spy records.

static wext_spy_data *wext_spy_of(net_device *dev) {
    wext_public_data *pub = (wext_public_data *)dev->wireless_data;
    return pub ? pub->spy_data : nullptr;
}

extern "C" int iw_handler_set_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
    wext_spy_data *spy = wext_spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    const sockaddr *address = (const sockaddr *)extra;
    // An update running meanwhile sees an empty list.
    spy->spy_number = 0;
    // Keeps the compiler from moving the address writes ahead of the store of 0; the barrier below
    // likewise keeps them before the new count.
    barrier();
    if (wrqu->data.length > 0) {
        for (int i = 0; i < wrqu->data.length && i < IW_MAX_SPY; i++)
            memcpy(spy->spy_address[i], address[i].sa_data, 6);
        // Clears the old readings, which belonged to the previous addresses.
        memset(spy->spy_stat, 0, sizeof(spy->spy_stat));
    }
    barrier();
    spy->spy_number = min((int)wrqu->data.length, IW_MAX_SPY);
    return 0;
}
EXPORT_KSYM(iw_handler_set_spy);

// The result is n addresses followed by n quality records, not interleaved pairs. For n = 3 that
// is 48 + 12 = 60 bytes, matching the row's 20-byte token.
extern "C" int iw_handler_get_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
    wext_spy_data *spy = wext_spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    sockaddr *address = (sockaddr *)extra;
    int n = spy->spy_number;
    wrqu->data.length = (u16)n;
    for (int i = 0; i < n; i++) {
        memset(&address[i], 0, sizeof(address[i]));
        memcpy(address[i].sa_data, spy->spy_address[i], 6);
        address[i].sa_family = ARPHRD_ETHER;
    }
    if (n)
        memcpy(extra + sizeof(sockaddr) * n, spy->spy_stat, sizeof(wext_quality) * n);
    // Marks are cleared only after the copy, so each reading is reported as fresh once.
    for (int i = 0; i < n; i++)
        spy->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}
EXPORT_KSYM(iw_handler_get_spy);

extern "C" int iw_handler_set_thrspy(net_device *dev, iw_request_info *, iwreq_data *, char *extra) {
    wext_spy_data *spy = wext_spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    const wext_thrspy *thr = (const wext_thrspy *)extra;
    spy->spy_thr_low = thr->low;
    spy->spy_thr_high = thr->high;
    // All addresses start again as not under the low limit, so the first weak reading after a
    // change raises an event.
    memset(spy->spy_thr_under, 0, sizeof(spy->spy_thr_under));
    return 0;
}
EXPORT_KSYM(iw_handler_set_thrspy);

extern "C" int iw_handler_get_thrspy(net_device *dev, iw_request_info *, iwreq_data *, char *extra) {
    wext_spy_data *spy = wext_spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    wext_thrspy *thr = (wext_thrspy *)extra;
    // Only the limits are written. The address and current quality keep the zeros of the buffer
    // that wext_standard_point allocated.
    thr->low = spy->spy_thr_low;
    thr->high = spy->spy_thr_high;
    return 0;
}
EXPORT_KSYM(iw_handler_get_thrspy);

// Sends one record with the address, its current reading and both limits. It may live on the stack
// because wireless_send_event copies it.
static void wext_spy_threshold_event(net_device *dev, wext_spy_data *spy, const u8 *address,
                                     const wext_quality *wstats) {
    iwreq_data wrqu;
    memset(&wrqu, 0, sizeof(wrqu));
    wrqu.data.length = 1;
    wext_thrspy threshold;
    memset(&threshold, 0, sizeof(threshold));
    threshold.addr.sa_family = ARPHRD_ETHER;
    memcpy(threshold.addr.sa_data, address, 6);
    threshold.qual = *wstats;
    threshold.low = spy->spy_thr_low;
    threshold.high = spy->spy_thr_high;
    wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (const char *)&threshold);
}

// Stores the reading for a listed address and reports threshold crossings. An address listed twice
// has both readings updated, but only the last entry's state is used for the thresholds.
extern "C" void wireless_spy_update(net_device *dev, const u8 *address, const wext_quality *wstats) {
    wext_spy_data *spy = wext_spy_of(dev);
    if (!spy)
        return;
    int match = -1;
    for (int i = 0; i < spy->spy_number; i++)
        if (!memcmp(address, spy->spy_address[i], 6)) {
            spy->spy_stat[i] = *wstats;
            match = i;
        }
    if (match < 0)
        return;
    // The two limits keep a level that hovers around one value from raising repeated events. With
    // low 50 and high 60, a level of 45 sends one event, 55 sends none, and 61 sends another and
    // rearms the low limit. Levels equal to a limit do nothing.
    if (spy->spy_thr_under[match]) {
        if (wstats->level > spy->spy_thr_high.level) {
            spy->spy_thr_under[match] = 0;
            wext_spy_threshold_event(dev, spy, address, wstats);
        }
    } else if (wstats->level < spy->spy_thr_low.level) {
        spy->spy_thr_under[match] = 1;
        wext_spy_threshold_event(dev, spy, address, wstats);
    }
}
EXPORT_KSYM(wireless_spy_update);

// /proc/net/wireless: the header, then a line per wireless device.

#define SEQ_START_TOKEN ((void *)1)

// The lock is taken before any return because the stop callback runs, and unlocks, even when this
// returns null. Position 0 is the header and position k the k-th device, hence off starting at 1.
static void *wext_proc_start(seq_file *seq, loff_t *pos) {
    rtnl_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    net_namespace *net = seq_file_net(seq);
    loff_t off = 1;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_list, dev_list_link)
        if (off++ == *pos)
            return dev;
    return nullptr;
}

static void *wext_proc_next(seq_file *seq, void *v, loff_t *pos) {
    net_namespace *net = seq_file_net(seq);
    // The position must advance even at the end of the list, so that a later read resumes past the
    // last device.
    ++*pos;
    list_head *next = v == SEQ_START_TOKEN ? net->dev_list.next : ((net_device *)v)->dev_list_link.next;
    return next == &net->dev_list ? nullptr : list_entry(next, net_device, dev_list_link);
}

static void wext_proc_stop(seq_file *, void *) { rtnl_unlock(); }

static int wext_proc_show(seq_file *seq, void *v) {
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
                   WIRELESS_EXT);
        return 0;
    }
    net_device *dev = (net_device *)v;
    wext_stats *stats = wext_device_stats(dev);
    wext_stats zero;
    // A device with handlers but no statistics right now gets a line of zeros; one with neither
    // gets no line.
    if (!stats) {
        if (!dev->wireless_handlers)
            return 0;
        memset(&zero, 0, sizeof(zero));
        stats = &zero;
    }
    const wext_quality &q = stats->qual;
    int level = q.level, noise = q.noise;
    // Levels in dBm are kept in an unsigned byte offset by 256, so a stored 200 is shown as -56.
    if (q.updated & IW_QUAL_DBM) {
        level -= 256;
        noise -= 256;
    }
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status,
               q.qual, q.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ', level,
               q.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ', noise,
               q.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ', (int)stats->discard.nwid,
               (int)stats->discard.code, (int)stats->discard.fragment, (int)stats->discard.retries,
               (int)stats->discard.misc, (int)stats->missed_beacon);
    // Reading the file uses up the updated marks, which are shared with the statistics command: a
    // dot is shown only for values renewed since either last cleared them.
    if (stats != &zero)
        stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
    return 0;
}

static const seq_iter_ops wext_seq_ops = {
    .start = wext_proc_start,
    .stop = wext_proc_stop,
    .next = wext_proc_next,
    .show = wext_proc_show,
};

// Binds the open file to its namespace, which the start and next callbacks read back through
// seq_file_net. The private area must therefore be a net_seq_private, and release must be
// seq_release_net.
static int wext_proc_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &wext_seq_ops, sizeof(net_seq_private));
}

static const file_operations wext_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = wext_proc_open,
    .release = seq_release_net,
};

extern "C" int wext_proc_add(net_namespace *net) {
    return proc_net_fops_create(net, "wireless", 0444, &wext_proc_fops) ? 0 : -ENOMEM;
}

extern "C" void wext_proc_remove(net_namespace *net) { proc_net_remove(net, "wireless"); }

// Per-namespace event queues.

static int wext_ns_init(net_namespace *net) {
    skb_queue_head_init(&wext_of(net)->nlevents);
    return 0;
}

// Frees events that the work item had not yet sent when the namespace goes away.
static void wext_ns_exit(net_namespace *net) { skb_queue_purge(&wext_of(net)->nlevents); }

// Registration writes the slot number to wext_net_id and allocates size bytes per namespace, then
// runs init for the existing namespaces and for later ones.
static pernet_ops wext_pernet_ops = {
    .init = wext_ns_init,
    .exit = wext_ns_exit,
    .id = &wext_net_id,
    .size = sizeof(wext_net),
};

// Runs at subsystem level, before built-in device drivers start, so the queues exist by the time
// those drivers send events.
static int __init wext_init(void) { return register_pernet_subsys(&wext_pernet_ops); }
subsys_initcall(wext_init);
