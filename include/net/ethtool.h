// Ethtool: the records its commands move, the device's 47 ethtool slots,
// the dispatcher of ioctl 0x8946 and the default slots drivers may use
// (net/core/ethtool.cpp).
#pragma once

#include <xumel/mii.h>
#include <xumel/types.h>

struct net_device;
struct net_namespace;
struct ifreq;

#define ETHTOOL_BUSINFO_LEN 32

struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[ETHTOOL_BUSINFO_LEN];
    char reserved1[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);

struct ethtool_wolinfo {
    u32 cmd;
    u32 supported;
    u32 wolopts;
    u8 sopass[6];
};
static_assert(sizeof(ethtool_wolinfo) == 20);

struct ethtool_value {
    u32 cmd;
    u32 data;
};

struct ethtool_regs {
    u32 cmd;
    u32 version;
    u32 len;
    u8 data[];
};
static_assert(sizeof(ethtool_regs) == 12);

struct ethtool_eeprom {
    u32 cmd;
    u32 magic;
    u32 offset;
    u32 len;
    u8 data[];
};
static_assert(sizeof(ethtool_eeprom) == 16);

struct ethtool_coalesce {
    u32 words[23];
};
static_assert(sizeof(ethtool_coalesce) == 92);

struct ethtool_ringparam {
    u32 cmd;
    u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
    u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);

struct ethtool_pauseparam {
    u32 cmd;
    u32 autoneg;
    u32 rx_pause;
    u32 tx_pause;
};
static_assert(sizeof(ethtool_pauseparam) == 16);

struct ethtool_gstrings {
    u32 cmd;
    u32 string_set;
    u32 len;
    u8 data[];
};
static_assert(sizeof(ethtool_gstrings) == 12);

struct ethtool_test {
    u32 cmd;
    u32 flags;
    u32 reserved;
    u32 len;
    u64 data[];
};
static_assert(sizeof(ethtool_test) == 16);

struct ethtool_stats {
    u32 cmd;
    u32 n_stats;
    u64 data[];
};
static_assert(sizeof(ethtool_stats) == 8);

struct ethtool_perm_addr {
    u32 cmd;
    u32 size;
    u8 data[];
};

// Flow classification: the request, then (for the rule listing) rule_cnt
// 32-bit rule locations.
struct ethtool_rxnfc {
    u32 cmd;
    u32 flow_type;
    u64 data;
    u32 rule_cnt;
    u32 rule_locs[];
};
static_assert(sizeof(ethtool_rxnfc) == 24);

struct ethtool_flash {
    u32 cmd;
    u32 region;
    char data[128];
};
static_assert(sizeof(ethtool_flash) == 136);

// String sets.
enum : int { ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2 };

#define ETHTOOL_GRXCLSRLALL 48
#define ETHTOOL_ERR_SNAPSHOT_LEN 40

struct ethtool_operations {
    int (*get_settings)(net_device *dev, ethtool_cmd *cmd);
    int (*set_settings)(net_device *dev, ethtool_cmd *cmd);
    void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
    int (*get_regs_len)(net_device *dev);
    void (*get_regs)(net_device *dev, ethtool_regs *regs, void *p);
    void (*get_wol)(net_device *dev, ethtool_wolinfo *wol);
    int (*set_wol)(net_device *dev, ethtool_wolinfo *wol);
    u32 (*get_msglevel)(net_device *dev);
    void (*set_msglevel)(net_device *dev, u32 level);
    int (*nway_reset)(net_device *dev);
    u32 (*get_link)(net_device *dev);
    int (*get_eeprom_len)(net_device *dev);
    int (*get_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
    int (*set_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *data);
    int (*get_coalesce)(net_device *dev, ethtool_coalesce *c);
    int (*set_coalesce)(net_device *dev, ethtool_coalesce *c);
    void (*get_ringparam)(net_device *dev, ethtool_ringparam *r);
    int (*set_ringparam)(net_device *dev, ethtool_ringparam *r);
    void (*get_pauseparam)(net_device *dev, ethtool_pauseparam *p);
    int (*set_pauseparam)(net_device *dev, ethtool_pauseparam *p);
    u32 (*get_rx_csum)(net_device *dev);
    int (*set_rx_csum)(net_device *dev, u32 on);
    u32 (*get_tx_csum)(net_device *dev);
    int (*set_tx_csum)(net_device *dev, u32 on);
    u32 (*get_sg)(net_device *dev);
    int (*set_sg)(net_device *dev, u32 on);
    u32 (*get_tso)(net_device *dev);
    int (*set_tso)(net_device *dev, u32 on);
    void (*self_test)(net_device *dev, ethtool_test *test, u64 *data);
    void (*get_strings)(net_device *dev, u32 stringset, u8 *data);
    int (*phys_id)(net_device *dev, u32 seconds);
    void (*get_ethtool_stats)(net_device *dev, ethtool_stats *stats, u64 *data);
    int (*begin)(net_device *dev);
    void (*complete)(net_device *dev);
    u32 (*get_ufo)(net_device *dev);
    int (*set_ufo)(net_device *dev, u32 on);
    u32 (*get_flags)(net_device *dev);
    int (*set_flags)(net_device *dev, u32 flags);
    u32 (*get_priv_flags)(net_device *dev);
    int (*set_priv_flags)(net_device *dev, u32 flags);
    int (*get_sset_count)(net_device *dev, int sset);
    int (*self_test_count)(net_device *dev);
    int (*get_stats_count)(net_device *dev);
    int (*get_rxnfc)(net_device *dev, ethtool_rxnfc *info, void *rule_locs);
    int (*set_rxnfc)(net_device *dev, ethtool_rxnfc *info);
    int (*flash_device)(net_device *dev, ethtool_flash *flash);
    void (*get_err_snapshot)(net_device *dev, u8 *snapshot);
};

extern "C" {
// Ioctl 0x8946 on the device the request names; the caller holds the
// routing-netlink lock. The request's data word points at the command.
int netdev_ethtool_dispatch(net_namespace *net, ifreq *ifr);

u32 ethtool_op_get_link(net_device *dev);
u32 ethtool_op_get_rx_csum(net_device *dev);
u32 ethtool_op_get_tx_csum(net_device *dev);
int ethtool_op_set_tx_csum(net_device *dev, u32 on);
int ethtool_op_set_tx_hw_csum(net_device *dev, u32 on);
int ethtool_op_set_tx_ipv6_csum(net_device *dev, u32 on);
u32 ethtool_op_get_sg(net_device *dev);
int ethtool_op_set_sg(net_device *dev, u32 on);
u32 ethtool_op_get_tso(net_device *dev);
int ethtool_op_set_tso(net_device *dev, u32 on);
u32 ethtool_op_get_ufo(net_device *dev);
int ethtool_op_set_ufo(net_device *dev, u32 on);
u32 ethtool_op_get_flags(net_device *dev);
int ethtool_op_set_flags(net_device *dev, u32 flags);
}
