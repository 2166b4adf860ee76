// The SA requests of the IPsec configuration protocol: add and update,
// delete, get and dump, SPI allocation, expiry from user space, flush,
// the asynchronous-event requests and the SA-database figures.
#include "xfrm_internal.h"
#include "xfrm_user_internal.h"
#include <net/sock.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// The selector keeps family 0 (any inner family).
#define XFRM_STATE_AF_UNSPEC 0x20

// Asynchronous-event flags.
enum : u32 {
    // Makes xfrm_user_ae_build add the replay threshold.
    XFRM_AE_RTHR = 1,
    // Makes it add the timer threshold, in tenths of a second.
    XFRM_AE_ETHR = 8,
    // Put in the event after an update by xfrm_user_ae_new. It shares no bit with the two above
    // (64 & 1 and 64 & 8 are 0), so that event carries no thresholds.
    XFRM_AE_CU = 64,
};

static net_namespace *xfrm_user_net(const skbuff *skb) { return sock_net(skb->owner_sock); }

// The meaning of data depends on the request: 0 for an add, update or delete, the protocol for a
// flush, XFRM_AE_CU for an asynchronous-event update.
static xfrm_km_event xfrm_user_event(const skbuff *skb, const nlmsghdr *nlh, u32 data) {
    return {.data = data, .seq = nlh->nlmsg_seq, .pid = nlh->nlmsg_pid, .event = nlh->nlmsg_type,
            .net = xfrm_user_net(skb)};
}

// The payload an algorithm record needs for its key, counted wide enough
// that no key length wraps it.
static u64 xfrm_user_alg_need(u64 head, u32 key_bits) { return head + ((u64)key_bits + 7) / 8; }

static int xfrm_user_alg_check(nlattr **attrs, int type) {
    nlattr *a = attrs[type];
    if (!a)
        return 0;
    xfrm_wire_alg *alg = (xfrm_wire_alg *)nla_data(a);
    // The wide sum matters for a key length of 0xffffffff: it needs 536870912 key bytes, whereas
    // in 32 bits adding 7 would wrap to 6 and give a need of 0, which a bare header would meet.
    if ((u64)nla_len(a) < xfrm_user_alg_need(sizeof(xfrm_wire_alg), alg->alg_key_len))
        return -EINVAL;
    // Ends the name inside the request's buffer, so that the later lookup by name cannot run past
    // the field.
    alg->alg_name[63] = 0;
    return 0;
}

// Unlike xfrm_user_alg_check it takes the attribute itself and does not accept null; the caller
// tests for that first.
static int xfrm_user_aead_check(nlattr *a) {
    xfrm_wire_aead_alg *alg = (xfrm_wire_aead_alg *)nla_data(a);
    if ((u64)nla_len(a) < xfrm_user_alg_need(sizeof(xfrm_wire_aead_alg), alg->alg_key_len))
        return -EINVAL;
    alg->alg_name[63] = 0;
    return 0;
}

