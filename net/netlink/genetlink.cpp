// Generic netlink (netlink protocol 16): families found by id in 16
// chains, their commands and multicast groups with ids from one bitmap,
// the request dispatch, and the controller "nlctrl" that answers about
// families and announces them.
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Held over request dispatch, registration and group changes. genl_pernet_init also passes it to
// netlink_kernel_create, so the dump machinery works with the same lock.
static DEFINE_MUTEX(genl_config_mutex);

// Must stay a power of two: the mask below picks a chain by keeping the low bits of the id.
#define GENL_FAM_TAB_SIZE 16
#define GENL_FAM_TAB_MASK (GENL_FAM_TAB_SIZE - 1)

static list_head family_ht[GENL_FAM_TAB_SIZE]; // under genl_config_mutex

// Multicast group ids: bit 0 is never handed out.
static unsigned long mc_group_start = 0x1;
// Points at the static word until the first growth and at heap memory afterwards.
// genl_register_mc_group compares it with &mc_group_start to tell the two cases apart.
static unsigned long *mc_groups = &mc_group_start;
static unsigned mc_groups_longs = 1;

// Zero until register_pernet_subsys fills it in through genl_pernet_ops. genl_ctrl_announce reads
// zero as "no sockets yet".
static int genl_net_id;

static sock *genl_sock(net_namespace *net) { return (sock *)netns_generic_slot(net, genl_net_id); }

static int genl_ctrl_announce(int event, void *obj);

// Ids 16 and 32 both land in chain 0, id 17 in chain 1 and id 1023 in chain 15.
static list_head *genl_family_chain(unsigned id) { return &family_ht[id & GENL_FAM_TAB_MASK]; }

static genl_family_desc *genl_family_find_byid(unsigned id) {
    genl_family_desc *f;
    list_for_each_entry(f, genl_family_chain(id), family_list)
        if (f->id == id)
            return f;
    return nullptr;
}

// Chains are keyed by id, so a search by name has to walk all 16.
static genl_family_desc *genl_family_find_byname(const char *name) {
    for (unsigned i = 0; i < GENL_FAM_TAB_SIZE; i++) {
        genl_family_desc *f;
        list_for_each_entry(f, &family_ht[i], family_list)
            if (strcmp(f->name, name) == 0)
                return f;
    }
    return nullptr;
}

static genl_command *genl_command_find(genl_family_desc *family, u8 cmd) {
    genl_command *ops;
    list_for_each_entry(ops, &family->ops_list, ops_list)
        if (ops->cmd == cmd)
            return ops;
    return nullptr;
}

// The first free id after the last one generated, from 17, once round.
static u16 genl_generate_id(void) {
    // The position survives between calls, so an id given back by an unregistered family is not
    // reused at once: after 17 is freed, the next call still starts at 18. A result of 0 means no
    // id was found.
    static u16 id_gen_idx;
    int overflowed = 0;
    do {
        if (id_gen_idx == 0)
            id_gen_idx = GENL_MIN_ID;
        if (++id_gen_idx > GENL_MAX_ID) {
            if (!overflowed) {
                overflowed = 1;
                id_gen_idx = 0;
                continue;
            }
            return 0;
        }
    } while (genl_family_find_byid(id_gen_idx));
    return id_gen_idx;
}

// Multicast groups.

static genl_family_desc genl_ctrl = {
    .id = GENL_ID_CTRL,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 0x2,
    .maxattr = CTRL_ATTR_MAX,
    .netnsok = 1,
};

// Recognized by its address in genl_register_mc_group, which gives it the fixed id GENL_ID_CTRL
// instead of a searched one. genl_ctrl_announce sends to that constant, so the two must agree.
static genl_mcast_group notify_grp = {
    .name = "notify",
};

