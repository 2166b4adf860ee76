// Routing netlink (netlink protocol 0): the configuration mutex, whose
// release finishes the device unregistrations started while it was held;
// the table of message handlers by family and type with the request
// dispatch; the link messages that list, create, change (the product's
// VRF move included), delete and announce devices; the link kinds.
#include <asm/copy_words.h>
#include <net/dst.h>
#include <net/etherdevice.h>
#include <net/if.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netlink.h>
#include <net/netlink_sock.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include "dev_internal.h"
#include "rtnetlink_internal.h"

// Serialises network configuration behind one mutex and serves the link messages. rtnl_input takes
// the mutex and passes each message to rtnl_dispatch_msg, which checks privilege and attributes
// and then calls the handler registered for family and type, or hands a dump to netlink. The link
// handlers find a device, then report it through rtnl_fill_link_in_line or change it through
// rtnl_apply_link_changes. Device events arrive through the notifier and leave as group messages
// made by the same writer. The attribute slots and the list of link kinds rely on the mutex being
// held.
static DEFINE_MUTEX(rtnl_mutex);

extern "C" void rtnl_lock(void) NO_THREAD_SAFETY_ANALYSIS { mutex_lock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_lock);

// Lets the mutex go without looking at net_todo_list, so unregistrations queued so far wait for a
// later rtnl_unlock. It is for code that steps out of the mutex for a moment and takes it again,
// as the dump start and the module load below do.
extern "C" void rtnl_mutex_release(void) NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_mutex_release);

// Most holders unregistered nothing: the mutex is let go at once.
extern "C" void rtnl_unlock(void) NO_THREAD_SAFETY_ANALYSIS {
    // The list may be tested without a further lock because the mutex is still held. If it has
    // entries, netdev_finish_unregistrations also takes over releasing the mutex, so it is not
    // unlocked here.
    if (likely(list_empty(&net_todo_list)))
        mutex_unlock(&rtnl_mutex);
    else
        netdev_finish_unregistrations();
}
EXPORT_KSYM(rtnl_unlock);

extern "C" int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_trylock);

// Says that somebody holds the mutex, not that the caller does, so it cannot prove that the
// calling task took it.
extern "C" int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
EXPORT_KSYM(rtnl_is_locked);

// The source named from the tree's top, without its suffix.
extern "C" void rtnl_assert_failed(const char *file, int line) {
    const char *name = file;
    // Each match moves name on, so the last one counts: /build/net/tree/net/core/dev.cpp is
    // printed as net/core/dev. A path without a match is printed from its start.
    for (const char *p = file; (p = strstr(p, "/net/")); p++)
        name = p + 1;
    int len = (int)strlen(name);
    const char *dot = strrchr(name, '.');
    if (dot)
        len = (int)(dot - name);
    printk(KERN_ERR "RTNL: assertion failed at %.*s (%d)\n", len, name, line);
    dump_stack();
}
EXPORT_KSYM(rtnl_assert_failed);

// The handler table: per family, one entry per type 16..83.

struct rtnl_handler_entry {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
};

#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
// Types come in groups of four, new, delete, get and set, and a group shares one row of the tables
// below. With 68 types that makes (68 + 3) / 4 = 17 rows.
#define RTM_NR_FAMILIES ((RTM_NR_MSGTYPES + 3) / 4)

// Indexed by protocol family. A row is null until the first registration for its family; the row
// of AF_UNSPEC doubles as the fallback for the other families.
static rtnl_handler_entry *rtnl_handler_table[NPROTO];

// The shortest message accepted for each group, header included. Where the entry is 0, the
// dispatch neither tests the length nor parses attributes.
static const u8 rtm_min[RTM_NR_FAMILIES] = {
    32, 24, 28, 0, 28, 36, 36, 36, 20, 0, 17, 17, 0, 0, 0, 0, 0,
};
// The highest attribute type accepted for each group. The greatest entry decides how many slots
// are allocated at start, and one above 32 trips the check made there.
static const u8 rta_max[RTM_NR_FAMILIES] = {
    25, 8, 18, 0, 18, 8, 8, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0,
};

// The attribute slots of the request being dispatched (type n in slot
// n-1), and the mask of those the last request filled, cleared before the
// next; requests are serialised by the mutex.
static nlattr **rtnl_attr_slots;
static int rtnl_attr_slot_count;
static u32 rtnl_attr_slots_used;

// The family's own handler is preferred; without a table or with an empty entry, that of AF_UNSPEC
// is used. So a link request that names some other family still reaches the generic link handlers.
// family must be below NPROTO, and type already counted from RTM_BASE.
static rtnl_doit_func rtnl_get_doit(int family, int type) {
    rtnl_handler_entry *tab = rtnl_handler_table[family];
    if (!tab || !tab[type].doit)
        tab = rtnl_handler_table[AF_UNSPEC];
    return tab ? tab[type].doit : nullptr;
}

// The fallback is decided on dumpit alone: a family that registered just a doit for the type still
// gets the generic dump.
static rtnl_dumpit_func rtnl_get_dumpit(int family, int type) {
    rtnl_handler_entry *tab = rtnl_handler_table[family];
    if (!tab || !tab[type].dumpit)
        tab = rtnl_handler_table[AF_UNSPEC];
    return tab ? tab[type].dumpit : nullptr;
}

extern "C" int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit,
                               rtnl_dumpit_func dumpit) {
    BUG_ON(protocol < 0 || protocol >= NPROTO);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    int idx = msgtype - RTM_BASE;
    rtnl_handler_entry *tab = rtnl_handler_table[protocol];
    if (!tab) {
        // Zeroed, so that types of this family not registered yet read as having no handler.
        tab = (rtnl_handler_entry *)kzalloc(RTM_NR_MSGTYPES * sizeof(*tab), GFP_KERNEL);
        if (!tab)
            return -ENOBUFS;
        rtnl_handler_table[protocol] = tab;
    }
    // A null argument leaves the entry as it is, so the two functions can come from separate
    // calls. Clearing an entry takes rtnl_unregister.
    if (doit)
        tab[idx].doit = doit;
    if (dumpit)
        tab[idx].dumpit = dumpit;
    return 0;
}
EXPORT_KSYM(__rtnl_register);

// For handlers the system is not to run without: failing to get memory for the table ends in a
// panic and is not reported to the caller.
extern "C" void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit,
                              rtnl_dumpit_func dumpit) {
    if (__rtnl_register(protocol, msgtype, doit, dumpit) < 0)
        panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
              protocol, msgtype);
}
EXPORT_KSYM(rtnl_register);

// Both functions of the entry go, but the table stays, as it may serve other types of the family.
// -ENOENT means that the family has no table.
extern "C" int rtnl_unregister(int protocol, int msgtype) {
    BUG_ON(protocol < 0 || protocol >= NPROTO);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    rtnl_handler_entry *tab = rtnl_handler_table[protocol];
    if (!tab)
        return -ENOENT;
    tab[msgtype - RTM_BASE] = {};
    return 0;
}
EXPORT_KSYM(rtnl_unregister);

extern "C" void rtnl_unregister_all(int protocol) {
    BUG_ON(protocol < 0 || protocol >= NPROTO);
    kfree(rtnl_handler_table[protocol]);
    rtnl_handler_table[protocol] = nullptr;
}
EXPORT_KSYM(rtnl_unregister_all);

// Link kinds.

static LIST_HEAD(link_kinds);

// Stands in for kinds without their own dellink. With a list the device is queued and the list's
// owner finishes the batch; with a null head, as from rtnl_link_remove, it is unregistered right
// away.
static void rtnl_link_default_dellink(net_device *dev, list_head *head) {
    unregister_netdevice_queue(dev, head);
}

// A link kind's name is at most this long.
#define RTNL_KIND_MAX 0xfff0u

// Writes to the record and links it into link_kinds, so it must be writable and stay in place
// until it is unregistered. The caller holds the mutex; rtnl_link_register is the form that takes
// it.
extern "C" int __rtnl_link_register(link_kind_ops *ops) {
    ops->kind_len = (u32)strnlen(ops->kind, RTNL_KIND_MAX);
    memset(ops->kind_words, 0, sizeof(ops->kind_words));
    // Copied only if a terminator fits as well; the words cleared before supply it and the
    // padding. A longer kind leaves the words zero and is written from ops->kind each time.
    if (ops->kind_len < sizeof(ops->kind_words))
        memcpy(ops->kind_words, ops->kind, ops->kind_len);
    static_assert(offsetof(link_kind_ops, kind_words) == offsetof(link_kind_ops, info_head) + 8);
    ops->info_len = 0;
    // Without fill hooks the nest is the same for each device of the kind, so it is prepared once.
    // Otherwise info_len stays 0, which sends the writer to rtnl_link_fill_info.
    if (ops->kind_len && ops->kind_len < sizeof(ops->kind_words) && !ops->fill_xstats &&
        !ops->fill_info) {
        // For "dummy" the inner attribute is 4 + 5 + 1 = 10 bytes, padded to 12, and the nest 4 +
        // 12 = 16. A length in the upper half and a type in the lower are an attribute header as
        // it lies in big-endian memory. kind_words follows directly, so header, header and name
        // can be copied as one run of words.
        u32 kind_attr = NLA_HDRLEN + ops->kind_len + 1;
        ops->info_len = NLA_HDRLEN + NLA_ALIGN(kind_attr);
        ops->info_head[0] = ops->info_len << 16 | IFLA_LINKINFO;
        ops->info_head[1] = kind_attr << 16 | IFLA_INFO_KIND;
    }
    // Filled in because the delete and kill paths call dellink without testing it.
    if (!ops->dellink)
        ops->dellink = rtnl_link_default_dellink;
    list_add_tail(&ops->list, &link_kinds);
    return 0;
}
EXPORT_KSYM(__rtnl_link_register);

