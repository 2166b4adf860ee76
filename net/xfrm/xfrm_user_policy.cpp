// The policy requests of the IPsec configuration protocol: add and
// update, get and delete, dump, expiry from user space, flush, acquires
// from user space, the policy-database figures, and the compilation of
// the IP-level socket option into a socket policy.
#include "xfrm_internal.h"
#include "xfrm_user_internal.h"
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/string.h>

// Serves the policy requests that arrive over netlink and converts policies between their wire and
// kernel forms. A request passes the check helpers, then xfrm_user_policy_build makes a policy
// from the body and its templates, or xfrm_user_policy_lookup finds one by index or selector.
// Successful changes are announced to the key managers, after which the handler drops its own
// reference. xfrm_user_policy_fill and xfrm_user_tmpl_put convert the other way, for replies and
// dumps here and for the event messages. A dump keeps its walker in the callback state, so it can
// go on over several calls.
static net_namespace *xfrm_user_net(const skbuff *skb) { return sock_net(skb->owner_sock); }

// Has to pass before xfrm_user_policy_take, which copies without looking. The selector's family
// becomes the policy's family, so 0 is refused here although a template may have it.
static int xfrm_user_policy_check(const xfrm_wire_policy *p) {
    if (p->share > 3 || p->action > XFRM_POLICY_BLOCK)
        return -EINVAL;
    if (p->sel.family != 2 && p->sel.family != 10)
        return -EINVAL;
    if (p->dir > XFRM_POLICY_FWD)
        return -EINVAL;
    return 0;
}

static int xfrm_user_sec_ctx_check(nlattr **attrs) {
    nlattr *a = attrs[XFRMA_SEC_CTX];
    if (!a)
        return 0;
    const xfrm_wire_sec_ctx *c = (const xfrm_wire_sec_ctx *)nla_data(a);
    // The record's stated length has to be its header plus the context: with a ctx_len of 10, len
    // must be sizeof(*c) + 10. The context itself is not kept, and the lookup by selector passes a
    // null one.
    return c->len == c->ctx_len + sizeof(*c) ? 0 : -EINVAL;
}

// A missing attribute counts as the main type; a different type is refused.
static int xfrm_user_policy_type(nlattr **attrs) {
    nlattr *a = attrs[XFRMA_POLICY_TYPE];
    return a && *(const u8 *)nla_data(a) != XFRM_POLICY_TYPE_MAIN ? -EINVAL : 0;
}

static void xfrm_user_policy_take(xfrm_policy *xp, const xfrm_wire_policy *p) {
    xp->priority = p->priority;
    xp->index = p->index;
    xp->selector = p->sel;
    xp->lft = p->lft;
    xp->action = p->action;
    xp->flags = p->flags;
    xp->family = p->sel.family;
}

static void xfrm_user_tmpl_take(xfrm_policy *xp, const xfrm_wire_template *ut, int nr) {
    // nr must have passed xfrm_user_tmpl_check, which bounds both the writes to xfrm_vec and the
    // narrowing to u8.
    xp->xfrm_nr = (u8)nr;
    for (int i = 0; i < nr; i++, ut++) {
        xfrm_policy_template *t = &xp->xfrm_vec[i];
        t->id = ut->id;
        t->saddr = ut->saddr;
        t->reqid = ut->reqid;
        t->mode = ut->mode;
        t->share = ut->share;
        t->optional = ut->optional;
        t->aalgos = ut->aalgos;
        t->ealgos = ut->ealgos;
        t->calgos = ut->calgos;
        // Set only if all three masks have every bit set. With each at 0xffffffff the AND is
        // 0xffffffff, its complement 0 and the result 1; one clear bit in one mask makes it 0.
        t->allalgs = !~(t->aalgos & t->ealgos & t->calgos);
        t->encap_family = ut->family;
    }
}

// Templates of family 0 take the policy's family.
static int xfrm_user_tmpl_check(xfrm_wire_template *ut, int nr, unsigned short family) {
    if (nr > XFRM_MAX_DEPTH)
        return -EINVAL;
    for (int i = 0; i < nr; i++) {
        // Written into the caller's own buffer. xfrm_user_acquire relies on that when it reads the
        // family from the wire template again.
        if (!ut[i].family)
            ut[i].family = family;
        if (ut[i].family != 2 && ut[i].family != 10)
            return -EINVAL;
    }
    return 0;
}