// Has to run before xfrm_user_sa_construct: the attach helpers there trust the key lengths and
// name endings settled here, and do not check again.
static int xfrm_user_sa_verify(const xfrm_wire_sa *p, nlattr **attrs) {
    if (p->family != 2 && p->family != 10)
        return -EINVAL;
    nlattr *auth = attrs[XFRMA_ALG_AUTH], *crypt = attrs[XFRMA_ALG_CRYPT], *comp = attrs[XFRMA_ALG_COMP];
    nlattr *aead = attrs[XFRMA_ALG_AEAD];
    switch (p->id.proto) {
    case IPPROTO_AH:
        // AH needs an authentication algorithm and takes no other kind.
        if (!auth || aead || crypt || comp)
            return -EINVAL;
        break;
    case IPPROTO_ESP:
        if (comp)
            return -EINVAL;
        // ESP takes separate authentication and encryption records, of which one may be missing,
        // or else one combined record. The combined record's length is checked right here; the
        // other protocols refuse it, so no unchecked one is accepted.
        if (auth || crypt) {
            if (aead)
                return -EINVAL;
        } else if (!aead || xfrm_user_aead_check(aead)) {
            return -EINVAL;
        }
        break;
    case IPPROTO_COMP:
        // Compression needs its own algorithm and takes no other.
        if (!comp || aead || auth || crypt)
            return -EINVAL;
        break;
    case 43:
    case 60:
        // These two protocols take no algorithm, encapsulation or security context, but cannot do
        // without the XFRMA_COADDR address.
        if (auth || crypt || comp || attrs[XFRMA_ENCAP] || attrs[XFRMA_SEC_CTX] || aead ||
            !attrs[XFRMA_COADDR])
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    // An absent attribute passes here, since the switch above has already settled which ones must
    // be present.
    if (xfrm_user_alg_check(attrs, XFRMA_ALG_AUTH) || xfrm_user_alg_check(attrs, XFRMA_ALG_CRYPT) ||
        xfrm_user_alg_check(attrs, XFRMA_ALG_COMP))
        return -EINVAL;
    if (nlattr *ctx = attrs[XFRMA_SEC_CTX]) {
        const xfrm_wire_sec_ctx *c = (const xfrm_wire_sec_ctx *)nla_data(ctx);
        // The same rule as for policies: the stated length is the header plus the context.
        if (c->len != c->ctx_len + sizeof(xfrm_wire_sec_ctx))
            return -EINVAL;
    }
    // The mode is a plain number from the request; values past the last mode and the internal
    // trigger mode are refused.
    if (p->mode > XFRM_MODE_BEET || p->mode == XFRM_MODE_IN_TRIGGER)
        return -EINVAL;
    return 0;
}

// A copy of the record with the table's name over the given one.
static int xfrm_user_alg_attach(xfrm_wire_alg **slot, u8 *number, nlattr *a,
                                xfrm_alg_entry *(*get_byname)(const char *, int)) {
    // Without the attribute the slot stays as it was and the result is 0, so the caller can run
    // this for each kind of algorithm.
    if (!a)
        return 0;
    const xfrm_wire_alg *ualg = (const xfrm_wire_alg *)nla_data(a);
    xfrm_alg_entry *algo = get_byname(ualg->alg_name, 1);
    if (!algo)
        return -ENOSYS;
    *number = algo->desc.sadb_alg_id;
    size_t len = (size_t)xfrm_user_alg_need(sizeof(xfrm_wire_alg), ualg->alg_key_len);
    // The SA outlives the request, so it needs its own copy. The length was checked against the
    // attribute by xfrm_user_sa_verify, which keeps the read inside it.
    xfrm_wire_alg *p = (xfrm_wire_alg *)kmemdup(ualg, len, GFP_KERNEL);
    // The algorithm number is already stored at this point; the caller gives up the whole SA on an
    // error, so it is not undone.
    if (!p)
        return -ENOMEM;
    strlcpy(p->alg_name, algo->name, sizeof(p->alg_name));
    *slot = p;
    return 0;
}

static int xfrm_user_aead_attach(xfrm_state *x, nlattr *a) {
    if (!a)
        return 0;
    const xfrm_wire_aead_alg *ualg = (const xfrm_wire_aead_alg *)nla_data(a);
    // The lookup needs the ICV length too, since one name can be listed with several.
    xfrm_alg_entry *algo = xfrm_aead_get_byname(ualg->alg_name, (int)ualg->alg_icv_len, 1);
    if (!algo)
        return -ENOSYS;
    // A combined algorithm uses the encryption number. It cannot clash with a separate encryption
    // record, because xfrm_user_sa_verify refuses the two together.
    x->props.ealgo = algo->desc.sadb_alg_id;
    size_t len = (size_t)xfrm_user_alg_need(sizeof(xfrm_wire_aead_alg), ualg->alg_key_len);
    xfrm_wire_aead_alg *p = (xfrm_wire_aead_alg *)kmemdup(ualg, len, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    strlcpy(p->alg_name, algo->name, sizeof(p->alg_name));
    x->aead = p;
    return 0;
}

// Copies len bytes whatever length the attribute states. An absent attribute leaves the slot alone
// and succeeds.
static int xfrm_user_copy_attr(void **slot, nlattr *a, size_t len) {
    if (!a)
        return 0;
    *slot = kmemdup(nla_data(a), len, GFP_KERNEL);
    return *slot ? 0 : -ENOMEM;
}

// Attribute 12 counts tenths of a second, as the namespace's tunable and
// the reports do; the SA counts jiffies.
extern "C" void xfrm_user_ae_apply(xfrm_state *x, nlattr **attrs) {
    // Both copies are set from the one attribute, so that the current and the previous replay
    // state do not differ right after an update.
    if (nlattr *rp = attrs[XFRMA_REPLAY_VAL]) {
        memcpy(&x->replay, nla_data(rp), sizeof(x->replay));
        memcpy(&x->preplay, nla_data(rp), sizeof(x->preplay));
    }
    if (nlattr *lt = attrs[XFRMA_LTIME_VAL])
        memcpy(&x->curlft, nla_data(lt), sizeof(x->curlft));
    if (nlattr *et = attrs[XFRMA_ETIMER_THRESH])
        x->replay_maxage = (u32)((u64)nla_get_u32(et) * HZ / 10);
    if (nlattr *rt = attrs[XFRMA_REPLAY_THRESH])
        x->replay_maxdiff = nla_get_u32(rt);
}

// Gives an SA with one reference, not yet in the tables, or null with *errp set. p and attrs must
// have passed xfrm_user_sa_verify.
static xfrm_state *xfrm_user_sa_construct(net_namespace *net, const xfrm_wire_sa *p, nlattr **attrs,
                                          int *errp) {
    xfrm_state *x = xfrm_state_alloc(net);
    if (!x) {
        *errp = -ENOMEM;
        return nullptr;
    }
    x->id = p->id;
    x->sel = p->sel;
    x->lft = p->lft;
    x->props.mode = p->mode;
    x->props.replay_window = p->replay_window;
    x->props.reqid = p->reqid;
    x->props.family = p->family;
    x->props.saddr = p->saddr;
    x->props.flags = p->flags;
    // A selector without a family takes the SA's own, unless the request's flag asks for it to
    // stay open.
    if (!x->sel.family && !(p->flags & XFRM_STATE_AF_UNSPEC))
        x->sel.family = p->family;
    // From here each step runs only if the ones before it succeeded, so err keeps the first
    // failure. xfrm_init_state comes last because it works on the algorithms, encapsulation and
    // address attached before it.
    int err = xfrm_user_aead_attach(x, attrs[XFRMA_ALG_AEAD]);
    if (!err)
        err = xfrm_user_alg_attach(&x->aalg, &x->props.aalgo, attrs[XFRMA_ALG_AUTH], xfrm_aalg_get_byname);
    if (!err)
        err = xfrm_user_alg_attach(&x->ealg, &x->props.ealgo, attrs[XFRMA_ALG_CRYPT], xfrm_ealg_get_byname);
    if (!err)
        err = xfrm_user_alg_attach(&x->calg, &x->props.calgo, attrs[XFRMA_ALG_COMP], xfrm_calg_get_byname);
    if (!err)
        err = xfrm_user_copy_attr((void **)&x->encap, attrs[XFRMA_ENCAP], sizeof(xfrm_udp_encap));
    if (!err)
        err = xfrm_user_copy_attr((void **)&x->coaddr, attrs[XFRMA_COADDR], sizeof(xfrm_address));
    if (!err)
        err = xfrm_init_state(x);
    // What has been attached so far goes with the SA through the put, so nothing is freed one by
    // one. The dead state has to be set first, as this put drops the last reference.
    if (err) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        *errp = err;
        return nullptr;
    }
    x->km.seq = p->seq;
    x->replay_maxdiff = net->xfrm.sysctl_aevent_rseqth;
    // The tunable is in tenths of a second: 10 gives 10 * HZ / 10, which is one second of jiffies.
    x->replay_maxage = (u32)((u64)net->xfrm.sysctl_aevent_etime * HZ / 10);
    x->preplay.bitmap = 0;
    // The previous state starts one threshold ahead of the current one: with the counters at 0 and
    // a threshold of 2, both seq and oseq become 2.
    x->preplay.seq = x->replay.seq + x->replay_maxdiff;
    x->preplay.oseq = x->replay.oseq + x->replay_maxdiff;
    // Comes after the namespace defaults, which would otherwise overwrite the thresholds and
    // replay values the request brought.
    xfrm_user_ae_apply(x, attrs);
    return x;
}

extern "C" int xfrm_user_sa_add(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    net_namespace *net = xfrm_user_net(skb);
    const xfrm_wire_sa *p = (const xfrm_wire_sa *)nlmsg_data(nlh);
    int err = xfrm_user_sa_verify(p, attrs);
    if (err)
        return err;
    xfrm_state *x = xfrm_user_sa_construct(net, p, attrs, &err);
    if (!x)
        return err;
    // A second reference, so that x is still there for the notice below once the first has passed
    // to the tables.
    xfrm_state_hold(x);
    // An add fails if the SA exists already, while an update needs one to work on.
    err = nlh->nlmsg_type == XFRM_MSG_NEWSA ? xfrm_state_add(x) : xfrm_state_update(x);
    if (err < 0) {
        x->km.state = XFRM_STATE_DEAD;
        // Never linked: the construction's reference goes with the one
        // taken above.
        atomic_dec(&x->refcnt);
    } else {
        xfrm_km_event c = xfrm_user_event(skb, nlh, 0);
        // Sent while the extra reference is still held; the event type is the request's, so
        // listeners can tell an add from an update.
        km_state_notify(x, &c);
    }
    xfrm_state_put(x);
    return err;
}

// Sets *errp whenever it gives null and leaves it alone otherwise, so callers may pass an
// uninitialised err. An SA found carries a reference for the caller to put.
static xfrm_state *xfrm_user_sa_find(net_namespace *net, const xfrm_wire_sa_key *p, nlattr **attrs,
                                     int *errp) {
    xfrm_state *x;
    // AH, ESP and compression SAs are found by destination and SPI. Other protocols have no SPI to
    // go by, so the pair of addresses has to identify the SA and the source attribute becomes
    // mandatory.
    if (xfrm_id_proto_match(p->proto, IPSEC_PROTO_ANY)) {
        x = xfrm_state_lookup(net, &p->daddr, p->spi, p->proto, p->family);
    } else {
        nlattr *src = attrs[XFRMA_SRCADDR];
        if (!src) {
            *errp = -EINVAL;
            return nullptr;
        }
        x = xfrm_state_lookup_byaddr(net, &p->daddr, (const xfrm_address *)nla_data(src), p->proto, p->family);
    }
    if (!x)
        *errp = -ESRCH;
    return x;
}

extern "C" int xfrm_user_sa_delete(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    int err;
    xfrm_state *x = xfrm_user_sa_find(xfrm_user_net(skb), (const xfrm_wire_sa_key *)nlmsg_data(nlh), attrs, &err);
    if (!x)
        return err;
    // An SA that the kernel uses for itself is not user space's to remove.
    if (xfrm_state_kern(x)) {
        err = -EPERM;
    } else {
        err = xfrm_state_delete(x);
        // Listeners hear of a delete only if it took place; a failed one just returns its error.
        if (!err) {
            xfrm_km_event c = xfrm_user_event(skb, nlh, 0);
            km_state_notify(x, &c);
        }
    }
    xfrm_state_put(x);
    return err;
}

// Clears the record itself, so p may point at uninitialised message space. Replies, dumps,
// expiries and change events are filled here, which keeps their records alike.
extern "C" void xfrm_user_sa_fill(const xfrm_state *x, xfrm_wire_sa *p) {
    memset(p, 0, sizeof(*p));
    p->sel = x->sel;
    p->id = x->id;
    p->saddr = x->props.saddr;
    p->lft = x->lft;
    p->curlft = x->curlft;
    p->stats = x->stats;
    p->seq = x->km.seq;
    p->reqid = x->props.reqid;
    p->family = x->props.family;
    p->mode = x->props.mode;
    p->replay_window = x->props.replay_window;
    p->flags = x->props.flags;
}

// A failure leaves the attributes put so far in the buffer, so the caller has to cancel the
// message or free the buffer. What is added here must also be counted in xfrm_user_sa_attrs_size.
extern "C" int xfrm_user_sa_fill_attrs(const xfrm_state *x, skbuff *skb) {
    if (x->coaddr && nla_put(skb, XFRMA_COADDR, sizeof(*x->coaddr), x->coaddr))
        return -EMSGSIZE;
    // A zero time sends no attribute.
    if (x->lastused) {
        u64 lastused = (u32)x->lastused;
        if (nla_put(skb, XFRMA_LASTUSED, sizeof(lastused), &lastused))
            return -EMSGSIZE;
    }
    if (x->aead && nla_put(skb, XFRMA_ALG_AEAD,
                           (int)xfrm_user_alg_need(sizeof(xfrm_wire_aead_alg), x->aead->alg_key_len), x->aead))
        return -EMSGSIZE;
    const xfrm_wire_alg *algs[] = {x->aalg, x->ealg};
    // Relies on XFRMA_ALG_CRYPT being the number right after XFRMA_ALG_AUTH: i = 0 sends aalg and
    // i = 1 sends ealg. Reordering the array would swap their labels.
    for (int i = 0; i < 2; i++)
        if (algs[i] && nla_put(skb, XFRMA_ALG_AUTH + i,
                               (int)xfrm_user_alg_need(sizeof(xfrm_wire_alg), algs[i]->alg_key_len), algs[i]))
            return -EMSGSIZE;
    // The header alone goes out, without key bytes, matching the size counted for the event.
    if (x->calg && nla_put(skb, XFRMA_ALG_COMP, sizeof(xfrm_wire_alg), x->calg))
        return -EMSGSIZE;
    if (x->encap && nla_put(skb, XFRMA_ENCAP, sizeof(*x->encap), x->encap))
        return -EMSGSIZE;
    return 0;
}

// Passed through the walk's void pointer to xfrm_user_sa_put_one. in_skb supplies the port to
// answer, out_skb collects the messages, and seq ties them to the request.
struct xfrm_user_dump_info {
    skbuff *in_skb;
    skbuff *out_skb;
    u32 seq;
    u16 flags;
};

// Serves as the dump's callback and, called directly by xfrm_user_sa_reply, for a single SA. The
// record is an XFRM_MSG_NEWSA in both cases.
static int xfrm_user_sa_put_one(xfrm_state *x, int, void *data) {
    xfrm_user_dump_info *info = (xfrm_user_dump_info *)data;
    skbuff *skb = info->out_skb;
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(info->in_skb)->portid, info->seq, XFRM_MSG_NEWSA,
                              sizeof(xfrm_wire_sa), info->flags);
    if (!nlh)
        return -EMSGSIZE;
    xfrm_user_sa_fill(x, (xfrm_wire_sa *)nlmsg_data(nlh));
    if (xfrm_user_sa_fill_attrs(x, skb)) {
        // Removes the unfinished message, so that a full dump buffer ends with a complete SA.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// netlink_unicast consumes skb on success and on failure, so callers must not free it afterwards.
// Its positive byte count is turned into 0.
static int xfrm_user_unicast(net_namespace *net, skbuff *in_skb, skbuff *skb) {
    int err = netlink_unicast(net->xfrm.nlsk, skb, NETLINK_CB(in_skb)->portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}

// Failures come back as error pointers, not null, so the result has to be tested with IS_ERR.
// Building gives up and frees the buffer if the SA does not fit the default size.
static skbuff *xfrm_user_sa_reply(skbuff *in_skb, xfrm_state *x, u32 seq) {
    skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
    if (!skb)
        return (skbuff *)ERR_PTR(-ENOMEM);
    xfrm_user_dump_info info = {in_skb, skb, seq, 0};
    if (xfrm_user_sa_put_one(x, 0, &info)) {
        kfree_skb(skb);
        return (skbuff *)ERR_PTR(-EMSGSIZE);
    }
    return skb;
}

extern "C" int xfrm_user_sa_get(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    net_namespace *net = xfrm_user_net(skb);
    int err;
    xfrm_state *x = xfrm_user_sa_find(net, (const xfrm_wire_sa_key *)nlmsg_data(nlh), attrs, &err);
    if (!x)
        return err;
    skbuff *resp = xfrm_user_sa_reply(skb, x, nlh->nlmsg_seq);
    err = IS_ERR(resp) ? (int)PTR_ERR(resp) : xfrm_user_unicast(net, skb, resp);
    xfrm_state_put(x);
    return err;
}

// The dump's words: a started flag, then the walker.
static_assert(sizeof(xfrm_sa_walker) <= sizeof(((netlink_dump_state *)nullptr)->args) - sizeof(long));

extern "C" int xfrm_user_sa_dump(skbuff *skb, netlink_dump_state *cb) {
    xfrm_sa_walker *walk = (xfrm_sa_walker *)&cb->args[1];
    // The first call sets up the walker; later ones find the flag set and go on where the last
    // buffer ended.
    if (!cb->args[0]) {
        cb->args[0] = 1;
        xfrm_state_walk_init(walk, 0);
    }
    xfrm_user_dump_info info = {cb->skb, skb, cb->nlh->nlmsg_seq, NLM_F_MULTI};
    xfrm_state_walk(xfrm_user_net(skb), walk, xfrm_user_sa_put_one, &info);
    // A nonzero length asks netlink for another call, and 0 ends the dump.
    return (int)skb->len;
}

extern "C" int xfrm_user_sa_dump_done(netlink_dump_state *cb) {
    // A dump whose first step never ran has no walker.
    if (cb->args[0])
        xfrm_state_walk_done((xfrm_sa_walker *)&cb->args[1]);
    return 0;
}

extern "C" int xfrm_user_spi_alloc(skbuff *skb, nlmsghdr *nlh, nlattr **) {
    net_namespace *net = xfrm_user_net(skb);
    const xfrm_wire_spi_request *p = (const xfrm_wire_spi_request *)nlmsg_data(nlh);
    switch (p->info.id.proto) {
    case IPPROTO_AH:
    case IPPROTO_ESP:
        // An empty range is refused; min equal to max asks for exactly that SPI.
        if (p->min > p->max)
            return -EINVAL;
        break;
    case IPPROTO_COMP:
        // Compression identifiers have 16 bits, so 0xffff is the highest max accepted and 0x10000
        // is refused.
        if (p->max >= 0x10000 || p->min > p->max)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    unsigned short family = p->info.family;
    const xfrm_address *daddr = &p->info.id.daddr;
    xfrm_state *x = nullptr;
    // A sequence number refers to an earlier acquire, whose message carried the km.seq of its SA.
    if (p->info.seq) {
        x = xfrm_find_acq_byseq(net, p->info.seq);
        // The SA behind the number may belong to another destination. Its reference is then given
        // back and x cleared, so that the general search below runs as if no number had been
        // given.
        if (x && !xfrm_addr_equal(&x->id.daddr, daddr, family == 10 ? 10 : 2)) {
            xfrm_state_put(x);
            x = nullptr;
        }
    }
    // The 1 lets the search create an SA when no waiting one matches.
    if (!x)
        x = xfrm_find_acq(net, p->info.mode, p->info.reqid, p->info.id.proto, daddr, &p->info.saddr, 1,
                          family);
    if (!x)
        return -ENOENT;
    int err = xfrm_alloc_spi(x, p->min, p->max);
    if (!err) {
        // Built after the allocation, so that the record sent back shows the new SPI.
        skbuff *resp = xfrm_user_sa_reply(skb, x, nlh->nlmsg_seq);
        err = IS_ERR(resp) ? (int)PTR_ERR(resp) : xfrm_user_unicast(net, skb, resp);
    }
    xfrm_state_put(x);
    return err;
}

extern "C" int xfrm_user_sa_expire(skbuff *skb, nlmsghdr *nlh, nlattr **) {
    const xfrm_wire_expire *ue = (const xfrm_wire_expire *)nlmsg_data(nlh);
    const xfrm_wire_sa *p = &ue->state;
    xfrm_state *x = xfrm_state_lookup(xfrm_user_net(skb), &p->id.daddr, p->id.spi, p->id.proto, p->family);
    if (!x)
        return -ENOENT;
    int err = -EINVAL;
    {
        // The lock is held over the test, the notice and the delete, so the SA cannot leave the
        // valid state in between.
        bh_spin_guard g(&x->lock);
        if (x->km.state == XFRM_STATE_VALID) {
            km_state_expired(x, ue->hard, (u32)current->tgid);
            // The variant with leading underscores is for callers that already hold x->lock. A
            // soft expiry only raises the notice.
            if (ue->hard)
                __xfrm_state_delete(x);
            err = 0;
        }
    }
    xfrm_state_put(x);
    return err;
}

extern "C" int xfrm_user_sa_flush(skbuff *skb, nlmsghdr *nlh, nlattr **) {
    const xfrm_wire_flush *p = (const xfrm_wire_flush *)nlmsg_data(nlh);
    int err = xfrm_state_flush(xfrm_user_net(skb), p->proto, nullptr);
    if (err)
        return err;
    // The protocol goes along as data, and xfrm_user_sa_flush_event puts it in the body of the
    // message. With no single SA to name, x is null and the event's net is used.
    xfrm_km_event c = xfrm_user_event(skb, nlh, p->proto);
    km_state_notify(nullptr, &c);
    return 0;
}

static xfrm_state *xfrm_user_ae_lookup(net_namespace *net, const xfrm_wire_aevent *p) {
    return xfrm_state_lookup(net, &p->sa_id.daddr, p->sa_id.spi, p->sa_id.proto, p->sa_id.family);
}

extern "C" int xfrm_user_ae_new(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    const xfrm_wire_aevent *p = (const xfrm_wire_aevent *)nlmsg_data(nlh);
    // A request has to bring lifetimes or replay state and carry the replace flag; thresholds
    // alone are not enough.
    if ((!attrs[XFRMA_LTIME_VAL] && !attrs[XFRMA_REPLAY_VAL]) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EINVAL;
    xfrm_state *x = xfrm_user_ae_lookup(xfrm_user_net(skb), p);
    if (!x)
        return -ESRCH;
    int err = -EINVAL;
    if (x->km.state == XFRM_STATE_VALID) {
        {
            // Keeps the packet path from seeing a half-written replay state or lifetime. The block
            // ends before the notice, which goes out without the lock.
            bh_spin_guard g(&x->lock);
            xfrm_user_ae_apply(x, attrs);
        }
        xfrm_km_event c = xfrm_user_event(skb, nlh, XFRM_AE_CU);
        km_state_notify(x, &c);
        err = 0;
    }
    xfrm_state_put(x);
    return err;
}

// Shared by the event and the get reply. The message type is fixed and c->event is not read;
// c->data decides which thresholds are added and is echoed in the flags. The buffer stays with the
// caller in either outcome.
extern "C" int xfrm_user_ae_build(skbuff *skb, const xfrm_state *x, const xfrm_km_event *c) {
    nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, XFRM_MSG_NEWAE, sizeof(xfrm_wire_aevent), 0);
    if (!nlh)
        return -EMSGSIZE;
    xfrm_wire_aevent *id = (xfrm_wire_aevent *)nlmsg_data(nlh);
    memset(id, 0, sizeof(*id));
    id->sa_id.daddr = x->id.daddr;
    id->sa_id.spi = x->id.spi;
    id->sa_id.family = x->props.family;
    id->sa_id.proto = x->id.proto;
    id->saddr = x->props.saddr;
    id->flags = c->data;
    id->reqid = x->props.reqid;
    // Replay state and lifetimes always go; a threshold goes if its bit is set, so a data of 9
    // sends both and 0 neither. The timer is turned back into tenths: with HZ at 250, 75 jiffies
    // give 75 * 10 / 250 = 3.
    if (nla_put(skb, XFRMA_REPLAY_VAL, sizeof(x->replay), &x->replay) ||
        nla_put(skb, XFRMA_LTIME_VAL, sizeof(x->curlft), &x->curlft) ||
        ((c->data & XFRM_AE_RTHR) && nla_put_u32(skb, XFRMA_REPLAY_THRESH, x->replay_maxdiff)) ||
        ((c->data & XFRM_AE_ETHR) &&
         nla_put_u32(skb, XFRMA_ETIMER_THRESH, (u32)((u64)x->replay_maxage * 10 / HZ)))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    // Gives the message length, a positive number, so callers have to test for a negative result.
    return nlmsg_end(skb, nlh);
}

extern "C" int xfrm_user_ae_get(skbuff *skb, nlmsghdr *nlh, nlattr **) {
    net_namespace *net = xfrm_user_net(skb);
    const xfrm_wire_aevent *p = (const xfrm_wire_aevent *)nlmsg_data(nlh);
    // Allocated before the lookup and the lock, so that running out of memory needs no SA put; a
    // failed lookup frees it again.
    skbuff *r = nlmsg_new(116, GFP_ATOMIC);
    if (!r)
        return -ENOMEM;
    xfrm_state *x = xfrm_user_ae_lookup(net, p);
    if (!x) {
        kfree_skb(r);
        return -ESRCH;
    }
    // The requester's flags become data and so choose the thresholds in the reply. The event type
    // can stay 0 because xfrm_user_ae_build does not use it.
    xfrm_km_event c = {.data = p->flags, .seq = nlh->nlmsg_seq, .pid = nlh->nlmsg_pid, .event = 0, .net = net};
    int err;
    {
        // Held while the reply is built, so that the replay state and the lifetimes in it belong
        // to the same moment. Sending comes after the block, without the lock.
        bh_spin_guard g(&x->lock);
        err = xfrm_user_ae_build(r, x, &c);
    }
    // A failed build leaves the buffer to be freed here; otherwise the send consumes it and its
    // result replaces the length in err.
    if (err < 0)
        kfree_skb(r);
    else
        err = xfrm_user_unicast(net, skb, r);
    xfrm_state_put(x);
    return err;
}

// The figures' reply: the request's word echoed, then a count and the
// hash mask with its maximum. A reply that cannot be made is -ENOMEM or
// -EMSGSIZE.
extern "C" int xfrm_user_info_reply(skbuff *skb, nlmsghdr *nlh, int type, size_t payload, const void *counts,
                                    int counts_len, u32 hmask, u32 hmax) {
    net_namespace *net = xfrm_user_net(skb);
    // payload has to cover the word, both attributes and their headers, since the buffer does not
    // grow.
    skbuff *r = nlmsg_new(payload, GFP_ATOMIC);
    if (!r)
        return -ENOMEM;
    nlmsghdr *rh = nlmsg_put(r, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, type, sizeof(u32), 0);
    u32 hash[2] = {hmask, hmax};
    // The header is tested first, so nothing is appended when it did not fit. The counts go out as
    // attribute 1 and the two hash figures as attribute 2.
    if (!rh || nla_put(r, 1, counts_len, counts) || nla_put(r, 2, sizeof(hash), hash)) {
        kfree_skb(r);
        return -EMSGSIZE;
    }
    *(u32 *)nlmsg_data(rh) = *(const u32 *)nlmsg_data(nlh);
    nlmsg_end(r, rh);
    return xfrm_user_unicast(net, skb, r);
}

extern "C" int xfrm_user_sad_info(skbuff *skb, nlmsghdr *nlh, nlattr **) {
    xfrm_sad_info si;
    xfrm_sad_getinfo(xfrm_user_net(skb), &si);
    // A single count goes out here where the policy figures send an array of six; the reply is
    // otherwise built the same way.
    return xfrm_user_info_reply(skb, nlh, XFRM_MSG_NEWSADINFO, 24, &si.sadcnt, sizeof(si.sadcnt), si.sadhcnt,
                                si.sadhmcnt);
}