extern "C" int rtnl_link_register(link_kind_ops *ops) {
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(rtnl_link_register);

// dellink may take the device off the list being walked, hence the safe form of the walk. The
// devices are gathered on kill, so that the caller can unregister them as one batch.
static void rtnl_kill_links_queue(net_namespace *net, link_kind_ops *ops, list_head *kill) {
    net_device *dev, *n;
    for_each_netdev_safe(net, dev, n)
        if (dev->link_kind_ops == ops)
            ops->dellink(dev, kill);
}

// Removes the kind's devices from one namespace and leaves the kind registered. The mutex must be
// held.
extern "C" void rtnl_kill_links(net_namespace *net, link_kind_ops *ops) {
    LIST_HEAD(kill);
    rtnl_kill_links_queue(net, ops, &kill);
    unregister_netdevice_many(&kill);
}
EXPORT_KSYM(rtnl_kill_links);

// The devices of all namespaces go in one batch, and the kind leaves the list after them: until
// then each of them points to ops and may call its hooks.
extern "C" void __rtnl_link_unregister(link_kind_ops *ops) {
    LIST_HEAD(kill);
    net_namespace *net;
    for_each_net(net)
        rtnl_kill_links_queue(net, ops, &kill);
    unregister_netdevice_many(&kill);
    list_del(&ops->list);
}
EXPORT_KSYM(__rtnl_link_unregister);

extern "C" void rtnl_link_unregister(link_kind_ops *ops) {
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
}
EXPORT_KSYM(rtnl_link_unregister);

// The first entry with exactly this name is returned. It may be used while the mutex is held,
// since unregistering a kind takes the mutex too.
extern "C" const link_kind_ops *rtnl_link_kind_find(const char *kind) {
    link_kind_ops *ops;
    list_for_each_entry(ops, &link_kinds, list)
        if (!strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}
EXPORT_KSYM(rtnl_link_kind_find);

// Sending.

static sock *rtnl_sk(net_namespace *net) { return (sock *)netns_generic_slot(net, rtnl_net_id); }

// The namespace's socket, or none while routing netlink is not started
// there: devices registered before it announce nothing.
static sock *rtnl_sk_if_started(net_namespace *net) {
    // The id is 0 until the registration at start assigns it. A slot array shorter than the id has
    // no place for this socket yet, and rtnl_sk would look beyond its end.
    if (!rtnl_net_id || rcu_dereference(net->gen)->len < (u32)rtnl_net_id)
        return nullptr;
    return rtnl_sk(net);
}

// Success is a positive count of bytes from netlink_unicast; callers expect 0 or an error, so the
// count is dropped. MSG_DONTWAIT keeps a receiver with a full queue from blocking the sender.
extern "C" int rtnl_unicast(skbuff *skb, net_namespace *net, u32 portid) {
    int err = netlink_unicast(rtnl_sk(net), skb, portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}
EXPORT_KSYM(rtnl_unicast);

// nlh is the request that caused the change, or null. If it carries NLM_F_ECHO, the requester at
// portid is sent the message as well as the group.
extern "C" int rtnl_notify(skbuff *skb, net_namespace *net, u32 portid, u32 group, nlmsghdr *nlh,
                           gfp_t flags) {
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    return nlmsg_notify(rtnl_sk(net), skb, portid, group, report, flags);
}
EXPORT_KSYM(rtnl_notify);

// Sets an error on the sockets listening to the group, which tells them that a message was lost
// and that what they know may be out of date.
extern "C" void rtnl_set_sk_err(net_namespace *net, u32 group, int error) {
    netlink_set_err(rtnl_sk(net), 0, group, error);
}
EXPORT_KSYM(rtnl_set_sk_err);

extern "C" int rtnl_group_send(skbuff *skb, net_namespace *net, u32 portid, unsigned group,
                               int echo) {
    sock *rtnl = rtnl_sk(net);
    NETLINK_CB(skb)->dst_group = group;
    // The broadcast uses up one reference, and the echo after it needs the packet still, so a
    // second reference is taken beforehand. The result returned is that of the echo; without one
    // it is 0.
    if (echo)
        atomic_inc(&skb->refs);
    netlink_broadcast(rtnl, skb, portid, group, GFP_KERNEL);
    int err = 0;
    if (echo)
        err = netlink_unicast(rtnl, skb, portid, MSG_DONTWAIT);
    return err;
}
EXPORT_KSYM(rtnl_group_send);

extern "C" void __rta_fill(skbuff *skb, int attrtype, int attrlen, const void *data) {
    __nla_put(skb, attrtype, attrlen, data);
}
EXPORT_KSYM(__rta_fill);

extern "C" int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics) {
    nlattr *mx = nla_nest_start(skb, 8);
    if (!mx)
        return -ENOBUFS;
    for (int i = 0; i < RTAX_METRICS; i++)
        if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i]))
            goto nla_put_failure;
    if (!nla_len(mx)) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
nla_put_failure:
    nla_nest_cancel(skb, mx);
    return -EMSGSIZE;
}
EXPORT_KSYM(rtnetlink_put_metrics);

extern "C" int rtnl_put_cacheinfo(skbuff *skb, dst *d, u32 id, u32 ts, u32 tsage, long expires,
                                  u32 error) {
    // Times go out in the ticks of user space, not in jiffies. With 1000 jiffies and 100 user
    // ticks a second, a last use 5000 jiffies ago is reported as 500.
    rta_cacheinfo ci = {
        .rta_clntref = (u32)atomic_read(&d->refcount),
        .rta_lastuse = (u32)jiffies_to_clock_t(jiffies - d->last_use),
        // A route past its expiry shows how long ago, negative.
        .rta_expires = expires < 0 ? -(int)jiffies_to_clock_t((unsigned long)-expires)
                                   : (int)jiffies_to_clock_t((unsigned long)expires),
        .rta_error = error,
        .rta_used = (u32)d->use_count,
        .rta_id = id,
        .rta_ts = ts,
        .rta_tsage = tsage,
    };
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
EXPORT_KSYM(rtnl_put_cacheinfo);

// Link messages.

// The longest kind name a request selects, with its terminator.
#define MODULE_NAME_LEN 60

// Applied by nlmsg_parse before a handler looks at tb. For the binary and string types len is the
// most that is accepted, which bounds the address copies in rtnl_create_link; for IFLA_MAP, which
// has no type, it is the least.
static const nla_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_ADDRESS] = { .type = NLA_BINARY, .len = MAX_ADDR_LEN },
    [IFLA_BROADCAST] = { .type = NLA_BINARY, .len = MAX_ADDR_LEN },
    [IFLA_IFNAME] = { .type = NLA_STRING, .len = IFNAMSIZ - 1 },
    [IFLA_MTU] = { .type = NLA_U32 },
    [IFLA_LINK] = { .type = NLA_U32 },
    [IFLA_TXQLEN] = { .type = NLA_U32 },
    [IFLA_MAP] = { .len = sizeof(rtnl_link_ifmap) },
    [IFLA_WEIGHT] = { .type = NLA_U32 },
    [IFLA_OPERSTATE] = { .type = NLA_U8 },
    [IFLA_LINKMODE] = { .type = NLA_U8 },
    [IFLA_LINKINFO] = { .type = NLA_NESTED },
    [IFLA_NET_NS_PID] = { .type = NLA_U32 },
    [IFLA_VRF] = { .type = NLA_U32 },
    [IFLA_IFALIAS] = { .type = NLA_STRING, .len = IFALIASZ - 1 },
    [IFLA_VFINFO_LIST] = { .type = NLA_NESTED },
};

// The kind's data is checked here only for being a nest. Its contents are parsed later with the
// policy of the kind that the request names.
static const nla_policy ifla_info_policy[IFLA_INFO_XSTATS + 1] = {
    [IFLA_INFO_KIND] = { .type = NLA_STRING },
    [IFLA_INFO_DATA] = { .type = NLA_NESTED },
};

static int rtnl_nlmsg_parse(const nlmsghdr *nlh, nlattr *tb[]) {
    return nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
}