// Gives a policy with its first reference, or null with *errp set. The caller must have run
// xfrm_user_policy_check on p.
static xfrm_policy *xfrm_user_policy_build(net_namespace *net, const xfrm_wire_policy *p, nlattr **attrs,
                                           int *errp) {
    xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!xp) {
        *errp = -ENOMEM;
        return nullptr;
    }
    xfrm_user_policy_take(xp, p);
    int err = xfrm_user_policy_type(attrs);
    if (!err) {
        // The attribute is optional: without it the policy is built with no templates.
        if (nlattr *rt = attrs[XFRMA_TMPL]) {
            xfrm_wire_template *ut = (xfrm_wire_template *)nla_data(rt);
            // The division drops an incomplete record at the end of the attribute.
            int nr = nla_len(rt) / (int)sizeof(*ut);
            err = xfrm_user_tmpl_check(ut, nr, xp->family);
            if (!err)
                xfrm_user_tmpl_take(xp, ut, nr);
        }
    }
    if (err) {
        // xfrm_policy_destroy expects a policy marked dead, so the mark comes first. The policy
        // has not been linked anywhere, so no other user has to be waited for.
        xp->walk.dead = 1;
        xfrm_policy_destroy(xp);
        *errp = err;
        return nullptr;
    }
    return xp;
}

// Carries the request's sequence, port and type into the event, so that listeners can match the
// multicast to the request behind it. The namespace goes along for flushes, which have no policy
// to take it from.
static xfrm_km_event xfrm_user_event(const skbuff *skb, const nlmsghdr *nlh, u32 data) {
    return {.data = data, .seq = nlh->nlmsg_seq, .pid = nlh->nlmsg_pid, .event = nlh->nlmsg_type,
            .net = xfrm_user_net(skb)};
}

extern "C" int xfrm_user_policy_add(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    const xfrm_wire_policy *p = (const xfrm_wire_policy *)nlmsg_data(nlh);
    int err = xfrm_user_policy_check(p);
    if (!err)
        err = xfrm_user_sec_ctx_check(attrs);
    if (err)
        return err;
    xfrm_policy *xp = xfrm_user_policy_build(xfrm_user_net(skb), p, attrs, &err);
    if (!xp)
        return err;
    // The last argument makes a new policy exclusive: if a matching one exists the insert fails,
    // while an update may replace it.
    err = xfrm_policy_insert(p->dir, xp, nlh->nlmsg_type == XFRM_MSG_NEWPOLICY);
    // A failed insert leaves the policy unlinked, so it is destroyed as in the build step.
    if (err) {
        xp->walk.dead = 1;
        xfrm_policy_destroy(xp);
        return err;
    }
    xfrm_km_event c = xfrm_user_event(skb, nlh, 0);
    // Comes before the put: afterwards the policy may be gone if someone else has already deleted
    // it.
    km_policy_notify(xp, p->dir, &c);
    xfrm_pol_put(xp);
    return 0;
}

// Clears the whole record, so p may point at uninitialised message space. The wire's share value
// is not stored by xfrm_user_policy_take and reads back as 0.
extern "C" void xfrm_user_policy_fill(const xfrm_policy *xp, xfrm_wire_policy *p, int dir) {
    memset(p, 0, sizeof(*p));
    p->sel = xp->selector;
    p->sel.family = xp->family;
    p->lft = xp->lft;
    p->curlft = xp->curlft;
    p->priority = xp->priority;
    p->index = xp->index;
    p->dir = (u8)dir;
    p->action = xp->action;
    p->flags = xp->flags;
}

