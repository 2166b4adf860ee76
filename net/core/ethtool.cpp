// The ethtool dispatcher: the caller's right, the device slot that serves
// a command, the command's record between user and kernel memory and the
// feature-change announcement; and the default slots drivers may use.
#include <net/ethtool.h>
#include <net/if.h>
#include <net/netdevice.h>
#include <xumel/capability.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

// Runs one ethtool request from user space against a network device. netdev_ethtool_dispatch finds
// the device, reads the command number, checks the caller's right and brackets ethtool_run with
// the driver's begin and complete slots; ethtool_run picks the slot, and small helpers copy the
// command's record in or out. The commands share dev->features: the default setters and some
// commands change its bits directly, and the dispatcher compares the word before and after to
// announce a change. Offloads depend on each other, so switching one off can first switch off
// those built on it.
#define ETOOSMALL 525
// Having any one of these four bits counts as checksum offload, both for the default getters and
// for the test in ethtool_set_sg.
#define CSUM_FEATURES (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)

// Default slots.
extern "C" u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
EXPORT_KSYM(ethtool_op_get_link);

extern "C" u32 ethtool_op_get_rx_csum(net_device *dev) { return (dev->features & CSUM_FEATURES) != 0; }
EXPORT_KSYM(ethtool_op_get_rx_csum);

extern "C" u32 ethtool_op_get_tx_csum(net_device *dev) { return (dev->features & CSUM_FEATURES) != 0; }
EXPORT_KSYM(ethtool_op_get_tx_csum);

// Changes only the word in dev->features and always returns 0; no hardware is touched and nobody
// is told. The dispatcher notices the difference once the command is over.
static int feature_set(net_device *dev, u32 bits, u32 on) {
    if (on)
        dev->features |= bits;
    else
        dev->features &= ~bits;
    return 0;
}

extern "C" int ethtool_op_set_tx_csum(net_device *dev, u32 on) {
    return feature_set(dev, NETIF_F_IP_CSUM, on);
}
EXPORT_KSYM(ethtool_op_set_tx_csum);

extern "C" int ethtool_op_set_tx_hw_csum(net_device *dev, u32 on) {
    return feature_set(dev, NETIF_F_HW_CSUM, on);
}
EXPORT_KSYM(ethtool_op_set_tx_hw_csum);

// Both protocol bits move together, so this slot cannot leave one on and the other off.
extern "C" int ethtool_op_set_tx_ipv6_csum(net_device *dev, u32 on) {
    return feature_set(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, on);
}
EXPORT_KSYM(ethtool_op_set_tx_ipv6_csum);

extern "C" u32 ethtool_op_get_sg(net_device *dev) { return (dev->features & NETIF_F_SG) != 0; }
EXPORT_KSYM(ethtool_op_get_sg);

extern "C" int ethtool_op_set_sg(net_device *dev, u32 on) { return feature_set(dev, NETIF_F_SG, on); }
EXPORT_KSYM(ethtool_op_set_sg);

extern "C" u32 ethtool_op_get_tso(net_device *dev) { return (dev->features & NETIF_F_TSO) != 0; }
EXPORT_KSYM(ethtool_op_get_tso);

extern "C" int ethtool_op_set_tso(net_device *dev, u32 on) { return feature_set(dev, NETIF_F_TSO, on); }
EXPORT_KSYM(ethtool_op_set_tso);

extern "C" u32 ethtool_op_get_ufo(net_device *dev) { return (dev->features & NETIF_F_UFO) != 0; }
EXPORT_KSYM(ethtool_op_get_ufo);

extern "C" int ethtool_op_set_ufo(net_device *dev, u32 on) { return feature_set(dev, NETIF_F_UFO, on); }
EXPORT_KSYM(ethtool_op_set_ufo);

// Gives the flag bit itself, not 0 or 1, because the value is a word of flags and
// ethtool_op_set_flags tests the same bit.
extern "C" u32 ethtool_op_get_flags(net_device *dev) { return dev->features & NETIF_F_LRO; }
EXPORT_KSYM(ethtool_op_get_flags);