extern "C" size_t rtnl_link_msg_size(const net_device *dev) {
    size_t size = RTNL_LINK_MSG_BASE_SIZE;
    const link_kind_ops *ops = dev->link_kind_ops;
    if (!ops)
        return size;
    // An upper bound, not the exact size. "dummy", a kind without hooks, adds (5 + 20) & ~3 = 24
    // and then 20, while its nest takes 16. The sum has to cover whatever rtnl_fill_link can write
    // for the device, or the message fails with -EMSGSIZE and a warning.
    size += ((ops->kind_len ? ops->kind_len : strlen(ops->kind)) + 20) & ~3u;
    size += ops->get_size ? ops->get_size(dev) + 40 : 20;
    if (ops->get_xstats_size)
        size += ops->get_xstats_size(dev);
    return size;
}

// Attribute writers for room already checked: header, data, zero padding.
static inline u8 *rta_put_word(u8 *p, int type, u32 len, u32 word) {
    // len counts the header and the bytes that carry the value, 8 for a word and 5 for a byte; the
    // room used is 8 in both cases.
    nlattr *a = (nlattr *)p;
    a->nla_len = (u16)len;
    a->nla_type = (u16)type;
    *(u32 *)(p + NLA_HDRLEN) = word;
    return p + NLA_HDRLEN + 4;
}
static inline u8 *rta_put_u32(u8 *p, int type, u32 v) { return rta_put_word(p, type, 8, v); }
// A byte is the first of a zero-padded word (big-endian).
static inline u8 *rta_put_u8(u8 *p, int type, u8 v) { return rta_put_word(p, type, 5, (u32)v << 24); }
static inline u8 *rta_put_bytes(u8 *p, int type, const void *data, u32 len) {
    nlattr *a = (nlattr *)p;
    a->nla_len = (u16)(NLA_HDRLEN + len);
    a->nla_type = (u16)type;
    // With len 6, total is 12: the zeroed word covers bytes 8 to 11 and the data bytes 4 to 9, so
    // 10 and 11 stay zero. len must be at least 1, or the zeroed word would be the header just
    // written; callers pass a nonzero address length or a text length plus one.
    u32 total = NLA_ALIGN(NLA_HDRLEN + len);
    // Zero the last word first: it holds the padding.
    *(u32 *)(p + total - 4) = 0;
    // Names and addresses are short: no call for them.
    u8 *to = p + NLA_HDRLEN;
    const u8 *from = (const u8 *)data;
    if (len <= 16)
        for (u32 i = 0; i < len; i++)
            to[i] = from[i];
    else
        memcpy(to, from, len);
    return p + total;
}
// Up to 4 x words bytes from a word-aligned array of at least that size,
// word by word: all the words are stored, the bytes past the attribute's
// padding landing where the attribute that follows it goes (the caller's
// room check counts that one), then the padding in the last word is zeroed.
template <u32 words, bool aligned = false>
static inline u8 *rta_put_words(u8 *p, int type, const void *data, u32 len) {
    // aligned is the caller's promise that data lies on a word boundary, and removes the test.
    // Without the promise an unaligned source goes to the byte copy.
    if (aligned)
        data = __builtin_assume_aligned(data, 4);
    else if ((unsigned long)data & 3)
        return rta_put_bytes(p, type, data, len);
    nlattr *a = (nlattr *)p;
    a->nla_len = (u16)(NLA_HDRLEN + len);
    a->nla_type = (u16)type;
    u32 *to = (u32 *)(p + NLA_HDRLEN);
    const u32 *from = (const u32 *)data;
    for (u32 i = 0; i < words; i++)
        to[i] = from[i];
    // For an Ethernet address len is 6: keep is 2, the last word is to[1], and the mask 0xffff0000
    // clears its two bytes of padding. A len that is a multiple of 4 has no padding.
    if (u32 keep = len & 3)
        to[(len - 1) / 4] &= ~(0xffffffffu >> (8 * keep));
    return p + NLA_ALIGN(NLA_HDRLEN + len);
}

// The length of a text of at most max characters, in line.
static inline u32 rta_strnlen(const char *s, u32 max) {
    u32 n = 0;
    // The bound is tested before the character, so s[max] is not read.
    while (n < max && s[n])
        n++;
    return n;
}
// A word's zero bytes, each marked by its top bit and no other byte marked:
// no carry crosses a byte, where (w - 0x01010101) & ~w would also mark a
// 0x01 byte that a zero after it borrows from. Big-endian: the leading
// mark is the first zero byte.
static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
// The masks opaque, so that a word's marks are not tested as a compare of
// the inverted ones and made again for the place.
static inline u32 rta_opaque(u32 v) {
    asm("" : "+r"(v));
    return v;
}
static inline u32 rta_zero_bytes(u32 w) {
    const u32 low7 = rta_opaque(0x7f7f7f7fu), top = rta_opaque(0x80808080u);
    // Take 0x6c6f0000, "lo" and two zero bytes. The sum is 0xebee7f7f, so the first two bytes have
    // their top bit set and the inverse leaves 0x00008080. Bytes of 0x80 and above lose their top
    // bit before the sum and get it back from the or with w, so they are not marked either.
    return top & ~(((w & low7) + low7) | w);
}

// The length of a name held in a word-aligned 16-byte array, at most 15
// characters, a word at a time.
static inline u32 rta_name16_len(const char *s) {
    for (u32 i = 0; i < 4; i++) {
        u32 w;
        __builtin_memcpy(&w, s + 4 * i, 4);
        u32 t = rta_zero_bytes(w);
        if (t) {
            // The leading zeros of t are 8 times the place of the zero byte: 0x00008080 has 16 of
            // them, so the place is 2. In the first word that makes a name of 2 characters, in the
            // second one of 6.
            u32 n = 4 * i + ((u32)__builtin_clz(t) >> 3);
            return n < 15 ? n : 15;
        }
    }
    return 15;
}

// A name attribute from a word-aligned 16-byte array, written as its
// length is found (as rta_name16_len finds it): each word stored as it is
// read, the bytes after the terminator cleared in its word, and the header
// stored as one word. Written out word by word, each word's offset a
// constant. Returns the end of the attribute.
static inline u8 *rta_put_name16(u8 *p, int type, const char *s) {
    u32 *to = (u32 *)(p + NLA_HDRLEN);
    const u32 *from = (const u32 *)__builtin_assume_aligned(s, 4);
    u32 w, t, base;
    // A word without a zero byte is stored before the next is read, so when the terminator turns
    // up the words before it are already in the packet. base is the byte offset of the word that
    // holds it.
    if ((t = rta_zero_bytes(w = from[0]))) {
        base = 0;
    } else if (to[0] = w, (t = rta_zero_bytes(w = from[1]))) {
        base = 4;
    } else if (to[1] = w, (t = rta_zero_bytes(w = from[2]))) {
        base = 8;
    } else if (to[2] = w, (t = rta_zero_bytes(w = from[3]))) {
        base = 12;
    } else {
        // No terminator in the array: fifteen characters, as they stand.
        to[3] = w;
        *(u32 *)p = (u32)(NLA_HDRLEN + 16) << 16 | (u32)type;
        return p + NLA_ALIGN(NLA_HDRLEN + 16);
    }
    // The zero byte's top bit leads t: z is 8 times its place.
    u32 z = (u32)__builtin_clz(t);
    *(u32 *)((u8 *)to + base) = w & (0xffffffffu << (24 - z));
    // For "lo", z is 16 and the mask above is 0xffffff00, which keeps both letters and the
    // terminator. n is 0 + 2, the length in the header 4 + 2 + 1 = 7, and the attribute ends 8
    // bytes after p.
    u32 n = base + (z >> 3);
    *(u32 *)p = (NLA_HDRLEN + n + 1) << 16 | (u32)type;
    return p + NLA_ALIGN(NLA_HDRLEN + n + 1);
}

// A name attribute from a word-aligned 16-byte array zero-padded past its
// terminator: its four words copied whole, the bytes past the attribute
// landing where the one that follows goes (the caller's room check counts
// that one), and its length from the first word holding a zero byte.
// Returns the end of the attribute.
static __always_inline u8 *rta_put_padded16(u8 *p, int type, const char *s) {
    const u32 *from = (const u32 *)__builtin_assume_aligned(s, 4);
    // Sixteen bytes are written whatever the length. For "pfifo_fast" the attribute ends at byte
    // 16 but the copy at byte 20, so something else must be written after it in the same message.
    copy_words_multiple<4>(p + NLA_HDRLEN, from);
    u32 n = rta_name16_len(s);
    // 15 is also the answer for an array without a zero byte, so the last byte is made a
    // terminator in either case.
    if (unlikely(n == 15))
        p[NLA_HDRLEN + 15] = 0;
    *(u32 *)p = (NLA_HDRLEN + n + 1) << 16 | (u32)type;
    return p + NLA_ALIGN(NLA_HDRLEN + n + 1);
}