extern "C" int xfrm_user_tmpl_put(const xfrm_policy *xp, skbuff *skb) {
    // No templates means success with no attribute added; a nonzero result means the buffer had no
    // room.
    if (!xp->xfrm_nr)
        return 0;
    nlattr *a = nla_reserve(skb, XFRMA_TMPL, xp->xfrm_nr * (int)sizeof(xfrm_wire_template));
    if (!a)
        return -EMSGSIZE;
    xfrm_wire_template *ut = (xfrm_wire_template *)nla_data(a);
    // nla_reserve leaves the payload as it was, so gaps in the structs would otherwise carry old
    // kernel memory out.
    memset(ut, 0, xp->xfrm_nr * sizeof(*ut));
    for (int i = 0; i < xp->xfrm_nr; i++, ut++) {
        const xfrm_policy_template *t = &xp->xfrm_vec[i];
        ut->id = t->id;
        ut->family = t->encap_family;
        ut->saddr = t->saddr;
        ut->reqid = t->reqid;
        ut->mode = t->mode;
        ut->share = t->share;
        ut->optional = t->optional;
        ut->aalgos = t->aalgos;
        ut->ealgos = t->ealgos;
        ut->calgos = t->calgos;
    }
    return 0;
}

// What xfrm_user_policy_put_one needs, passed through the walk's void pointer. in_skb gives the
// port to answer and out_skb takes the messages; flags is NLM_F_MULTI for a dump and 0 for a
// single reply.
struct xfrm_user_pol_info {
    skbuff *in_skb;
    skbuff *out_skb;
    u32 seq;
    u16 flags;
};