// Picks an id, grows the bitmap if needed, widens the group tables of the sockets concerned, and
// only then links the group. The mutex is released before the announcement. An empty name is a bug
// in the caller and stops at the BUG_ON.
extern "C" int genl_register_mc_group(genl_family_desc *family, genl_mcast_group *grp) {
    BUG_ON(grp->name[0] == '\0');
    int err = 0;
    unsigned long id;
    {
        mutex_guard g(&genl_config_mutex);
        if (grp == &notify_grp) {
            id = GENL_ID_CTRL;
        } else {
            id = find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
        }
        // A full bitmap makes the search return its size in bits. With 64-bit longs and one full
        // word that is 64: the array grows to two words, and bit 64, the first bit of the new
        // word, becomes the id.
        if (id >= mc_groups_longs * BITS_PER_LONG) {
            size_t nlen = (mc_groups_longs + 1) * sizeof(unsigned long);
            unsigned long *n;
            // The first growth must allocate and copy, because the static word cannot be given to
            // krealloc. The new word has to be zero in both branches, or ids nobody holds would
            // look taken.
            if (mc_groups == &mc_group_start) {
                n = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
                if (n)
                    *n = mc_group_start;
            } else {
                n = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
                if (n)
                    n[mc_groups_longs] = 0;
            }
            // On failure mc_groups still points at the old array, so existing ids are unaffected.
            if (!n)
                return -ENOMEM;
            mc_groups = n;
            mc_groups_longs++;
        }
        // Resizing runs on every registration, not just after growth. If an earlier call grew the
        // bitmap and then failed here, the next call still brings the sockets up to the bitmap's
        // size.
        if (family->netnsok) {
            net_namespace *net;
            for_each_net(net) {
                err = netlink_resize_groups(genl_sock(net), mc_groups_longs * BITS_PER_LONG);
                if (err)
                    return err;
            }
        } else {
            err = netlink_resize_groups(genl_sock(&init_net), mc_groups_longs * BITS_PER_LONG);
            if (err)
                return err;
        }
        // The bit is set only once every resize has succeeded, so the early returns above leave
        // the id free and the group unlinked.
        grp->id = (u32)id;
        set_bit(id, mc_groups);
        list_add_tail(&grp->list, &family->mcast_groups);
        grp->family = family;
    }
    genl_ctrl_announce(CTRL_CMD_NEWMCAST_GRP, grp);
    return 0;
}
EXPORT_KSYM(genl_register_mc_group);

// The caller holds genl_config_mutex. The group must belong to this family; one that was never
// registered, or was already removed, has a null family and hits the BUG_ON.
static void __genl_unregister_mc_group(genl_family_desc *family, genl_mcast_group *grp) {
    BUG_ON(grp->family != family);
    // Members are dropped in all namespaces under one hold of the table lock, before the id's bit
    // is cleared. Otherwise old subscribers would receive the messages of the next group given
    // that id.
    netlink_table_grab();
    net_namespace *net;
    for_each_net(net)
        __netlink_drop_group_members(genl_sock(net), grp->id);
    netlink_table_ungrab();
    clear_bit(grp->id, mc_groups);
    list_del(&grp->list);
    // Has to come before the two resets below, because the message is built from grp->id and
    // grp->family.
    genl_ctrl_announce(CTRL_CMD_DELMCAST_GRP, grp);
    grp->id = 0;
    grp->family = nullptr;
}

extern "C" void genl_unregister_mc_group(genl_family_desc *family, genl_mcast_group *grp) {
    mutex_guard g(&genl_config_mutex);
    __genl_unregister_mc_group(family, grp);
}
EXPORT_KSYM(genl_unregister_mc_group);

static void genl_unregister_mc_groups(genl_family_desc *family) {
    genl_mcast_group *grp, *tmp;
    // The _safe form is needed because each step unlinks the current group.
    list_for_each_entry_safe(grp, tmp, &family->mcast_groups, list)
        __genl_unregister_mc_group(family, grp);
}

// Commands and families.

extern "C" int genl_register_ops(genl_family_desc *family, genl_command *ops) {
    if (!ops->dumpit && !ops->doit)
        return -EINVAL;
    mutex_guard g(&genl_config_mutex);
    if (genl_command_find(family, ops->cmd))
        return -EEXIST;
    // The capability flags are derived from the pointers that are set. Userspace sees them in
    // CTRL_ATTR_OP_FLAGS when it asks the controller about the family.
    if (ops->dumpit)
        ops->flags |= GENL_CMD_CAP_DUMP;
    if (ops->doit)
        ops->flags |= GENL_CMD_CAP_DO;
    if (ops->policy)
        ops->flags |= GENL_CMD_CAP_HASPOL;
    list_add_tail(&ops->ops_list, &family->ops_list);
    // Announcing commands is refused by the controller: nothing goes out.
    g.unlock();
    genl_ctrl_announce(CTRL_CMD_NEWOPS, ops);
    return 0;
}
EXPORT_KSYM(genl_register_ops);