// The room of a string attribute of len characters and its terminator.
static inline u32 rta_str_space(u32 len) { return NLA_ALIGN(NLA_HDRLEN + len + 1); }

// The kind attribute from the registered words, terminator and padding in
// place (a kind of fewer characters than the words hold); its end.
static inline u8 *rta_put_kind_words(u8 *p, const link_kind_ops *ops) {
    u32 kind_len = ops->kind_len;
    nlattr *a = (nlattr *)p;
    a->nla_len = (u16)(NLA_HDRLEN + kind_len + 1);
    a->nla_type = IFLA_INFO_KIND;
    u32 *to = (u32 *)(a + 1);
    // The count is that of the words holding the name and its terminator: 1 for "tun", 2 for
    // "dummy", and 2 for "vlan" as well, whose terminator starts a second word.
    for (u32 i = 0; i < (kind_len + 4) / 4; i++)
        to[i] = ops->kind_words[i];
    return p + NLA_ALIGN(NLA_HDRLEN + kind_len + 1);
}

// Writes the kind's nest for devices whose prepared words were not used. The nest gets its length
// from nla_nest_end, after the hooks have appended their parts. On failure the packet is cut back
// to where the nest began, and the caller sees -EMSGSIZE whatever error the hook gave.
static int rtnl_link_fill_info(skbuff *skb, const net_device *dev) {
    const link_kind_ops *ops = dev->link_kind_ops;
    u32 kind_len = ops->kind_len ? ops->kind_len : rta_strnlen(ops->kind, RTNL_KIND_MAX);
    if (skb_tailroom(skb) < NLA_HDRLEN + rta_str_space(kind_len))
        return -EMSGSIZE;
    nlattr *linkinfo = (nlattr *)skb->tail;
    linkinfo->nla_type = IFLA_LINKINFO;
    u8 *p = (u8 *)(linkinfo + 1);
    if (ops->kind_len && ops->kind_len < sizeof(ops->kind_words)) {
        p = rta_put_kind_words(p, ops);
    } else {
        p = rta_put_bytes(p, IFLA_INFO_KIND, ops->kind, kind_len + 1);
    }
    // The header and name were written beyond the tail. They must be taken into the packet before
    // the hooks run, because those append at the tail.
    __skb_put(skb, (unsigned)(p - (u8 *)linkinfo));
    if (ops->fill_xstats) {
        int err = ops->fill_xstats(skb, dev);
        if (err < 0)
            goto err_cancel_link;
    }
    if (ops->fill_info) {
        nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
        if (!data)
            goto err_cancel_link;
        if (ops->fill_info(skb, dev) < 0) {
            nla_nest_cancel(skb, data);
            goto err_cancel_link;
        }
        nla_nest_end(skb, data);
    }
    nla_nest_end(skb, linkinfo);
    return 0;
err_cancel_link:
    nla_nest_cancel(skb, linkinfo);
    return -EMSGSIZE;
}

// The exact room of the attributes before the link kind's.
static __noinline u32 rtnl_link_room_exact(const net_device *dev, const char *qdisc_name,
                                           u32 alias_len, bool has_link, bool has_vf) {
    // Must agree with the attributes rtnl_fill_link_in_line writes; the 4 * 8 are queue length,
    // operational state, link mode and MTU. An attribute added there but not counted here could be
    // written past the packet's end. The sum of the most a device takes, made in that function,
    // needs the same change.
    return (u32)nlmsg_total_size(sizeof(ifinfomsg)) + rta_str_space(rta_name16_len(dev->name)) +
           4 * 8 + (has_link ? 8 : 0) + (dev->master_dev ? 8 : 0) +
           (qdisc_name ? rta_str_space(rta_name16_len(qdisc_name)) : 0) +
           (dev->ifalias ? rta_str_space(alias_len) : 0) +
           NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_ifmap)) +
           (dev->addr_len ? 2 * NLA_ALIGN(NLA_HDRLEN + dev->addr_len) : 0) +
           NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_stats)) + (has_vf ? 8 + NLA_HDRLEN : 0);
}