static int xfrm_user_policy_put_one(xfrm_policy *xp, int dir, int, void *data) {
    xfrm_user_pol_info *info = (xfrm_user_pol_info *)data;
    skbuff *skb = info->out_skb;
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(info->in_skb)->portid, info->seq, XFRM_MSG_NEWPOLICY,
                              sizeof(xfrm_wire_policy), info->flags);
    if (!nlh)
        return -EMSGSIZE;
    xfrm_user_policy_fill(xp, (xfrm_wire_policy *)nlmsg_data(nlh), dir);
    if (xfrm_user_tmpl_put(xp, skb)) {
        // Cuts the half-built message off again, so a dump buffer that runs out of room ends with
        // its last complete policy.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// A nonzero index wins over the selector, and the security context is then not looked at. A policy
// found carries a reference for the caller to put. Null can come with *errp still 0, which the
// callers turn into -ENOENT.
static xfrm_policy *xfrm_user_policy_lookup(net_namespace *net, const xfrm_wire_policy_key *p,
                                            nlattr **attrs, int delete_it, int *errp) {
    if (p->index)
        return xfrm_policy_byid(net, XFRM_POLICY_TYPE_MAIN, p->dir, p->index, delete_it, errp);
    if (xfrm_user_sec_ctx_check(attrs)) {
        *errp = -EINVAL;
        return nullptr;
    }
    return xfrm_policy_bysel_ctx(net, XFRM_POLICY_TYPE_MAIN, p->dir, &p->sel, nullptr, delete_it, errp);
}

extern "C" int xfrm_user_policy_get(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    net_namespace *net = xfrm_user_net(skb);
    const xfrm_wire_policy_key *p = (const xfrm_wire_policy_key *)nlmsg_data(nlh);
    if (xfrm_user_policy_type(attrs) || p->dir > XFRM_POLICY_FWD)
        return -EINVAL;
    // Get and delete share this handler. The lookup does the removal itself, so there is no gap
    // between finding the policy and unlinking it.
    bool delete_it = nlh->nlmsg_type == XFRM_MSG_DELPOLICY;
    int err = 0;
    xfrm_policy *xp = xfrm_user_policy_lookup(net, p, attrs, delete_it, &err);
    if (!xp)
        return err ? err : -ENOENT;
    if (!delete_it) {
        skbuff *r = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        if (!r) {
            err = -ENOMEM;
        } else {
            xfrm_user_pol_info info = {skb, r, nlh->nlmsg_seq, 0};
            // Here the reply is still the handler's to free; once netlink_unicast has been called
            // it is not, whatever the result.
            if (xfrm_user_policy_put_one(xp, p->dir, 0, &info)) {
                kfree_skb(r);
                err = -EMSGSIZE;
            } else {
                err = netlink_unicast(net->xfrm.nlsk, r, NETLINK_CB(skb)->portid, MSG_DONTWAIT);
                // netlink_unicast gives the number of bytes sent, and a request's success is 0.
                if (err > 0)
                    err = 0;
            }
        }
    } else if (!err) {
        // The request's index, not the policy's: a 0 tells xfrm_user_policy_event that the delete
        // went by selector.
        xfrm_km_event c = xfrm_user_event(skb, nlh, p->index);
        km_policy_notify(xp, p->dir, &c);
    }
    xfrm_pol_put(xp);
    return err;
}

// The walker lives in args behind the started flag, and the build stops if it outgrows that space.
static_assert(sizeof(xfrm_policy_walker) <= sizeof(((netlink_dump_state *)nullptr)->args) - sizeof(long));

extern "C" int xfrm_user_policy_dump(skbuff *skb, netlink_dump_state *cb) {
    xfrm_policy_walker *walk = (xfrm_policy_walker *)&cb->args[1];
    // The flag is still 0 on the first call. Later calls must not initialise the walker again, or
    // the dump would start over.
    if (!cb->args[0]) {
        cb->args[0] = 1;
        xfrm_policy_walk_init(walk, XFRM_POLICY_TYPE_ANY);
    }
    xfrm_user_pol_info info = {cb->skb, skb, cb->nlh->nlmsg_seq, NLM_F_MULTI};
    xfrm_policy_walk(xfrm_user_net(skb), walk, xfrm_user_policy_put_one, &info);
    // A nonzero length makes netlink call again for more; an empty buffer ends the dump.
    return (int)skb->len;
}

extern "C" int xfrm_user_policy_dump_done(netlink_dump_state *cb) {
    // A dump whose first step never ran has no walker.
    if (cb->args[0])
        xfrm_policy_walk_done((xfrm_policy_walker *)&cb->args[1]);
    return 0;
}

extern "C" int xfrm_user_policy_expire(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    const xfrm_wire_policy_expire *up = (const xfrm_wire_policy_expire *)nlmsg_data(nlh);
    const xfrm_wire_policy *p = &up->pol;
    // The direction picks the tables searched, as it does for a get.
    if (xfrm_user_policy_type(attrs) || p->dir > XFRM_POLICY_FWD)
        return -EINVAL;
    // The lookup takes a key, so one is made from the policy in the body. It searches by index or
    // selector as for a get, without deleting.
    xfrm_wire_policy_key key = {};
    key.sel = p->sel;
    key.index = p->index;
    key.dir = p->dir;
    int err = 0;
    xfrm_policy *xp = xfrm_user_policy_lookup(xfrm_user_net(skb), &key, attrs, 0, &err);
    if (!xp)
        return err ? err : -ENOENT;
    bool dead;
    {
        // The lock covers just the read of the flag; the block releases it before the delete and
        // the notice below.
        read_guard g(&xp->lock);
        dead = xp->walk.dead;
    }
    // A policy already on its way out gets no second expiry event, and the request still succeeds.
    if (dead) {
        xfrm_pol_put(xp);
        return 0;
    }
    // A hard expiry removes the policy. A soft one changes nothing here beyond a log line, but
    // both are reported to the key managers.
    if (up->hard)
        xfrm_policy_delete(xp, p->dir);
    else
        printk(KERN_WARNING "Dont know what to do with soft policy expire\n");
    km_policy_expired(xp, p->dir, up->hard, (u32)current->tgid);
    xfrm_pol_put(xp);
    return 0;
}

extern "C" int xfrm_user_policy_flush(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    if (xfrm_user_policy_type(attrs))
        return -EINVAL;
    int err = xfrm_policy_flush(xfrm_user_net(skb), XFRM_POLICY_TYPE_MAIN, nullptr);
    if (err)
        return err;
    xfrm_km_event c = xfrm_user_event(skb, nlh, 0);
    // There is no single policy to name, so xp is null and the event's net tells where the flush
    // took place.
    km_policy_notify(nullptr, 0, &c);
    return 0;
}

// Lets user space raise an acquire. The SA and the policy are temporaries that are not entered in
// a table; they serve to call km_query once for each template and are released before returning.
extern "C" int xfrm_user_acquire(skbuff *skb, nlmsghdr *nlh, nlattr **attrs) {
    net_namespace *net = xfrm_user_net(skb);
    const xfrm_wire_acquire *ua = (const xfrm_wire_acquire *)nlmsg_data(nlh);
    xfrm_state *x = xfrm_state_alloc(net);
    if (!x)
        return -ENOMEM;
    int err = xfrm_user_policy_check(&ua->policy);
    xfrm_policy *xp = nullptr;
    if (err)
        printk(KERN_WARNING "BAD policy passed\n");
    else
        xp = xfrm_user_policy_build(net, &ua->policy, attrs, &err);
    if (xp) {
        x->id = ua->id;
        x->props.saddr = ua->saddr;
        x->sel = ua->sel;
        // Templates came only with attribute 5.
        const xfrm_wire_template *ut =
            xp->xfrm_nr ? (const xfrm_wire_template *)nla_data(attrs[XFRMA_TMPL]) : nullptr;
        // ut steps through the wire templates alongside xfrm_vec, which was filled from the same
        // records in the same order. Each round overwrites the SA's identity, mode, reqid and
        // family, and puts the request's algorithm masks over the template's own.
        for (int i = 0; i < xp->xfrm_nr; i++, ut++) {
            xfrm_policy_template *t = &xp->xfrm_vec[i];
            x->id = t->id;
            x->props.mode = t->mode;
            x->props.reqid = t->reqid;
            x->props.family = ut->family;
            t->aalgos = ua->aalgos;
            t->ealgos = ua->ealgos;
            t->calgos = ua->calgos;
            km_query(x, t, xp);
        }
        xp->walk.dead = 1;
        xfrm_policy_destroy(xp);
    }
    // Reached for a bad policy too, so the SA is released on each path after its allocation. It is
    // marked dead before the put that may destroy it.
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return err;
}

extern "C" int xfrm_user_spd_info(skbuff *skb, nlmsghdr *nlh, nlattr **) {
    xfrm_spd_info si;
    xfrm_spd_getinfo(xfrm_user_net(skb), &si);
    u32 counts[6] = {si.incnt, si.outcnt, si.fwdcnt, si.inscnt, si.outscnt, si.fwdscnt};
    // The 44 bytes are the echoed word (4), the six counts with their attribute header (24 + 4)
    // and the two hash figures with theirs (8 + 4).
    return xfrm_user_info_reply(skb, nlh, XFRM_MSG_NEWSPDINFO, 44, counts, sizeof(counts), si.spdhcnt, si.spdhmcnt);
}

// *dir has two uses: with a policy returned it is the direction, with null it is the negative
// error. The policy is not inserted anywhere and belongs to the caller.
extern "C" xfrm_policy *xfrm_user_compile_policy(sock *sk, int opt, u8 *data, int len, int *dir) {
    switch (sk->addr_family) {
    case 2:
        // Each address family accepts a single option number.
        if (opt != 17) {
            *dir = -EOPNOTSUPP;
            return nullptr;
        }
        break;
    case 10:
        if (opt != 35) {
            *dir = -EOPNOTSUPP;
            return nullptr;
        }
        break;
    default:
        *dir = -EINVAL;
        return nullptr;
    }
    *dir = -EINVAL;
    const xfrm_wire_policy *p = (const xfrm_wire_policy *)data;
    if (len < (int)sizeof(*p) || xfrm_user_policy_check(p))
        return nullptr;
    // The templates follow the policy directly, and their number comes from the length alone. Two
    // templates and a few stray bytes give 2; nothing after the policy gives 0, which is accepted.
    int nr = (len - (int)sizeof(*p)) / (int)sizeof(xfrm_wire_template);
    xfrm_wire_template *ut = (xfrm_wire_template *)(p + 1);
    if (xfrm_user_tmpl_check(ut, nr, p->sel.family))
        return nullptr;
    // The general check admits the forward direction, but a socket policy is either in or out.
    if (p->dir > XFRM_POLICY_OUT)
        return nullptr;
    xfrm_policy *xp = xfrm_policy_alloc(sock_net(sk), GFP_KERNEL);
    if (!xp) {
        *dir = -ENOBUFS;
        return nullptr;
    }
    xfrm_user_policy_take(xp, p);
    xp->type = XFRM_POLICY_TYPE_MAIN;
    xfrm_user_tmpl_take(xp, ut, nr);
    *dir = p->dir;
    return xp;
}
