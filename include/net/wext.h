// Wireless extensions: the 0x8B00-0x8BFF commands of the device ioctls
// dispatched to a device's wireless handlers, events sent as new-link
// messages, the spy records of remote stations' link quality and
// /proc/net/wireless (net/wireless/wext.cpp).
#pragma once

#include <net/socket.h>
#include <xumel/types.h>

struct net_namespace;
struct net_device;
struct ifreq;

#define WIRELESS_EXT 22

#define SIOCIWFIRST 0x8B00
#define SIOCIWLAST 0x8BFF
#define SIOCIWFIRSTPRIV 0x8BE0
#define IWEVFIRST 0x8C00

#define SIOCSIWCOMMIT 0x8B00
#define SIOCGIWNAME 0x8B01
#define SIOCGIWPRIV 0x8B0D
#define SIOCGIWSTATS 0x8B0F
#define SIOCSIWSPY 0x8B10
#define SIOCGIWSPY 0x8B11
#define SIOCSIWTHRSPY 0x8B12
#define SIOCGIWTHRSPY 0x8B13
#define SIOCGIWSCAN 0x8B19
#define SIOCSIWESSID 0x8B1A
#define SIOCGIWESSID 0x8B1B
#define SIOCSIWNICKN 0x8B1C
#define SIOCGIWNICKN 0x8B1D
#define SIOCGIWENCODE 0x8B2B
#define SIOCSIWENCODEEXT 0x8B34
#define SIOCGIWENCODEEXT 0x8B35

#define IW_IS_SET(cmd) (!((cmd) & 0x1))
#define IW_IS_GET(cmd) ((cmd) & 0x1)

// A change was applied and needs the commit handler.
#define EIWCOMMIT EINPROGRESS

// Private argument words: type in bits 14..12, fixed-size flag, count.
#define IW_PRIV_TYPE_MASK 0x7000
#define IW_PRIV_TYPE_NONE 0x0000
#define IW_PRIV_TYPE_BYTE 0x1000
#define IW_PRIV_TYPE_CHAR 0x2000
#define IW_PRIV_TYPE_INT 0x4000
#define IW_PRIV_TYPE_FLOAT 0x5000
#define IW_PRIV_TYPE_ADDR 0x6000
#define IW_PRIV_SIZE_FIXED 0x0800
#define IW_PRIV_SIZE_MASK 0x07FF

// Quality bits of wext_quality.updated.
#define IW_QUAL_QUAL_UPDATED 0x01
#define IW_QUAL_LEVEL_UPDATED 0x02
#define IW_QUAL_NOISE_UPDATED 0x04
#define IW_QUAL_ALL_UPDATED 0x07
#define IW_QUAL_DBM 0x08

#define IW_MAX_SPY 8

// The address family of spy addresses: an Ethernet hardware address.
#define ARPHRD_ETHER 1

struct iw_point {
    void *pointer; // user memory
    u16 length;    // in tokens
    u16 flags;
};

struct iw_param {
    s32 value;
    u8 fixed;
    u8 disabled;
    u16 flags;
};

struct iw_freq {
    s32 m;
    s16 e;
    u8 i;
    u8 flags;
};

struct wext_quality {
    u8 qual;
    u8 level;
    u8 noise;
    u8 updated;
};

// The 16 bytes of request data after the device name.
union iwreq_data {
    char name[16];
    iw_point data;
    iw_param param;
    iw_freq freq;
    sockaddr ap_addr;
    wext_quality qual;
    u32 mode;
};
static_assert(sizeof(iwreq_data) == 16);

struct iwreq {
    char ifr_name[16];
    iwreq_data u;
};
static_assert(sizeof(iwreq) == 32);

struct iw_request_info {
    u16 cmd;
    u16 flags;
};

typedef int (*wext_handler)(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);

struct wext_priv_arg {
    u32 cmd;
    u16 set_args;
    u16 get_args;
    char name[16];
};
static_assert(sizeof(wext_priv_arg) == 24);

struct wext_stats {
    u16 status;
    wext_quality qual;
    struct {
        u32 nwid, code, fragment, retries, misc;
    } discard;
    u32 missed_beacon;
};
static_assert(sizeof(wext_stats) == 32);

struct wext_spy_data {
    int spy_number;
    u8 spy_address[IW_MAX_SPY][6];
    wext_quality spy_stat[IW_MAX_SPY];
    wext_quality spy_thr_low;
    wext_quality spy_thr_high;
    u8 spy_thr_under[IW_MAX_SPY];
};

// What 0x8B12 and 0x8B13 carry, and the threshold event.
struct wext_thrspy {
    sockaddr addr;
    wext_quality qual;
    wext_quality low;
    wext_quality high;
};
static_assert(sizeof(wext_thrspy) == 28);

// A device's wireless data (net_device.wireless_data) begins with this.
struct wext_public_data {
    wext_spy_data *spy_data;
};

// A device's wireless handlers (net_device.wireless_handlers).
struct wext_handlers {
    u16 num_standard;
    u16 num_private;
    u16 num_private_args;
    const wext_handler *standard; // by command - 0x8B00
    const wext_handler *private_; // by command - 0x8BE0
    const wext_priv_arg *private_args;
    wext_stats *(*get_wireless_stats)(net_device *dev);
};

extern "C" {
int wext_ioctl(net_namespace *net, ifreq *ifr, unsigned cmd, void *arg);
// The device's wireless statistics, or none.
wext_stats *wext_device_stats(net_device *dev);
void wireless_send_event(net_device *dev, unsigned cmd, iwreq_data *wrqu, const char *extra);
void wireless_spy_update(net_device *dev, const u8 *address, const wext_quality *wstats);
int iw_handler_set_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
// /proc/net/wireless of a namespace, made with the device layer's files.
int wext_proc_add(net_namespace *net);
void wext_proc_remove(net_namespace *net);
}