// The link message, in line in the get-link answer and the dump; with
// kind_words, as for the dump's many dummies, a link kind without hooks
// whose name is in words is written in line too; linear, for a packet just
// allocated, its room taken without the test for paged data.
template <bool kind_words = false, bool linear = false>
static __always_inline int rtnl_fill_link_in_line(skbuff *skb, net_device *dev, int type,
                                                  u32 portid, u32 seq, u32 change,
                                                  unsigned flags, const u32 *head = nullptr) {
    // The queueing discipline of the first transmit queue is reported for the whole device. A
    // device without queues, or without one attached, sends no such attribute.
    const char *qdisc_name = dev->tx_queues && dev->tx_queues[0].qdisc
                                 ? dev->tx_queues[0].qdisc->kind->kind_id
                                 : nullptr;
    // A device on top of another has that device's index in iflink, and IFLA_LINK is sent just in
    // that case.
    bool has_link = dev->ifindex != dev->iflink;
    // Loaded once: the stores into the packet below may alias anything.
    const netdev_operations *dev_ops = dev->dev_ops;
    bool has_vf = dev_ops && dev_ops->get_vf_config && dev->parent_dev.parent;
    static_assert(sizeof(dev->name) == 16 && offsetof(net_device, name) % 4 == 0 &&
                  sizeof(qdisc_kind_ops::kind_id) == 16 &&
                  offsetof(qdisc_kind_ops, kind_id) % 4 == 0 &&
                  offsetof(net_device, broadcast) % 4 == 0 && alignof(net_device) >= 4 &&
                  alignof(qdisc_kind_ops) >= 4);
    u32 alias_len = dev->ifalias ? rta_strnlen(dev->ifalias, IFALIASZ - 1) : 0;
    // Checked first against the most the attributes before the link kind's
    // but the alias take, so that their exact sum is made only near the
    // packet's end.
    const u32 most = (u32)nlmsg_total_size(sizeof(ifinfomsg)) + 2 * rta_str_space(15) + 6 * 8 +
                     NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_ifmap)) +
                     2 * NLA_ALIGN(NLA_HDRLEN + MAX_ADDR_LEN) +
                     NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_stats)) + 8 + NLA_HDRLEN;
    // A hookless kind's nest, registered whole, is written in line as six
    // words; their room counted in with the rest's.
    const link_kind_ops *kops = dev->link_kind_ops;
    // Nonzero only if the caller asked for the words and the kind was prepared at registration.
    // With 0, a device that has a kind goes through rtnl_link_fill_info at the end.
    u32 info_len = kind_words && kops ? kops->info_len : 0;
    const u32 info_words = 2 + sizeof(kops->kind_words) / 4;
    // The least any device's message takes.
    const u32 least = (u32)nlmsg_total_size(sizeof(ifinfomsg)) + rta_str_space(0) + 4 * 8 +
                      NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_ifmap)) +
                      NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_stats));
    // skb_tailroom gives 0 for a packet with paged data. A packet just allocated has none, so the
    // two pointers are enough.
    u32 room = linear ? (u32)(skb->end - skb->tail) : (u32)skb_tailroom(skb);
    // The kind's six words are counted for every device: one constant.
    if (unlikely(room < most + 4 * info_words + (dev->ifalias ? rta_str_space(alias_len) : 0) ||
                 dev->addr_len > MAX_ADDR_LEN)) {
        // Settles the usual case at the end of a full dump packet: when not even the smallest
        // message fits, no exact sum is made.
        if (room < least)
            return -EMSGSIZE;
        u32 exact = rtnl_link_room_exact(dev, qdisc_name, alias_len, has_link, has_vf);
        if (room < exact)
            return -EMSGSIZE;
        // The copy writes six words, 24 bytes, even for a nest of 16. If the excess does not fit,
        // the words are given up and rtnl_link_fill_info, which tests the room itself, writes the
        // nest.
        if (room < exact + 4 * info_words)
            info_len = 0;
    }
    // The message is written beyond the tail, which moves only once the attributes are in place.
    // The refusals above therefore leave the packet as it was.
    nlmsghdr *nlh = (nlmsghdr *)skb->tail;
    if (head) {
        // The header's type, flags, sequence and port made once by the
        // caller, as three words.
        copy_words_multiple<3>(&nlh->nlmsg_type, head);
    } else {
        nlh->nlmsg_type = (u16)type;
        nlh->nlmsg_flags = (u16)flags;
        nlh->nlmsg_seq = seq;
        nlh->nlmsg_pid = portid;
    }
    ifinfomsg *ifm = (ifinfomsg *)nlmsg_data(nlh);
    // Family and pad zero, then the type, in one word (big-endian).
    static_assert(offsetof(ifinfomsg, ifi_family) == 0 && offsetof(ifinfomsg, ifi_pad) == 1 &&
                  offsetof(ifinfomsg, ifi_type) == 2 && AF_UNSPEC == 0);
    *(u32 *)ifm = (u32)(u16)dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = netdev_flags_of(dev);
    ifm->ifi_change = change;

    u8 *p = (u8 *)(ifm + 1);
    static_assert(sizeof(dev->name) == 16 && sizeof(qdisc_kind_ops::kind_id) == 16);
    p = rta_put_name16(p, IFLA_IFNAME, dev->name);
    p = rta_put_u32(p, IFLA_TXQLEN, dev->tx_queue_len);
    // As in the sysfs file, a device that is not running is reported as down, whatever state is
    // stored.
    p = rta_put_u8(p, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : IF_OPER_DOWN);
    p = rta_put_u8(p, IFLA_LINKMODE, dev->link_mode);
    p = rta_put_u32(p, IFLA_MTU, dev->mtu);
    if (has_link)
        p = rta_put_u32(p, IFLA_LINK, (u32)dev->iflink);
    if (dev->master_dev)
        p = rta_put_u32(p, IFLA_MASTER, (u32)dev->master_dev->ifindex);
    if (qdisc_name)
        p = rta_put_padded16(p, IFLA_QDISC, qdisc_name);
    if (dev->ifalias)
        p = rta_put_bytes(p, IFLA_IFALIAS, dev->ifalias, alias_len + 1);
    {
        nlattr *a = (nlattr *)p;
        a->nla_len = NLA_HDRLEN + sizeof(rtnl_link_ifmap);
        a->nla_type = IFLA_MAP;
        rtnl_link_ifmap *map = (rtnl_link_ifmap *)(a + 1);
        map->mem_start = dev->shared_mem_start;
        map->mem_end = dev->shared_mem_end;
        map->base_addr = dev->io_base;
        map->irq = (u16)dev->irq_line;
        map->dma = dev->dma_channel;
        map->port = dev->port_type;
        *(u32 *)map->pad = 0;
        p += NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_ifmap));
    }
    if (dev->addr_len == ETH_ALEN) {
        // Ethernet's: both arrays hold MAX_ADDR_LEN bytes, the statistics
        // follow.
        static_assert(sizeof(dev->broadcast) >= 8 && MAX_ADDR_LEN >= 8);
        p = rta_put_words<2>(p, IFLA_ADDRESS, dev->hw_addr, ETH_ALEN);
        p = rta_put_words<2, true>(p, IFLA_BROADCAST, dev->broadcast, ETH_ALEN);
    } else if (dev->addr_len) {
        p = rta_put_bytes(p, IFLA_ADDRESS, dev->hw_addr, dev->addr_len);
        p = rta_put_bytes(p, IFLA_BROADCAST, dev->broadcast, dev->addr_len);
    }
    {
        nlattr *a = (nlattr *)p;
        a->nla_len = NLA_HDRLEN + sizeof(rtnl_link_stats);
        a->nla_type = IFLA_STATS;
        // A driver with get_stats supplies its own record. Otherwise the counters of the transmit
        // queues are first folded into dev->stats, so that the totals read below include them.
        const net_device_stats *b = &dev->stats;
        if (dev_ops && dev_ops->get_stats)
            b = dev_ops->get_stats(dev);
        else
            dev_txq_stats_fold_in_line(dev, &dev->stats);
        rtnl_link_stats *st = (rtnl_link_stats *)(a + 1);
        // These counters keep their low 32 bits only, so the values sent wrap: 5000000000 bytes go
        // out as 705032704.
        st->rx_packets = (u32)b->rx_packets;
        st->tx_packets = (u32)b->tx_packets;
        st->rx_bytes = (u32)b->rx_bytes;
        st->tx_bytes = (u32)b->tx_bytes;
        // The 19 32-bit counters follow in the same order.
        constexpr size_t n32 = sizeof(rtnl_link_stats) - offsetof(rtnl_link_stats, rx_errors);
        // The copies below treat the counters of both records as one run of words. A field added,
        // widened or removed in one of them stops the build here.
        static_assert(n32 == 19 * sizeof(u32) &&
                      offsetof(net_device_stats, tx_compressed) + sizeof(u32) -
                              offsetof(net_device_stats, rx_errors) == n32);
        static_assert(n32 == (10 + 9) * sizeof(u32));
        copy_words_multiple<10>(&st->rx_errors, &b->rx_errors);
        copy_words_multiple<9>(&st->rx_errors + 10, &b->rx_errors + 10);
        p += NLA_ALIGN(NLA_HDRLEN + sizeof(rtnl_link_stats));
    }
    if (has_vf) {
        p = rta_put_u32(p, IFLA_NUM_VF, 0);
        nlattr *vfinfo = (nlattr *)p;
        vfinfo->nla_len = NLA_HDRLEN;
        vfinfo->nla_type = IFLA_VFINFO_LIST;
        p += NLA_HDRLEN;
    }
    if (info_len) {
        copy_words_multiple<info_words>(p, kops->info_head);
        // Advances by the real length of the nest and not by the words copied: for "dummy" by 16,
        // so the last 8 bytes lie outside the message.
        p += info_len;
    }
    u32 len = (u32)(p - (u8 *)nlh);
    if (likely(!kops || info_len)) {
        // The message ends here: its length is known.
        nlh->nlmsg_len = len;
        u32 skb_len = skb->len + len;
        skb->tail = p;
        skb->len = skb_len;
        return (int)skb_len;
    }
    // rtnl_link_fill_info appends at the tail, so what has been written is taken in first. If it
    // fails, nlmsg_cancel removes the whole message, and the packet holds just the complete
    // messages before it.
    __skb_put(skb, len);
    if (rtnl_link_fill_info(skb, dev) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

extern "C" int rtnl_fill_link(skbuff *skb, net_device *dev, int type, u32 portid, u32 seq,
                              u32 change, unsigned flags) {
    return rtnl_fill_link_in_line<true>(skb, dev, type, portid, seq, change, flags);
}
EXPORT_KSYM(rtnl_fill_link);

// A step goes on from the device the step before stopped at (args[2])
// while the namespace's list has not changed since (args[3] its sequence),
// else from the count of devices given (args[1]).
extern "C" int rtnl_dump_links(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    long idx = cb->args[1];
    u32 portid = NETLINK_CB(cb->skb)->portid, seq = cb->nlh->nlmsg_seq;
    list_head *pos = (list_head *)cb->args[2];
    // The saved position points into the device list and may be followed only while dev_list_seq
    // is unchanged, as its device could have been freed since. After a change the walk starts over
    // and skips as many devices as were sent: with args[1] at 30 it goes on with the 31st of the
    // list as it now stands.
    if (!pos || (u32)cb->args[3] != net->dev_list_seq)
        for (pos = net->dev_list.next; pos != &net->dev_list && idx > 0; pos = pos->next)
            idx--;
    idx = cb->args[1];
    static_assert(offsetof(nlmsghdr, nlmsg_type) == 4 && offsetof(nlmsghdr, nlmsg_flags) == 6 &&
                  offsetof(nlmsghdr, nlmsg_seq) == 8 && offsetof(nlmsghdr, nlmsg_pid) == 12);
    // The type is in the upper half of the first word and the flags in the lower, matching the
    // offsets asserted above. The three words are the same for each device of this step.
    const u32 head[3] = { (u32)RTM_NEWLINK << 16 | NLM_F_MULTI, seq, portid };
    for (; pos != &net->dev_list; pos = pos->next) {
        net_device *dev = list_entry(pos, net_device, dev_list_link);
        // On failure pos stays at the device that did not fit and idx does not count it, so the
        // next step begins with it.
        if (rtnl_fill_link_in_line<true, true>(skb, dev, RTM_NEWLINK, portid, seq, 0, NLM_F_MULTI,
                                               head) <= 0)
            break;
        idx++;
    }
    cb->args[1] = idx;
    cb->args[2] = (long)pos;
    cb->args[3] = (long)net->dev_list_seq;
    return (int)skb->len;
}

extern "C" void rtnl_announce_link(int type, net_device *dev, unsigned change) {
    net_namespace *net = dev_net(dev);
    if (!rtnl_sk_if_started(net))
        return;
    // Holds for a failed allocation; once there is a packet, the result of the fill replaces it.
    // Either error is passed on to the group's listeners.
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(rtnl_link_msg_size(dev), GFP_KERNEL);
    if (skb) {
        err = rtnl_fill_link(skb, dev, type, 0, 0, change, 0);
        if (err >= 0) {
            // The send takes over the packet, so the freeing below is only for one that could not
            // be filled.
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
            return;
        }
        // The size above is the largest message a device makes.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}
EXPORT_KSYM(rtnl_announce_link);

// Up is reached only from dormant or unknown, and only if the device is not held dormant; dormant
// only from up or unknown. Other requests, such as up for a device marked down, change nothing and
// announce nothing.
extern "C" void rtnl_operstate_transition(net_device *dev, u8 transition) {
    u8 operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_DORMANT:
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        {
            // The lock covers just the store. netdev_state_change comes after it, since telling
            // others about the change may sleep or take the same lock for reading.
            irq_write_guard g(&dev_base_lock);
            dev->operstate = operstate;
        }
        netdev_state_change(dev);
    }
}
EXPORT_KSYM(rtnl_operstate_transition);

// The device a link request names, by index above 0, else by name; the
// attributes parsed into tb. None with *err set when there is none.
static net_device *rtnl_link_request_dev(skbuff *skb, nlmsghdr *nlh, nlattr *tb[], char *ifname,
                                         int *err) {
    *err = rtnl_nlmsg_parse(nlh, tb);
    if (*err < 0)
        return nullptr;
    const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
    net_namespace *net = sock_net(skb->owner_sock);
    // Without the attribute the name is made empty and not left undefined, because the callers'
    // later steps test its first character.
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else
        ifname[0] = '\0';
    net_device *dev;
    // The index takes precedence. A name given along with it does not select the device but is the
    // new name for a rename.
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (ifname[0])
        dev = __dev_get_by_name(net, ifname);
    else {
        *err = -EINVAL;
        return nullptr;
    }
    if (!dev)
        *err = -ENODEV;
    return dev;
}

// Later copies take addr_len bytes from the attribute, so a shorter one would be read past its
// end. A longer one is accepted here.
static int rtnl_link_addr_lens(const net_device *dev, nlattr *tb[]) {
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
        return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
        return -EINVAL;
    return 0;
}

// Called with the mutex held, which keeps the device registered between lookup and answer; no
// reference is taken on it.
extern "C" int rtnl_link_query(skbuff *skb, nlmsghdr *nlh, void *arg) {
    int err;
    net_device *dev;
    if (nlh->nlmsg_len == (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
        // No attributes: nothing to parse, the device is named by index.
        int index = ((const ifinfomsg *)nlmsg_data(nlh))->ifi_index;
        if (index <= 0)
            return -EINVAL;
        dev = __dev_get_by_index(sock_net(skb->owner_sock), index);
        if (!dev)
            return -ENODEV;
    } else {
        nlattr *tb[IFLA_MAX + 1];
        char ifname[IFNAMSIZ];
        dev = rtnl_link_request_dev(skb, nlh, tb, ifname, &err);
        if (!dev)
            return err;
    }
    skbuff *nskb = __nlmsg_new(rtnl_link_msg_size(dev), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_link_in_line<false, true>(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb)->portid, nlh->nlmsg_seq,
                                 0, 0);
    if (err < 0) {
        // The packet was sized by rtnl_link_msg_size, so running out of room means that the size
        // and the writer disagree.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    // The request is charged to its namespace's routing socket, which answers.
    err = netlink_unicast_in_line(skb->owner_sock, nskb, NETLINK_CB(skb)->portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}

extern "C" int rtnl_link_remove(skbuff *skb, nlmsghdr *nlh, void *arg) {
    nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err;
    net_device *dev = rtnl_link_request_dev(skb, nlh, tb, ifname, &err);
    if (!dev)
        return err;
    const link_kind_ops *ops = dev->link_kind_ops;
    if (!ops)
        return -EOPNOTSUPP;
    // A device without a kind was not made by a link request and is refused above. The null list
    // asks for removal at once; what is left of it is finished when rtnl_unlock releases the
    // mutex.
    ops->dellink(dev, nullptr);
    return 0;
}

// The first live namespace with the VRF id, with a reference.
static net_namespace *rtnl_net_of_vrfid(u32 vrfid) {
    net_namespace *net;
    // maybe_get_net fails for a namespace whose count has reached zero, so one being torn down is
    // passed over. The caller gives the reference back with netns_put.
    for_each_net(net)
        if (net->vrfid == vrfid && maybe_get_net(net))
            return net;
    return nullptr;
}

// Each attribute is checked for its size and handed to the driver as it is reached, so those
// before a failing one stay applied. An unknown type gives -EINVAL, a missing driver hook
// -EOPNOTSUPP.
static int rtnl_set_vf_attrs(net_device *dev, nlattr *vf) {
    const netdev_operations *ops = dev->dev_ops;
    nlattr *attr;
    int rem;
    nla_for_each_attr(attr, (nlattr *)nla_data(vf), nla_len(vf), rem) {
        int err = -EINVAL;
        switch (nla_type(attr)) {
        case IFLA_VF_MAC:
            if (nla_len(attr) < (int)sizeof(ifla_vf_mac))
                return -EINVAL;
            err = -EOPNOTSUPP;
            if (ops->set_vf_mac) {
                ifla_vf_mac *ivm = (ifla_vf_mac *)nla_data(attr);
                err = ops->set_vf_mac(dev, (int)ivm->vf, ivm->mac);
            }
            break;
        case IFLA_VF_VLAN:
            if (nla_len(attr) < (int)sizeof(ifla_vf_vlan))
                return -EINVAL;
            err = -EOPNOTSUPP;
            if (ops->set_vf_vlan) {
                ifla_vf_vlan *ivv = (ifla_vf_vlan *)nla_data(attr);
                err = ops->set_vf_vlan(dev, (int)ivv->vf, (u16)ivv->vlan, (u8)ivv->qos);
            }
            break;
        case IFLA_VF_TX_RATE:
            if (nla_len(attr) < (int)sizeof(ifla_vf_tx_rate))
                return -EINVAL;
            err = -EOPNOTSUPP;
            if (ops->set_vf_tx_rate) {
                ifla_vf_tx_rate *ivt = (ifla_vf_tx_rate *)nla_data(attr);
                err = ops->set_vf_tx_rate(dev, (int)ivt->vf, (int)ivt->rate);
            }
            break;
        }
        if (err)
            return err;
    }
    // Four or more bytes left over mean that the walk stopped at an attribute with a bad length;
    // fewer cannot hold a header and are ignored.
    return rem >= NLA_HDRLEN ? -EINVAL : 0;
}

// A change the driver must make: its operation there and the device present.
static int link_op_ready(net_device *dev, bool has_op) {
    if (!has_op)
        return -EOPNOTSUPP;
    return netif_device_present(dev) ? 0 : -ENODEV;
}

// Works through the attributes in a fixed order and stops at the first failure; steps already made
// are not undone. modified comes in as 1 if the caller has changed the kind's data already, and
// its one use is to decide on the warning at the end.
static int rtnl_apply_link_changes(net_device *dev, ifinfomsg *ifm, nlattr *tb[], char *ifname,
                                   int modified) {
    const netdev_operations *ops = dev->dev_ops;
    bool send_addr_notify = false;
    int err = 0;

    // The move comes first, so that the later steps, a rename among them, act on the device in its
    // new namespace. The reference from the lookup is dropped whether or not the move succeeded.
    if (tb[IFLA_NET_NS_PID] && !tb[IFLA_UNCHECKED]) {
        net_namespace *net = get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
        if (IS_ERR(net)) {
            err = (int)PTR_ERR(net);
            goto errout;
        }
        err = dev_change_net_namespace(dev, net, ifname[0] ? ifname : nullptr);
        netns_put(net);
        if (err)
            goto errout;
        modified = 1;
    }
    if (tb[IFLA_VRF]) {
        net_namespace *net = rtnl_net_of_vrfid(nla_get_u32(tb[IFLA_VRF]));
        if (net) {
            // Compared before the move, since afterwards dev_net gives the new namespace. A device
            // that is already there does not count as modified.
            bool moves = !net_eq(net, dev_net(dev));
            err = dev_move_to_net(dev, net);
            netns_put(net);
            if (err)
                goto errout;
            if (moves)
                modified = 1;
        }
    }
    if (tb[IFLA_MAP]) {
        err = link_op_ready(dev, ops && ops->set_config);
        if (err)
            goto errout;
        const rtnl_link_ifmap *m = (const rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
        dev_io_map map = {};
        map.mem_start = (u32)m->mem_start;
        map.mem_end = (u32)m->mem_end;
        map.base_addr = (u16)m->base_addr;
        map.irq = (u8)m->irq;
        map.dma = m->dma;
        map.port = m->port;
        err = ops->set_config(dev, &map);
        if (err < 0)
            goto errout;
        modified = 1;
    }
    if (tb[IFLA_ADDRESS]) {
        err = link_op_ready(dev, ops && ops->set_mac_address);
        if (err)
            goto errout;
        // A sockaddr holds 14 address bytes. An address of 6 needs 8 bytes and gets the full 16;
        // one of 20 needs 22, and the buffer is made that long.
        size_t len = sizeof(u16) + dev->addr_len;
        sockaddr *sa = (sockaddr *)kmalloc(len < sizeof(sockaddr) ? sizeof(sockaddr) : len,
                                           GFP_KERNEL);
        if (!sa) {
            err = -ENOMEM;
            goto errout;
        }
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, sa);
        kfree(sa);
        if (err)
            goto errout;
        send_addr_notify = true;
        modified = 1;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
        if (err < 0)
            goto errout;
        modified = 1;
    }
    // A name with an index renames; without one it only found the device.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = netdev_rename(dev, ifname);
        if (err < 0)
            goto errout;
        modified = 1;
    }
    if (tb[IFLA_IFALIAS]) {
        // The text in the attribute need not end in a terminator, so the search for one is bounded
        // by the attribute's length.
        err = netdev_set_ifalias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]),
                                 strnlen((const char *)nla_data(tb[IFLA_IFALIAS]),
                                         (size_t)nla_len(tb[IFLA_IFALIAS])));
        if (err < 0)
            goto errout;
        modified = 1;
    }
    if (tb[IFLA_BROADCAST]) {
        // Written straight into the device, with no driver call that could refuse it. The length
        // was checked by rtnl_link_addr_lens.
        nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
        send_addr_notify = true;
    }
    if (ifm->ifi_flags || ifm->ifi_change) {
        unsigned flags = ifm->ifi_flags;
        // ifi_change selects the bits to take over: with flags 0x1, change 0x1 and the device at
        // 0x1002 the result is 0x1003. With a change of 0, the flags given replace the whole word.
        if (ifm->ifi_change)
            flags = (flags & ifm->ifi_change) | (dev->flags & ~ifm->ifi_change);
        err = dev_change_flags(dev, flags);
        if (err < 0)
            goto errout;
    }
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        rtnl_operstate_transition(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        // Keeps the write apart from readers that hold dev_base_lock, such as the sysfs file for
        // the link mode.
        irq_write_guard g(&dev_base_lock);
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    }
    if (tb[IFLA_VFINFO_LIST]) {
        nlattr *attr;
        int rem;
        nla_for_each_attr(attr, (nlattr *)nla_data(tb[IFLA_VFINFO_LIST]),
                          nla_len(tb[IFLA_VFINFO_LIST]), rem) {
            // The first entry of another type ends the walk without an error.
            if (nla_type(attr) != IFLA_VF_INFO)
                break;
            err = rtnl_set_vf_attrs(dev, attr);
            if (err < 0)
                goto errout;
            modified = 1;
        }
    }
    err = 0;

errout:
    if (err < 0 && modified && net_ratelimit())
        printk(KERN_WARNING "A link change request failed with some changes comitted already. "
                            "Interface %s may have been left with an inconsistent configuration, "
                            "please check.\n",
               dev->name);
    // Reached on failure as well: the address may have been changed before a later step failed,
    // and the listeners must hear of it.
    if (send_addr_notify)
        netdev_notify(NETDEV_CHANGEADDR, dev);
    return err;
}

extern "C" int rtnl_link_modify(skbuff *skb, nlmsghdr *nlh, void *arg) {
    nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err;
    net_device *dev = rtnl_link_request_dev(skb, nlh, tb, ifname, &err);
    if (!dev)
        return err;
    err = rtnl_link_addr_lens(dev, tb);
    if (err)
        return err;
    return rtnl_apply_link_changes(dev, (ifinfomsg *)nlmsg_data(nlh), tb, ifname, 0);
}

// Either way the result carries a reference, or is an error pointer, so the caller can drop it
// without knowing which namespace it got.
extern "C" net_namespace *rtnl_link_get_net(net_namespace *src_net, nlattr *tb[]) {
    // A request carrying the unchecked attribute stays in its own namespace.
    if (tb[IFLA_NET_NS_PID] && !tb[IFLA_UNCHECKED])
        return get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
    return get_net(src_net);
}
EXPORT_KSYM(rtnl_link_get_net);

// Makes a device but does not register it; that, or freeing it, is left to the caller. src_net is
// where the request came from, net where the device will live. The addresses are copied at the
// attributes' own length, so tb must come from a parse that limits it, as ifla_policy does.
extern "C" net_device *rtnl_create_link(net_namespace *src_net, net_namespace *net,
                                        const char *ifname, const link_kind_ops *ops,
                                        nlattr *tb[]) {
    unsigned queues = 1, real_queues = 1;
    int err;
    if (ops->get_tx_queues) {
        err = ops->get_tx_queues(src_net, tb, &queues, &real_queues);
        if (err)
            return (net_device *)ERR_PTR(err);
    }
    net_device *dev = alloc_netdev_mq((int)ops->priv_size, ifname, ops->setup, queues);
    if (!dev)
        return (net_device *)ERR_PTR(-ENOMEM);
    // Set before a name is chosen, because dev_alloc_name looks for a free number among the names
    // of the device's own namespace: dummy%d becomes dummy0, or dummy1 if that is taken.
    dev->owner_net = net;
    dev->link_kind_ops = ops;
    dev->tx_queue_active = real_queues;
    if (strchr(dev->name, '%')) {
        err = dev_alloc_name(dev, dev->name);
        if (err < 0) {
            free_netdev(dev);
            return (net_device *)ERR_PTR(err);
        }
    }
    if (tb[IFLA_MTU])
        dev->mtu = nla_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_ADDRESS])
        memcpy(dev->hw_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        rtnl_operstate_transition(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    return dev;
}
EXPORT_KSYM(rtnl_create_link);

extern "C" int rtnl_link_add(skbuff *skb, nlmsghdr *nlh, void *arg) {
    net_namespace *net = sock_net(skb->owner_sock);
    // Two rounds at most. The second follows a module load, during which the mutex was free and
    // devices could come and go, so message and device are looked at afresh.
    for (bool retried = false;; retried = true) {
        nlattr *tb[IFLA_MAX + 1];
        int err = rtnl_nlmsg_parse(nlh, tb);
        if (err < 0)
            return err;
        ifinfomsg *ifm = (ifinfomsg *)nlmsg_data(nlh);
        char ifname[IFNAMSIZ];
        if (tb[IFLA_IFNAME])
            nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
        else
            ifname[0] = '\0';
        net_device *dev = nullptr;
        if (ifm->ifi_index > 0)
            dev = __dev_get_by_index(net, ifm->ifi_index);
        else if (ifname[0])
            dev = __dev_get_by_name(net, ifname);
        if (dev) {
            err = rtnl_link_addr_lens(dev, tb);
            if (err)
                return err;
        }

        nlattr *linkinfo[IFLA_INFO_XSTATS + 1] = {};
        char kind[MODULE_NAME_LEN];
        if (tb[IFLA_LINKINFO]) {
            err = nla_parse(linkinfo, IFLA_INFO_XSTATS, (nlattr *)nla_data(tb[IFLA_LINKINFO]),
                            nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
            if (err < 0)
                return err;
        }
        const link_kind_ops *ops = nullptr;
        if (linkinfo[IFLA_INFO_KIND]) {
            nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
            ops = rtnl_link_kind_find(kind);
        } else {
            kind[0] = '\0';
        }

        nlattr *attr[RTNL_MAX_KIND_DATA + 1];
        // Stays null when the kind takes no attributes or the request brought none, so the kind's
        // validate, changelink and newlink must be ready for that.
        nlattr **data = nullptr;
        if (ops) {
            if (ops->maxtype > RTNL_MAX_KIND_DATA)
                return -EINVAL;
            if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
                err = nla_parse(attr, ops->maxtype, (nlattr *)nla_data(linkinfo[IFLA_INFO_DATA]),
                                nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
                if (err < 0)
                    return err;
                data = attr;
            }
            if (ops->validate) {
                err = ops->validate(tb, data);
                if (err < 0)
                    return err;
            }
        }

        if (dev) {
            int modified = 0;
            if (nlh->nlmsg_flags & NLM_F_EXCL)
                return -EEXIST;
            if (nlh->nlmsg_flags & NLM_F_REPLACE)
                return -EOPNOTSUPP;
            // Data fits only a device of the same kind, so ops must be known, be the device's own,
            // and offer changelink. This comes before the general changes, so a refusal here
            // leaves the device as it was.
            if (linkinfo[IFLA_INFO_DATA]) {
                if (!ops || ops != dev->link_kind_ops || !ops->changelink)
                    return -EOPNOTSUPP;
                err = ops->changelink(dev, tb, data);
                if (err < 0)
                    return err;
                modified = 1;
            }
            return rtnl_apply_link_changes(dev, ifm, tb, ifname, modified);
        }

        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENODEV;
        if (ifm->ifi_index || ifm->ifi_flags || ifm->ifi_change)
            return -EOPNOTSUPP;
        if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
            return -EOPNOTSUPP;
        if (!ops) {
            if (kind[0] && !retried) {
                // A kind's module registers itself with rtnl_link_register, which takes the mutex;
                // loading it with the mutex held would deadlock.
                rtnl_mutex_release();
                request_module("rtnl-link-%s", kind);
                rtnl_lock();
                if (rtnl_link_kind_find(kind))
                    continue;
            }
            return -EOPNOTSUPP;
        }
        // The doubled percent sign leaves a %d in the name: kind "dummy" gives dummy%d, and
        // rtnl_create_link puts in the number.
        if (!ifname[0])
            snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);

        net_namespace *dest_net = rtnl_link_get_net(net, tb);
        if (IS_ERR(dest_net))
            return (int)PTR_ERR(dest_net);
        dev = rtnl_create_link(net, dest_net, ifname, ops, tb);
        if (IS_ERR(dev)) {
            err = (int)PTR_ERR(dev);
        } else {
            // A kind with newlink registers the device in that hook; for the others plain
            // registration is enough. If either fails, the device is still owned here and is
            // freed.
            err = ops->newlink ? ops->newlink(net, dev, tb, data) : register_netdevice(dev);
            if (err < 0)
                free_netdev(dev);
        }
        netns_put(dest_net);
        return err;
    }
}

// Dumps of every family.

extern "C" int rtnl_dump_every_family(skbuff *skb, netlink_dump_state *cb) {
    // family holds where the step before stopped. A first step begins at 1, because entry 0,
    // AF_UNSPEC, is this very function for addresses and routes and would call itself.
    int s_idx = cb->family;
    if (s_idx == 0)
        s_idx = 1;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int idx;
    for (idx = 1; idx < NPROTO; idx++) {
        if (idx < s_idx || idx == AF_PACKET)
            continue;
        rtnl_handler_entry *tab = rtnl_handler_table[idx];
        if (!tab || !tab[type].dumpit)
            continue;
        // args is the private state of one family's dumpit. The family being resumed keeps its
        // own; one that begins in this step must find zeros and not its predecessor's position.
        if (idx > s_idx)
            memset(cb->args, 0, sizeof(cb->args));
        // Nonzero means that the family has written something and may have more, so the step ends
        // and family remembers it. Once the loop runs out, idx is NPROTO, and the next step finds
        // nothing to do.
        if (tab[type].dumpit(skb, cb))
            break;
    }
    cb->family = idx;
    return (int)skb->len;
}

// Request intake.

static __always_inline int rtnl_dispatch_msg(skbuff *skb, nlmsghdr *nlh) {
    net_namespace *net = sock_net(skb->owner_sock);
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // Nothing past the header: no family to dispatch on.
    if (nlh->nlmsg_len <= (u32)NLMSG_HDRLEN)
        return 0;
    // Each rtnetlink message has its family in the first byte after the header, whichever
    // structure follows, so it can be read before the type is looked at.
    int family = ((u8 *)nlmsg_data(nlh))[0];
    if (family >= NPROTO)
        return -EAFNOSUPPORT;
    // RTM_GETADDR is 22, so type is 6 here: row 1 of the tables and kind 2, a get. Gets are open
    // to anyone; new, delete and set need CAP_NET_ADMIN in the sender's capabilities.
    int sz_idx = type >> 2, kind = type & 3;
    if (kind != 2 && !cap_raised(NETLINK_CB(skb)->eff_cap, CAP_NET_ADMIN))
        return -EPERM;

    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
        if (!dumpit)
            return -EOPNOTSUPP;
        // The socket was created with rtnl_mutex as its dump lock, so netlink takes the mutex
        // itself while it runs dumpit. It is let go for that time and taken again, since
        // rtnl_input expects to hold it afterwards.
        rtnl_mutex_release();
        int err = netlink_dump_start(rtnl_sk(net), skb, nlh, dumpit, nullptr);
        rtnl_lock();
        return err;
    }

    if (u32 used = rtnl_attr_slots_used) {
        // used & (used - 1) removes the lowest set bit: a mask of 0x5 clears slots 0 and 2 and
        // touches no other. A pointer left behind would lead into the packet of an earlier
        // request.
        for (; used; used &= used - 1)
            rtnl_attr_slots[__builtin_ctz(used)] = nullptr;
        rtnl_attr_slots_used = 0;
    }
    u32 min_len = rtm_min[sz_idx];
    if (nlh->nlmsg_len < min_len)
        return -EINVAL;
    if (min_len && nlh->nlmsg_len > min_len) {
        // The attributes begin at the fixed part's length rounded up to 4. A message that ends
        // inside that padding, 18 bytes with a min_len of 17, gives -2, and the loop does not
        // start.
        int attrlen = (int)(nlh->nlmsg_len - NLMSG_ALIGN(min_len));
        nlattr *attr = (nlattr *)((u8 *)nlh + NLMSG_ALIGN(min_len));
        // Every attribute must hold its header and fit: a zero length
        // would never advance.
        while (attrlen >= NLA_HDRLEN) {
            if (attr->nla_len < NLA_HDRLEN || attr->nla_len > attrlen)
                return -EINVAL;
            unsigned flavor = attr->nla_type;
            if (flavor) {
                if (flavor > rta_max[sz_idx])
                    return -EINVAL;
                // A type given twice keeps its last attribute. The mask is updated along with the
                // slot, so even a request refused halfway through is cleaned up by the next one.
                rtnl_attr_slots[flavor - 1] = attr;
                rtnl_attr_slots_used |= 1u << (flavor - 1);
            }
            attr = nla_next(attr, &attrlen);
        }
    }
    rtnl_doit_func doit = rtnl_get_doit(family, type);
    if (!doit)
        return -EOPNOTSUPP;
    // The handlers get the filled slots as arg. The link handlers here do not use them and parse
    // the message again with their own policy.
    return doit(skb, nlh, rtnl_attr_slots);
}