// Only the LRO bit of the user's word is used; other bits are dropped without an error.
extern "C" int ethtool_op_set_flags(net_device *dev, u32 flags) {
    return feature_set(dev, NETIF_F_LRO, flags & NETIF_F_LRO);
}
EXPORT_KSYM(ethtool_op_set_flags);

// A record out: zeroed with its command, filled, written back.
template <typename Rec, typename Fill>
static int record_out(void *useraddr, u32 cmd, Fill fill) {
    Rec rec;
    // The whole record goes to the user, so a field the slot leaves alone must arrive as 0 and not
    // as old stack bytes.
    memset(&rec, 0, sizeof(rec));
    // Rec is a template parameter, so the command is copied to the record's first four bytes; a
    // type used here must start with its u32 command.
    memcpy(&rec, &cmd, sizeof(cmd));
    int err = fill(&rec);
    // Only a negative result is a failure, and then nothing is written to the user. Slots that
    // return nothing are wrapped in a lambda that returns 0.
    if (err < 0)
        return err;
    return copy_to_user(useraddr, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// A record in: read from the user, handed to the slot.
template <typename Rec, typename Use> static int record_in(void *useraddr, Use use) {
    Rec rec;
    // The slot works on a kernel copy that is not written back, so changes it makes to the record
    // never reach the user.
    if (copy_from_user(&rec, useraddr, sizeof(rec)))
        return -EFAULT;
    return use(&rec);
}

static int value_out(void *useraddr, u32 cmd, u32 value) {
    ethtool_value v = { cmd, value };
    return copy_to_user(useraddr, &v, sizeof(v)) ? -EFAULT : 0;
}

// *value is set only on success, so callers test the result before using it.
static int value_in(void *useraddr, u32 *value) {
    ethtool_value v;
    if (copy_from_user(&v, useraddr, sizeof(v)))
        return -EFAULT;
    *value = v.data;
    return 0;
}

// Counts the entries of a string set. A driver with get_sset_count is asked only there, even if
// that gives an error; older is the single-purpose slot used without it, and may be null.
static int sset_count(net_device *dev, int set, int (*older)(net_device *)) {
    const ethtool_operations *ops = dev->tool_ops;
    if (ops->get_sset_count)
        return ops->get_sset_count(dev, set);
    return older ? older(dev) : -EOPNOTSUPP;
}

static int ethtool_get_drvinfo(net_device *dev, void *useraddr) {
    ethtool_drvinfo info;
    memset(&info, 0, sizeof(info));
    info.cmd = 3;
    const ethtool_operations *ops = dev->tool_ops;
    if (ops && ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else {
        // Without get_drvinfo the names come from the parent device and its driver. A device with
        // no parent, or whose parent has no driver bound, gets -EOPNOTSUPP.
        device *parent = dev->parent_dev.parent;
        if (!parent || !parent->driver)
            return -EOPNOTSUPP;
        strlcpy(info.bus_info, dev_name(parent), sizeof(info.bus_info));
        strlcpy(info.driver, parent->driver->name, sizeof(info.driver));
    }
    // Filled after the driver's own slot, so these sizes replace what it put there. A negative set
    // count leaves its field as it was. User space can size its buffers for later commands from
    // these numbers.
    if (ops) {
        int n;
        if ((n = sset_count(dev, ETH_SS_TEST, ops->self_test_count)) >= 0)
            info.testinfo_len = (u32)n;
        if ((n = sset_count(dev, ETH_SS_STATS, ops->get_stats_count)) >= 0)
            info.n_stats = (u32)n;
        // Private flags have no older counting slot, so there is no fallback to pass to
        // sset_count.
        if (ops->get_sset_count && (n = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS)) >= 0)
            info.n_priv_flags = (u32)n;
        if (ops->get_regs_len)
            info.regdump_len = (u32)ops->get_regs_len(dev);
        if (ops->get_eeprom_len)
            info.eedump_len = (u32)ops->get_eeprom_len(dev);
    }
    return copy_to_user(useraddr, &info, sizeof(info)) ? -EFAULT : 0;
}

static int ethtool_get_regs(net_device *dev, void *useraddr) {
    const ethtool_operations *ops = dev->tool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    ethtool_regs regs;
    if (copy_from_user(&regs, useraddr, sizeof(regs)))
        return -EFAULT;
    int reglen = ops->get_regs_len(dev);
    // A negative length is the driver's errno. The test has to come before the casts to u32, where
    // -5 would turn into 4294967291.
    if (reglen < 0)
        return reglen;
    if (regs.len > (u32)reglen)
        regs.len = (u32)reglen;
    void *buf = kzalloc(regs.len ? regs.len : 1, GFP_USER);
    if (!buf)
        return -ENOMEM;
    ops->get_regs(dev, &regs, buf);
    int ret = 0;
    if (copy_to_user(useraddr, &regs, sizeof(regs)) ||
        copy_to_user((u8 *)useraddr + sizeof(regs), buf, regs.len))
        ret = -EFAULT;
    kfree(buf);
    return ret;
}

// EEPROM bytes move in page-sized chunks after the 16-byte header.
static int ethtool_eeprom_rw(net_device *dev, void *useraddr, bool write) {
    const ethtool_operations *ops = dev->tool_ops;
    // One loop serves both directions; write picks the slot and the side of the user copy.
    int (*rw)(net_device *, ethtool_eeprom *, u8 *) = write ? ops->set_eeprom : ops->get_eeprom;
    if (!rw || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    ethtool_eeprom ee;
    if (copy_from_user(&ee, useraddr, sizeof(ee)))
        return -EFAULT;
    u32 total = (u32)ops->get_eeprom_len(dev);
    // The first half refuses both an empty request and a sum that wraps in 32 bits: offset
    // 0xfffffff0 with length 0x20 gives 0x10, which is not above the offset. The second half keeps
    // the range inside the EEPROM.
    if (ee.offset + ee.len <= ee.offset || ee.offset + ee.len > total)
        return -EINVAL;
    u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_USER);
    if (!data)
        return -ENOMEM;
    u8 *userbuf = (u8 *)useraddr + sizeof(ee);
    u32 left = ee.len;
    int ret = 0;
    while (left > 0) {
        // From here ee describes the current chunk, not the whole request. With 4096-byte pages,
        // offset 100 and length 5000 run as 4096 bytes at 100, then 904 bytes at 4196.
        ee.len = min<u32>(left, PAGE_SIZE);
        if (write && copy_from_user(data, userbuf, ee.len)) {
            ret = -EFAULT;
            break;
        }
        // Chunks already written stay written when a later one fails; the loop just stops with the
        // slot's error.
        ret = rw(dev, &ee, data);
        if (ret)
            break;
        if (!write && copy_to_user(userbuf, data, ee.len)) {
            ret = -EFAULT;
            break;
        }
        userbuf += ee.len;
        ee.offset += ee.len;
        left -= ee.len;
    }
    // Turns ee back into a description of the whole transfer: after 5000 bytes from offset 100,
    // the length is 5000 and the offset 5100 - 5000 = 100. It goes to the user only after a read
    // without errors.
    ee.len = (u32)(userbuf - ((u8 *)useraddr + sizeof(ee)));
    ee.offset -= ee.len;
    if (!write && !ret && copy_to_user(useraddr, &ee, sizeof(ee)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

// A header with a count, then count items of size bytes filled by fill.
template <typename Hdr, typename Fill>
static int counted_out(void *useraddr, int count, size_t size, Fill fill) {
    // Callers pass on the driver's count untested, so a missing slot's -EOPNOTSUPP ends here,
    // before any memory is touched.
    if (count < 0)
        return count;
    Hdr hdr;
    // The user's header is read because fill may need its fields, such as string_set; fill then
    // stores the real count in it.
    if (copy_from_user(&hdr, useraddr, sizeof(hdr)))
        return -EFAULT;
    // The extra byte keeps the size above zero when count is 0. Three 32-byte strings take 97
    // bytes here, of which 96 are copied out.
    void *data = kzalloc((size_t)count * size + 1, GFP_USER);
    if (!data)
        return -ENOMEM;
    fill(&hdr, (u32)count, data);
    int ret = 0;
    // The items go directly behind the header. Their number comes from the driver, not from the
    // length the user sent, so user space must have made room for all of them.
    if (copy_to_user(useraddr, &hdr, sizeof(hdr)) ||
        copy_to_user((u8 *)useraddr + sizeof(hdr), data, (size_t)count * size))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

static int ethtool_set_sg(net_device *dev, u32 on) {
    const ethtool_operations *ops = dev->tool_ops;
    if (!ops->set_sg)
        return -EOPNOTSUPP;
    // Scatter-gather relies on the device doing the checksum, so it cannot go on without one of
    // the checksum bits.
    if (on && !(dev->features & CSUM_FEATURES))
        return -EINVAL;
    // TSO and UFO are built on scatter-gather and go off first; if either slot refuses, set_sg is
    // not called. When UFO is the one to fail, TSO is already off and is not restored.
    if (!on) {
        if (ops->set_tso) {
            int err = ops->set_tso(dev, 0);
            if (err)
                return err;
        }
        if (ops->set_ufo) {
            int err = ops->set_ufo(dev, 0);
            if (err)
                return err;
        }
    }
    return ops->set_sg(dev, on);
}

static int ethtool_set_tx_csum(net_device *dev, u32 on) {
    const ethtool_operations *ops = dev->tool_ops;
    if (!ops->set_tx_csum)
        return -EOPNOTSUPP;
    // Scatter-gather depends on the checksum, so it goes off first and takes TSO and UFO along.
    // -EOPNOTSUPP only means that the driver has no set_sg, and must not block the checksum
    // switch.
    if (!on) {
        int err = ethtool_set_sg(dev, 0);
        if (err && err != -EOPNOTSUPP)
            return err;
    }
    return ops->set_tx_csum(dev, on);
}

static int ethtool_get_rxnfc(net_device *dev, u32 cmd, void *useraddr) {
    const ethtool_operations *ops = dev->tool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    if (copy_from_user(&info, useraddr, sizeof(info)))
        return -EFAULT;
    void *rules = nullptr;
    size_t rules_size = 0;
    // Only this command returns an array behind the record. For the others, or with a rule_cnt of
    // 0, the slot gets a null pointer.
    if (cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt) {
        // A count whose byte size cannot be allocated is refused before
        // any size is computed from it.
        if (info.rule_cnt > (0x7fffffffu - sizeof(info)) / sizeof(u32))
            return -ENOMEM;
        // The user's count sets the size, 40 bytes for 10 rules, and the slot must keep within it.
        rules_size = info.rule_cnt * sizeof(u32);
        rules = kzalloc(rules_size, GFP_USER);
        if (!rules)
            return -ENOMEM;
    }
    int ret = ops->get_rxnfc(dev, &info, rules);
    // Any nonzero result, not just a negative one, skips both copies. The array goes out in its
    // full size; entries the slot did not fill are 0 from kzalloc.
    if (!ret && (copy_to_user(useraddr, &info, sizeof(info)) ||
                 (rules && copy_to_user((u8 *)useraddr + sizeof(info), rules, rules_size))))
        ret = -EFAULT;
    kfree(rules);
    return ret;
}

// Names the commands that any user may run; the rest need CAP_NET_ADMIN. Being a read is not
// enough: link state (10) and statistics (29) are not in the list. A new command stays privileged
// until it is added here.
static bool ethtool_open_command(u32 cmd) {
    static const u8 open_cmds[] = { 3,  7,  14, 16, 18, 20, 22, 24, 27, 30,
                                    32, 33, 35, 37, 39, 41, 45, 46, 47, 48 };
    for (u8 c : open_cmds)
        if (c == cmd)
            return true;
    return false;
}

// A read slot, or its default.
static int get_value(net_device *dev, void *useraddr, u32 cmd, u32 (*slot)(net_device *),
                     u32 (*fallback)(net_device *)) {
    if (!slot)
        slot = fallback;
    // Still null when the caller passed no fallback, as for values that have no default.
    if (!slot)
        return -EOPNOTSUPP;
    return value_out(useraddr, cmd, slot(dev));
}

// The slot is checked before user memory is read, so an unsupported command gives -EOPNOTSUPP even
// with a bad pointer.
static int set_value(net_device *dev, void *useraddr, int (*slot)(net_device *, u32)) {
    if (!slot)
        return -EOPNOTSUPP;
    u32 v;
    int err = value_in(useraddr, &v);
    return err ? err : slot(dev, v);
}

static int ethtool_run(net_device *dev, u32 cmd, void *useraddr) {
    // Must not be null, since the cases read slots without testing ops; the dispatcher sees to
    // that.
    const ethtool_operations *ops = dev->tool_ops;
    switch (cmd) {
    case 1:
        if (!ops->get_settings)
            return -EOPNOTSUPP;
        return record_out<ethtool_cmd>(useraddr, cmd,
                                       [&](ethtool_cmd *r) { return ops->get_settings(dev, r); });
    case 2:
        if (!ops->set_settings)
            return -EOPNOTSUPP;
        return record_in<ethtool_cmd>(useraddr,
                                      [&](ethtool_cmd *r) { return ops->set_settings(dev, r); });
    case 3:
        return ethtool_get_drvinfo(dev, useraddr);
    case 4:
        return ethtool_get_regs(dev, useraddr);
    case 5:
        if (!ops->get_wol)
            return -EOPNOTSUPP;
        return record_out<ethtool_wolinfo>(useraddr, cmd, [&](ethtool_wolinfo *r) {
            ops->get_wol(dev, r);
            return 0;
        });
    case 6:
        if (!ops->set_wol)
            return -EOPNOTSUPP;
        return record_in<ethtool_wolinfo>(useraddr,
                                          [&](ethtool_wolinfo *r) { return ops->set_wol(dev, r); });
    case 7:
        return get_value(dev, useraddr, cmd, ops->get_msglevel, nullptr);
    case 8: {
        if (!ops->set_msglevel)
            return -EOPNOTSUPP;
        u32 v;
        int err = value_in(useraddr, &v);
        if (!err)
            ops->set_msglevel(dev, v);
        return err;
    }
    case 9:
        return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
    case 10:
        return get_value(dev, useraddr, cmd, ops->get_link, nullptr);
    case 11:
        return ethtool_eeprom_rw(dev, useraddr, false);
    case 12:
        return ethtool_eeprom_rw(dev, useraddr, true);
    case 14:
        if (!ops->get_coalesce)
            return -EOPNOTSUPP;
        return record_out<ethtool_coalesce>(
            useraddr, cmd, [&](ethtool_coalesce *r) { return ops->get_coalesce(dev, r); });
    case 15:
        if (!ops->set_coalesce)
            return -EOPNOTSUPP;
        return record_in<ethtool_coalesce>(
            useraddr, [&](ethtool_coalesce *r) { return ops->set_coalesce(dev, r); });
    case 16:
        if (!ops->get_ringparam)
            return -EOPNOTSUPP;
        return record_out<ethtool_ringparam>(useraddr, cmd, [&](ethtool_ringparam *r) {
            ops->get_ringparam(dev, r);
            return 0;
        });
    case 17:
        if (!ops->set_ringparam)
            return -EOPNOTSUPP;
        return record_in<ethtool_ringparam>(
            useraddr, [&](ethtool_ringparam *r) { return ops->set_ringparam(dev, r); });
    case 18:
        if (!ops->get_pauseparam)
            return -EOPNOTSUPP;
        return record_out<ethtool_pauseparam>(useraddr, cmd, [&](ethtool_pauseparam *r) {
            ops->get_pauseparam(dev, r);
            return 0;
        });
    case 19:
        if (!ops->set_pauseparam)
            return -EOPNOTSUPP;
        return record_in<ethtool_pauseparam>(
            useraddr, [&](ethtool_pauseparam *r) { return ops->set_pauseparam(dev, r); });
    case 20:
        return get_value(dev, useraddr, cmd, ops->get_rx_csum, ethtool_op_get_rx_csum);
    case 21:
        return set_value(dev, useraddr, ops->set_rx_csum);
    case 22:
        return get_value(dev, useraddr, cmd, ops->get_tx_csum, ethtool_op_get_tx_csum);
    // Goes through ethtool_set_tx_csum and not set_value, so that switching off reaches the
    // offloads that depend on the checksum.
    case 23: {
        u32 v;
        int err = value_in(useraddr, &v);
        return err ? err : ethtool_set_tx_csum(dev, v);
    }
    case 24:
        return get_value(dev, useraddr, cmd, ops->get_sg, ethtool_op_get_sg);
    case 25: {
        u32 v;
        int err = value_in(useraddr, &v);
        return err ? err : ethtool_set_sg(dev, v);
    }
    case 26: {
        if (!ops->self_test)
            return -EOPNOTSUPP;
        int n = sset_count(dev, ETH_SS_TEST, ops->self_test_count);
        return counted_out<ethtool_test>(useraddr, n, sizeof(u64),
                                         [&](ethtool_test *h, u32 count, void *data) {
                                             // Replaces the user's length before the slot runs, so
                                             // driver and user see the same number of results.
                                             h->len = count;
                                             ops->self_test(dev, h, (u64 *)data);
                                         });
    }
    case 27: {
        ethtool_gstrings h;
        if (copy_from_user(&h, useraddr, sizeof(h)))
            return -EFAULT;
        if (!ops->get_strings)
            return -EOPNOTSUPP;
        // Without get_sset_count only the test and statistics sets can be counted; another set
        // gives -EINVAL, and a known set whose slot is missing gives -EOPNOTSUPP.
        int n = ops->get_sset_count ? ops->get_sset_count(dev, (int)h.string_set)
                : h.string_set == ETH_SS_TEST
                    ? (ops->self_test_count ? ops->self_test_count(dev) : -EOPNOTSUPP)
                : h.string_set == ETH_SS_STATS
                    ? (ops->get_stats_count ? ops->get_stats_count(dev) : -EOPNOTSUPP)
                    : -EINVAL;
        return counted_out<ethtool_gstrings>(useraddr, n, 32,
                                             [&](ethtool_gstrings *g, u32 count, void *data) {
                                                 g->len = count;
                                                 ops->get_strings(dev, g->string_set, (u8 *)data);
                                             });
    }
    case 28:
        return set_value(dev, useraddr, ops->phys_id);
    case 29: {
        if (!ops->get_ethtool_stats)
            return -EOPNOTSUPP;
        int n = sset_count(dev, ETH_SS_STATS, ops->get_stats_count);
        return counted_out<ethtool_stats>(useraddr, n, sizeof(u64),
                                          [&](ethtool_stats *h, u32 count, void *data) {
                                              h->n_stats = count;
                                              ops->get_ethtool_stats(dev, h, (u64 *)data);
                                          });
    }
    case 30:
        return get_value(dev, useraddr, cmd, ops->get_tso, ethtool_op_get_tso);
    case 31: {
        if (!ops->set_tso)
            return -EOPNOTSUPP;
        u32 v;
        int err = value_in(useraddr, &v);
        if (err)
            return err;
        // TSO goes on only while scatter-gather is on; switching it off needs no test.
        // ethtool_set_sg keeps the other half of this rule.
        if (v && !(dev->features & NETIF_F_SG))
            return -EINVAL;
        return ops->set_tso(dev, v);
    }
    case 32: {
        ethtool_perm_addr epaddr;
        if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
            return -EFAULT;
        // size comes in as the user's room and goes out as the address length: with room for 32
        // and a 6-byte address, 6 is reported and 6 bytes follow. Too little room is refused, not
        // cut short.
        if (epaddr.size < dev->addr_len)
            return -ETOOSMALL;
        epaddr.size = dev->addr_len;
        if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)) ||
            copy_to_user((u8 *)useraddr + sizeof(epaddr), dev->hw_addr_perm, epaddr.size))
            return -EFAULT;
        return 0;
    }
    case 33:
        return get_value(dev, useraddr, cmd, ops->get_ufo, ethtool_op_get_ufo);
    case 34: {
        if (!ops->set_ufo)
            return -EOPNOTSUPP;
        u32 v;
        int err = value_in(useraddr, &v);
        if (err)
            return err;
        // UFO asks for more than TSO: scatter-gather and also NETIF_F_HW_CSUM, so the
        // protocol-specific checksum bits are not enough.
        if (v && (!(dev->features & NETIF_F_SG) || !(dev->features & NETIF_F_HW_CSUM)))
            return -EINVAL;
        return ops->set_ufo(dev, v);
    }
    case 35:
        return value_out(useraddr, cmd, (dev->features & NETIF_F_GSO) != 0);
    // No driver slot is asked; the bit changes directly and the dispatcher announces it.
    case 36: {
        u32 v;
        int err = value_in(useraddr, &v);
        return err ? err : feature_set(dev, NETIF_F_GSO, v);
    }
    case 37:
        return get_value(dev, useraddr, cmd, ops->get_flags, ethtool_op_get_flags);
    case 38:
        return set_value(dev, useraddr, ops->set_flags);
    case 39:
        return get_value(dev, useraddr, cmd, ops->get_priv_flags, nullptr);
    case 40:
        return set_value(dev, useraddr, ops->set_priv_flags);
    case 41:
    case 45:
    case 46:
    case 47:
    case 48:
        return ethtool_get_rxnfc(dev, cmd, useraddr);
    case 42:
    case 49:
    case 50:
        if (!ops->set_rxnfc)
            return -EOPNOTSUPP;
        return record_in<ethtool_rxnfc>(useraddr,
                                        [&](ethtool_rxnfc *r) { return ops->set_rxnfc(dev, r); });
    case 43:
        return value_out(useraddr, cmd, (dev->features & NETIF_F_GRO) != 0);
    case 44: {
        u32 v;
        int err = value_in(useraddr, &v);
        if (err)
            return err;
        // get_rx_csum must exist and report on; the default that command 20 falls back to is not
        // used here.
        if (v && (!ops->get_rx_csum || !ops->get_rx_csum(dev)))
            return -EINVAL;
        return feature_set(dev, NETIF_F_GRO, v);
    }
    case 51:
        if (!ops->flash_device)
            return -EOPNOTSUPP;
        return record_in<ethtool_flash>(useraddr, [&](ethtool_flash *r) {
            // Ends the string inside the array whatever the user sent, before the driver reads it.
            r->data[sizeof(r->data) - 1] = 0;
            return ops->flash_device(dev, r);
        });
    default:
        return -EOPNOTSUPP;
    }
}

extern "C" int netdev_ethtool_dispatch(net_namespace *net, ifreq *ifr) {
    // Takes no reference, so the caller must hold the lock that keeps the device in place for the
    // whole call.
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    void *useraddr = ifr->ifr_data;
    u32 cmd;
    if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
        return -EFAULT;
    // Without a slot table only the driver information can be answered, from the parent device.
    // Past this point tool_ops is not null.
    if (!dev->tool_ops)
        return cmd == 3 ? ethtool_get_drvinfo(dev, useraddr) : -EOPNOTSUPP;
    // Checked before begin, so a refused caller never reaches the driver. An unknown command gives
    // -EPERM without the capability and -EOPNOTSUPP with it.
    if (!ethtool_open_command(cmd) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    const ethtool_operations *ops = dev->tool_ops;
    // When begin fails, neither the command nor complete runs; after a good begin, complete runs
    // whatever the command returned.
    if (ops->begin) {
        int rc = ops->begin(dev);
        if (rc < 0)
            return rc;
    }
    u32 old_features = dev->features;
    int rc = ethtool_run(dev, cmd, useraddr);
    if (ops->complete)
        ops->complete(dev);
    // Tested regardless of rc, since a failed command may have changed bits before it stopped.
    // Several bits changed by one command still give one announcement.
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}
EXPORT_KSYM(netdev_ethtool_dispatch);
