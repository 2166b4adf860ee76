// A wireless driver of the test image for the user programs: the device
// xtw0 with a name, mode, network name, scan results, keys, statistics, a
// spy record and a private table (integers, bytes, a spy report and an
// event of a given command). Left registered and up.
#include <net/wext.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

// Plays a wireless driver whose state is this one static record: set handlers store into it and
// get handlers copy it back, so a program can read what it wrote. The wireless core picks a
// handler by command number from xw_standard or xw_private, and xw_handlers ties both tables to
// the statistics. The single case fills the tables, hooks them to a device and registers it.
// Nothing here unregisters it, so everything the device points to has static storage.
static struct {
    u32 mode;
    char essid[33];
    int essid_len;
    int commits;
    int priv_int;
    // Must stay as long as the 32 bytes declared for setbytes and getbytes, since both handlers
    // copy the whole array.
    u8 priv_bytes[32];
    u16 key_len;
} xw;

static wext_spy_data xw_spy;
static wext_public_data xw_public = {&xw_spy};
static wext_stats xw_stats;

static int xw_commit(net_device *, iw_request_info *, iwreq_data *, char *) {
    xw.commits++;
    return 0;
}
static int xw_get_name(net_device *, iw_request_info *, iwreq_data *w, char *) {
    strcpy(w->name, "IEEE 802.11xt");
    return 0;
}
static int xw_set_mode(net_device *, iw_request_info *, iwreq_data *w, char *) {
    xw.mode = w->mode;
    // Not a failure: this code asks the wireless core to run the commit handler, which counts the
    // call.
    return -EIWCOMMIT;
}
static int xw_get_mode(net_device *, iw_request_info *, iwreq_data *w, char *) {
    w->mode = xw.mode;
    return 0;
}
// As many bytes as asked for: byte i is i & 0xff.
static int xw_get_scan(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
    // The length is left as the caller gave it, so the whole buffer goes back; of 300 bytes the
    // last, i = 299, is 43.
    for (int i = 0; i < w->data.length; i++)
        extra[i] = (char)i;
    return 0;
}
static int xw_set_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
    // The length is kept beside the bytes because no terminator is stored; the get handler returns
    // exactly that many.
    xw.essid_len = w->data.length;
    memcpy(xw.essid, extra, (size_t)w->data.length);
    return 0;
}
static int xw_get_essid(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
    memcpy(extra, xw.essid, (size_t)xw.essid_len);
    w->data.length = (u16)xw.essid_len;
    return 0;
}
// The key is not stored; the call only leads to a commit, and the get handler below reports length
// 0.
static int xw_set_encode(net_device *, iw_request_info *, iwreq_data *, char *) { return -EIWCOMMIT; }
static int xw_get_encode(net_device *, iw_request_info *, iwreq_data *w, char *) {
    w->data.length = 0;
    return 0;
}
static int xw_set_encodeext(net_device *, iw_request_info *, iwreq_data *, char *extra) {
    // Just the two-byte key length is kept, not the key.
    memcpy(&xw.key_len, extra + 38, 2);
    return 0;
}

static int xw_set_int(net_device *, iw_request_info *, iwreq_data *, char *extra) {
    memcpy(&xw.priv_int, extra, 4);
    return 0;
}
static int xw_get_int(net_device *, iw_request_info *, iwreq_data *, char *extra) {
    memcpy(extra, &xw.priv_int, 4);
    return 0;
}
static int xw_set_bytes(net_device *, iw_request_info *, iwreq_data *w, char *extra) {
    memcpy(xw.priv_bytes, extra, sizeof(xw.priv_bytes));
    return 0;
}
static int xw_get_bytes(net_device *, iw_request_info *, iwreq_data *, char *extra) {
    memcpy(extra, xw.priv_bytes, sizeof(xw.priv_bytes));
    return 0;
}
// The station's address, then the level it was heard at.
static int xw_spy_report(net_device *dev, iw_request_info *, iwreq_data *, char *extra) {
    // Bytes 0 to 5 are the address and byte 6 the level; the eighth byte of the fixed-size
    // argument is not read.
    wext_quality q = {10, (u8)extra[6], 0, IW_QUAL_ALL_UPDATED};
    wireless_spy_update(dev, (const u8 *)extra, &q);
    return 0;
}
static int xw_send_event(net_device *dev, iw_request_info *, iwreq_data *, char *extra) {
    iwreq_data w;
    // The event carries no data of its own: a zeroed body and no extra bytes, under the command
    // the caller chose.
    memset(&w, 0, sizeof(w));
    int cmd;
    memcpy(&cmd, extra, 4);
    wireless_send_event(dev, (unsigned)cmd, &w, nullptr);
    return 0;
}