// A request mostly holds one message: its step in line, the walk over any
// more out of line.
static void rtnl_input(skbuff *skb) {
    // Held across the whole packet, so that its messages are handled without another request in
    // between, except where a dump or a module load steps out. Devices they unregister are
    // finished by the rtnl_unlock below.
    rtnl_lock();
    if (netlink_rcv_skb_step(skb, rtnl_dispatch_msg) && skb->len >= (unsigned)NLMSG_HDRLEN)
        netlink_rcv_skb(skb, rtnl_dispatch_msg);
    rtnl_unlock();
}

static int rtnl_netdev_event(notifier_entry *self, unsigned long event, void *ptr) {
    net_device *dev = (net_device *)ptr;
    switch (event) {
    case NETDEV_UP:
    case NETDEV_DOWN:
        // The last argument tells listeners which flags the event concerns: up and running here,
        // the whole word when a device goes away, and none in the default case.
        rtnl_announce_link(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
        break;
    case NETDEV_UNREGISTER:
        rtnl_announce_link(RTM_DELLINK, dev, ~0u);
        break;
    case NETDEV_CHANGE:
    // These events send no message from here; an event not listed at all falls to the default and
    // does.
    case NETDEV_REGISTER:
    case NETDEV_GOING_DOWN:
    case NETDEV_POST_INIT:
    case NETDEV_UNREGISTER_BATCH:
        break;
    default:
        rtnl_announce_link(RTM_NEWLINK, dev, 0);
        break;
    }
    return NOTIFY_DONE;
}

static notifier_entry rtnl_dev_notifier = { .notifier_call = rtnl_netdev_event };

int rtnl_net_id;

static int rtnl_net_init(net_namespace *net) {
    // Passing rtnl_mutex makes it the lock of the socket's dumps, so a dumpit function can walk
    // the device list under the same protection as a doit handler.
    sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, RTNLGRP_MAX, rtnl_input, &rtnl_mutex,
                                     nullptr);
    if (!sk)
        return -ENOMEM;
    return net_assign_generic(net, rtnl_net_id, sk);
}