// Matches by address, not by command number: a different genl_command with the same cmd gives
// -ENOENT.
extern "C" int genl_unregister_ops(genl_family_desc *family, genl_command *ops) {
    mutex_guard g(&genl_config_mutex);
    genl_command *rc;
    list_for_each_entry(rc, &family->ops_list, ops_list) {
        if (rc == ops) {
            list_del(&ops->ops_list);
            g.unlock();
            genl_ctrl_announce(CTRL_CMD_DELOPS, ops);
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_KSYM(genl_unregister_ops);

// An id of 0 asks for a generated one, and ids 1 to 15 are refused. The family stays linked by
// pointer, so it must outlive its registration.
extern "C" int genl_register_family(genl_family_desc *family) {
    if (family->id && family->id < GENL_MIN_ID)
        return -EINVAL;
    if (family->id > GENL_MAX_ID)
        return -EINVAL;
    INIT_LIST_HEAD(&family->ops_list);
    INIT_LIST_HEAD(&family->mcast_groups);
    {
        mutex_guard g(&genl_config_mutex);
        // Names must be unique because ctrl_getfamily can look a family up by name alone.
        if (genl_family_find_byname(family->name))
            return -EEXIST;
        if (family->id == 0) {
            u16 newid = genl_generate_id();
            if (!newid)
                return -ENOMEM;
            family->id = newid;
        } else if (genl_family_find_byid(family->id)) {
            return -EEXIST;
        }
        // One slot per attribute type from 0 to maxattr, hence the extra one. The family has a
        // single buffer for all its requests, which works because genl_dispatch parses and runs
        // doit under the mutex.
        if (family->maxattr) {
            family->attrbuf =
                (nlattr **)kmalloc((family->maxattr + 1) * sizeof(nlattr *), GFP_KERNEL);
            if (!family->attrbuf)
                return -ENOMEM;
        } else {
            family->attrbuf = nullptr;
        }
        list_add_tail(&family->family_list, genl_family_chain(family->id));
    }
    genl_ctrl_announce(CTRL_CMD_NEWFAMILY, family);
    return 0;
}
EXPORT_KSYM(genl_register_family);

// All or nothing: if ops[1] repeats the cmd of ops[0], the caller gets -EEXIST and the family is
// gone again, together with ops[0].
extern "C" int genl_register_family_with_ops(genl_family_desc *family, genl_command *ops,
                                             size_t n_ops) {
    int err = genl_register_family(family);
    if (err)
        return err;
    for (size_t i = 0; i < n_ops; i++) {
        err = genl_register_ops(family, &ops[i]);
        if (err) {
            genl_unregister_family(family);
            return err;
        }
    }
    return 0;
}
EXPORT_KSYM(genl_register_family_with_ops);

extern "C" int genl_unregister_family(genl_family_desc *family) {
    {
        mutex_guard g(&genl_config_mutex);
        // Done while the family is still intact, since each group's removal message carries the
        // family's name and id.
        genl_unregister_mc_groups(family);
        genl_family_desc *rc;
        bool found = false;
        list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
            if (family->id != rc->id || strcmp(rc->name, family->name))
                continue;
            // Emptying ops_list detaches all commands at once without touching their own links. It
            // also means the DELFAMILY message below carries no command list.
            list_del(&rc->family_list);
            INIT_LIST_HEAD(&family->ops_list);
            found = true;
            break;
        }
        if (!found)
            return -ENOENT;
    }
    // Dispatch holds the mutex from its lookup through doit, so after the unlinking above no
    // request can newly find this family and parse into the buffer.
    kfree(family->attrbuf);
    family->attrbuf = nullptr;
    genl_ctrl_announce(CTRL_CMD_DELFAMILY, family);
    return 0;
}
EXPORT_KSYM(genl_unregister_family);

// Requests.

// Called with the mutex held; drops it around a dump's start.
static int genl_dispatch(skbuff *skb, nlmsghdr *nlh) NO_THREAD_SAFETY_ANALYSIS {
    net_namespace *net = sock_net(skb->owner_sock);
    genl_family_desc *family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family)
        return -ENOENT;
    // Outside the initial namespace, a family that is not netnsok gives the same error as an
    // unknown id.
    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;
    int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
    // Checked before the generic header is read. With hdrsize 0 the minimum is 16 bytes of netlink
    // header plus 4 of generic header, so 20.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    genlmsghdr *hdr = (genlmsghdr *)nlmsg_data(nlh);
    genl_command *ops = genl_command_find(family, hdr->cmd);
    if (!ops)
        return -EOPNOTSUPP;
    // Tests the capabilities carried in the message's control block, not those of whichever task
    // is running now.
    if ((ops->flags & GENL_ADMIN_PERM) && !cap_raised(NETLINK_CB(skb)->eff_cap, CAP_NET_ADMIN))
        return -EPERM;

    if (nlh->nlmsg_flags & NLM_F_DUMP) {
        if (!ops->dumpit)
            return -EOPNOTSUPP;
        // The mutex is given up so that the dump code can take it. It is taken again because
        // genl_input unlocks it at the end; family and ops are not used after this point, as they
        // may have been unregistered meanwhile.
        mutex_unlock(&genl_config_mutex);
        int err = netlink_dump_start(genl_sock(net), skb, nlh, ops->dumpit, ops->done);
        mutex_lock(&genl_config_mutex);
        return err;
    }
    if (!ops->doit)
        return -EOPNOTSUPP;
    // A family with maxattr 0 has no buffer: nothing is parsed and its doit gets a null
    // info.attrs.
    if (family->attrbuf) {
        int err = nlmsg_parse(nlh, hdrlen, family->attrbuf, (int)family->maxattr, ops->policy);
        if (err < 0)
            return err;
    }
    genl_request_info info = {
        .snd_seq = nlh->nlmsg_seq,
        .snd_portid = NETLINK_CB(skb)->portid,
        .nlhdr = nlh,
        .genlhdr = hdr,
        .userhdr = (u8 *)hdr + GENL_HDRLEN,
        .attrs = family->attrbuf,
        .net = net,
    };
    return ops->doit(skb, &info);
}

// The dispatch is called with the mutex held and drops it around dumps.
static void genl_input(skbuff *skb) {
    mutex_lock(&genl_config_mutex);
    netlink_rcv_skb(skb, genl_dispatch);
    mutex_unlock(&genl_config_mutex);
}

// The controller.

static int ctrl_fill_info(genl_family_desc *family, u32 portid, u32 seq, int flags, skbuff *skb,
                          u8 cmd) {
    // Returns a negative value when the message does not fit. ctrl_dumpfamily relies on that to
    // end one buffer and continue in the next.
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (!hdr)
        return -1;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;
    // Empty lists leave the whole nest out. Entries are numbered from 1, and that position is used
    // as the attribute type of each inner nest.
    if (!list_empty(&family->ops_list)) {
        nlattr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (!nla_ops)
            goto nla_put_failure;
        int idx = 1;
        genl_command *ops;
        list_for_each_entry(ops, &family->ops_list, ops_list) {
            nlattr *nest = nla_nest_start(skb, idx++);
            if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
                nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, ops->flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }
    if (!list_empty(&family->mcast_groups)) {
        nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        int idx = 1;
        genl_mcast_group *grp;
        list_for_each_entry(grp, &family->mcast_groups, list) {
            nlattr *nest = nla_nest_start(skb, idx++);
            if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    return genlmsg_end(skb, hdr);
nla_put_failure:
    // Cuts the buffer back to where this message began, including half-written nests. In a dump,
    // the families already written before it stay.
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

static int ctrl_fill_mcgrp_info(genl_mcast_group *grp, u32 portid, u32 seq, int flags, skbuff *skb,
                                u8 cmd) {
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (!hdr)
        return -1;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)grp->family->id))
        goto nla_put_failure;
    {
        // The inner block ends the scope of both pointers before the label. C++ rejects a goto
        // that jumps over an initialization still in scope.
        nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        nlattr *nest = nla_nest_start(skb, 1);
        if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
            nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
            goto nla_put_failure;
        nla_nest_end(skb, nest);
        nla_nest_end(skb, nla_grps);
    }
    return genlmsg_end(skb, hdr);
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

#define CTRL_MSG_PAYLOAD 3664

// A controller message about a family, or about a group when grp is set.
static skbuff *ctrl_build_msg(genl_family_desc *family, genl_mcast_group *grp, u32 portid, u32 seq,
                              u8 cmd) {
    skbuff *skb = nlmsg_new(CTRL_MSG_PAYLOAD, GFP_KERNEL);
    if (!skb)
        return (skbuff *)ERR_PTR(-ENOBUFS);
    int err = grp ? ctrl_fill_mcgrp_info(grp, portid, seq, 0, skb, cmd)
                  : ctrl_fill_info(family, portid, seq, 0, skb, cmd);
    if (err < 0) {
        kfree_skb(skb);
        return (skbuff *)ERR_PTR(err);
    }
    return skb;
}

// NLA_NUL_STRING makes the parser insist on a terminator, which the strcmp in
// genl_family_find_byname depends on. The limit is 15 characters plus the NUL.
static const nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    [CTRL_ATTR_FAMILY_ID] = { .type = NLA_U16 },
    [CTRL_ATTR_FAMILY_NAME] = { .type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1 },
};

// Needs an id or a name. With neither the answer is -EINVAL, and with both the name decides, since
// its lookup overwrites the first result. The mutex held by the dispatch covers the lookups and
// the message building.
static int ctrl_getfamily(skbuff *skb, genl_request_info *info) {
    genl_family_desc *res = nullptr;
    int err = -EINVAL;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        res = genl_family_find_byname((const char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        err = -ENOENT;
    }
    if (!res)
        return err;
    if (!res->netnsok && !net_eq(info->net, &init_net))
        return -ENOENT;
    skbuff *msg = ctrl_build_msg(res, nullptr, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return (int)PTR_ERR(msg);
    err = netlink_unicast(genl_sock(info->net), msg, info->snd_portid, MSG_DONTWAIT);
    // A positive result is the number of bytes delivered; it becomes 0 to signal plain success.
    return err > 0 ? 0 : err;
}

// Resumes from args[0], the chain, and args[1], the position in it. If the third visible family of
// chain 2 does not fit, 2 and 3 are saved; the next call skips positions 1 and 2 and writes the
// third again.
static int ctrl_dumpfamily(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    int chains_to_skip = (int)cb->args[0];
    int fams_to_skip = (int)cb->args[1];
    int i, n = 0;
    for (i = chains_to_skip; i < GENL_FAM_TAB_SIZE; i++) {
        n = 0;
        genl_family_desc *rt;
        list_for_each_entry(rt, &family_ht[i], family_list) {
            // Hidden families are passed over before n is counted, so saved positions count only
            // those this namespace can see.
            if (!rt->netnsok && !net_eq(net, &init_net))
                continue;
            if (++n < fams_to_skip)
                continue;
            if (ctrl_fill_info(rt, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                               skb, CTRL_CMD_NEWFAMILY) < 0)
                goto errout;
        }
        fams_to_skip = 0;
    }
errout:
    // After the last chain i is 16, so the next call skips the loop and returns an empty buffer's
    // length, 0, which ends the dump.
    cb->args[0] = i;
    cb->args[1] = n;
    return (int)skb->len;
}

// A namespace without listeners (-ESRCH) does not keep the message from
// the namespaces after it; -ESRCH comes back only when nobody got it.
extern "C" int genlmsg_multicast_allns(skbuff *skb, u32 portid, unsigned group, gfp_t flags) {
    sock *prev = nullptr;
    net_namespace *net;
    int err;
    bool delivered = false;
    for_each_net(net) {
        // Sending lags one namespace behind the loop, so the last one gets the original buffer.
        // Three namespaces cost two clones.
        if (prev) {
            skbuff *tmp = netlink_skb_clone(skb, flags);
            if (!tmp) {
                err = -ENOMEM;
                goto error;
            }
            NETLINK_CB(tmp)->dst_group = group;
            err = netlink_broadcast(prev, tmp, portid, group, flags);
            // Any error other than -ESRCH stops the round, though namespaces served earlier keep
            // their copy.
            if (err && err != -ESRCH)
                goto error;
            delivered |= !err;
        }
        prev = genl_sock(net);
    }
    NETLINK_CB(skb)->dst_group = group;
    err = netlink_broadcast(prev, skb, portid, group, flags);
    if (err == -ESRCH && delivered)
        err = 0;
    return err > 0 ? 0 : err;
error:
    kfree_skb(skb);
    return err;
}
EXPORT_KSYM(genlmsg_multicast_allns);

// Maps an event to a controller message and sends it to the notify group. obj must be a family for
// family events and a group for group events. Delivery results are ignored, so having no listeners
// does not count as a failure.
static int genl_ctrl_announce(int event, void *obj) {
    // Nothing is announced before the initial namespace has its socket.
    if (!genl_net_id || !genl_sock(&init_net))
        return 0;
    skbuff *msg;
    genl_family_desc *family;
    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        family = (genl_family_desc *)obj;
        msg = ctrl_build_msg(family, nullptr, 0, 0, (u8)event);
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        family = ((genl_mcast_group *)obj)->family;
        msg = ctrl_build_msg(family, (genl_mcast_group *)obj, 0, 0, (u8)event);
        break;
    default:
        return -EINVAL;
    }
    if (IS_ERR(msg))
        return (int)PTR_ERR(msg);
    // A family that is not netnsok is announced only in the initial namespace, the only one where
    // it can be used.
    if (family->netnsok) {
        genlmsg_multicast_allns(msg, 0, GENL_ID_CTRL, GFP_ATOMIC);
    } else {
        NETLINK_CB(msg)->dst_group = GENL_ID_CTRL;
        netlink_broadcast(genl_sock(&init_net), msg, 0, GENL_ID_CTRL, GFP_KERNEL);
    }
    return 0;
}

static genl_command genl_ctrl_ops = {
    .cmd = CTRL_CMD_GETFAMILY,
    .policy = ctrl_policy,
    .doit = ctrl_getfamily,
    .dumpit = ctrl_dumpfamily,
};

// Gives each namespace its own socket, all sharing genl_input and one mutex. Failure is fatal only
// for the initial namespace; elsewhere it just fails that namespace's setup.
static int genl_pernet_init(net_namespace *net) {
    sock *sk = netlink_kernel_create(net, NETLINK_GENERIC, 0, genl_input, &genl_config_mutex,
                                     nullptr);
    if (!sk && net_eq(net, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!sk)
        return -ENOMEM;
    return net_assign_generic(net, genl_net_id, sk);
}

static void genl_pernet_exit(net_namespace *net) { netlink_kernel_release(genl_sock(net)); }

static pernet_ops genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
    .id = &genl_net_id,
};

static int __init genl_subsystem_init(void) {
    for (unsigned i = 0; i < GENL_FAM_TAB_SIZE; i++)
        INIT_LIST_HEAD(&family_ht[i]);
    // The chains must be initialized before this first registration. No announcement goes out yet,
    // because genl_net_id is still 0.
    int err = genl_register_family_with_ops(&genl_ctrl, &genl_ctrl_ops, 1);
    if (err < 0)
        goto problem;
    // Lets sockets without CAP_NET_ADMIN join generic netlink multicast groups.
    netlink_set_nonroot(NETLINK_GENERIC, NL_NONROOT_RECV);
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        goto problem;
    // Has to follow the pernet registration: registering a group resizes the group tables of every
    // namespace's socket, and those sockets are created there.
    err = genl_register_mc_group(&genl_ctrl, &notify_grp);
    if (err < 0)
        goto problem;
    return 0;
problem:
    panic("GENL: Cannot register controller: %d\n", err);
}
subsys_initcall(genl_subsystem_init);