static wext_stats *xw_get_stats(net_device *) { return &xw_stats; }

// Indexed by the command's offset from the first wireless ioctl; slots not filled at registration
// stay null.
static wext_handler xw_standard[0x37];
// Entry n serves command 0x8BE0 + n. The null at 5 keeps sendevent at 0x8BE6, an even number, as
// wireless extensions use for commands that set.
static const wext_handler xw_private[] = {xw_set_int, xw_get_int, xw_set_bytes, xw_get_bytes,
                                          xw_spy_report, nullptr, xw_send_event};
// The second column describes what a command takes, the third what it returns. The unused 0x8BE5
// has no entry, so there are six here against seven handlers.
static const wext_priv_arg xw_private_args[] = {
    {0x8BE0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, 0, "setint"},
    {0x8BE1, 0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, "getint"},
    {0x8BE2, IW_PRIV_TYPE_BYTE | 32, 0, "setbytes"},
    {0x8BE3, 0, IW_PRIV_TYPE_BYTE | 32, "getbytes"},
    {0x8BE4, IW_PRIV_TYPE_BYTE | IW_PRIV_SIZE_FIXED | 8, 0, "spyreport"},
    {0x8BE6, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, 0, "sendevent"},
};
// The first number is the length of xw_standard and has to change with it.
static wext_handlers xw_handlers = {
    0x37, sizeof(xw_private) / sizeof(xw_private[0]), sizeof(xw_private_args) / sizeof(xw_private_args[0]),
    xw_standard, xw_private, xw_private_args, xw_get_stats,
};

static void wext_driver_register(xtest *t) {
    xw_standard[0x00] = xw_commit;
    xw_standard[0x01] = xw_get_name;
    xw_standard[0x06] = xw_set_mode;
    xw_standard[0x07] = xw_get_mode;
    xw_standard[0x10] = iw_handler_set_spy;
    xw_standard[0x11] = iw_handler_get_spy;
    xw_standard[0x12] = iw_handler_set_thrspy;
    xw_standard[0x13] = iw_handler_get_thrspy;
    xw_standard[0x19] = xw_get_scan;
    xw_standard[0x1A] = xw_set_essid;
    xw_standard[0x1B] = xw_get_essid;
    xw_standard[0x2A] = xw_set_encode;
    xw_standard[0x2B] = xw_get_encode;
    xw_standard[0x34] = xw_set_encodeext;
    xw_stats.status = 0x1234;
    xw_stats.qual = {70, 200, 150, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM};
    // Distinct values, so a reader that mixes up two counters shows it.
    xw_stats.discard = {1, 2, 3, 4, 5};
    xw_stats.missed_beacon = 6;
    net_device *dev = xt_netdev_alloc("xtw%d", 1, 90);
    XT_ASSERT(t, dev);
    // Both pointers are set before registration makes the device visible; the iw_handler spy
    // functions reach xw_spy through wireless_data.
    dev->wireless_handlers = &xw_handlers;
    dev->wireless_data = &xw_public;
    XT_ASSERT(t, register_netdev(dev) == 0);
    // The name comes from a pattern, so this holds only while no other xtw device exists.
    XT_EXPECT_STREQ(t, dev->name, "xtw0");
    XT_EXPECT_EQ(t, xt_netdev_up(dev), 0);
}

XTEST_SUITE(wext_xt_driver, XTEST_CASE(wext_driver_register));