// The namespace's devices are gone by now: their exit runs first.
static void rtnl_net_exit(net_namespace *net) { netlink_kernel_release(rtnl_sk(net)); }

// With .id set, the core stores the slot number in rtnl_net_id before it calls init, which needs
// it to file the socket.
static pernet_ops rtnl_net_ops = {
    .init = rtnl_net_init,
    .exit = rtnl_net_exit,
    .id = &rtnl_net_id,
};

extern "C" void rtnl_subsystem_init(void) {
    int n = 0;
    for (int i = 0; i < RTM_NR_FAMILIES; i++)
        if (rta_max[i] > n)
            n = rta_max[i];
    // A bit of the used mask per slot.
    BUG_ON(n > 32);
    // Allocated before the sockets exist, because the first request that carries attributes
    // already writes to the slots.
    rtnl_attr_slots = (nlattr **)kzalloc((size_t)n * sizeof(nlattr *), GFP_KERNEL);
    if (!rtnl_attr_slots)
        panic("rtnetlink_init: cannot allocate rta_buf\n");
    rtnl_attr_slot_count = n;
    if (register_pernet_subsys(&rtnl_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    // Lets unprivileged sockets join the groups and receive announcements; changing something
    // still needs the capability that the dispatch tests.
    netlink_set_nonroot(NETLINK_ROUTE, NL_NONROOT_RECV);
    register_netdevice_notifier(&rtnl_dev_notifier);
    rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_link_query, rtnl_dump_links);
    rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_link_modify, nullptr);
    rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_link_add, nullptr);
    rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_link_remove, nullptr);
    // Addresses and routes belong to the protocol families, so the generic entry merely collects
    // their dumps. It also answers for a family that has no dump function of its own.
    rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_every_family);
    rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_every_family);
}
