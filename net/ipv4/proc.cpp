// The IPv4 statistics files of every namespace: /proc/net/snmp with the
// MIB groups, /proc/net/netstat with the extended TCP and IP counters, and
// /proc/net/sockstat with socket and memory use.
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/raw.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file_net.h>
#include <xumel/softirq.h>

#include "ip_internal.h"

// Renders three text files from kernel counters, with one show callback per file, each working on
// the namespace the file was opened in. Tables of names and counter indexes drive most of the
// output: one pass writes the header line and a second writes the values, so columns match while
// both passes use the same table. The ICMP lines are built by hand from two counter arrays, and
// the socket file reads live gauges, some per namespace and some system-wide. Setup creates the
// three entries in a namespace and teardown removes them.
struct snmp_mib_name {
    const char *name;
    int entry;
};
// The initializer is positional, so the label comes first and the counter index second, as the
// struct declares them.
#define SNMP_MIB_ITEM(n, e) { n, e }
// The null name is what ends a walk over a table. The entry of 0 is not tested by the loops, so a
// real row may use index 0, but a table without this last row would be read past its end.
#define SNMP_MIB_SENTINEL { nullptr, 0 }

// Row order is column order on the Ip line, after the two columns that the show callback prints
// itself. Programs may find a column by its label or by its position, so moving or renaming a row
// changes what they read.
static const snmp_mib_name snmp4_ipstats_list[] = {
    SNMP_MIB_ITEM("InReceives", IPSTATS_MIB_INRECEIVES),
    SNMP_MIB_ITEM("InHdrErrors", IPSTATS_MIB_INHDRERRORS),
    SNMP_MIB_ITEM("InAddrErrors", IPSTATS_MIB_INADDRERRORS),
    SNMP_MIB_ITEM("ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
    SNMP_MIB_ITEM("InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
    SNMP_MIB_ITEM("InDiscards", IPSTATS_MIB_INDISCARDS),
    SNMP_MIB_ITEM("InDelivers", IPSTATS_MIB_INDELIVERS),
    SNMP_MIB_ITEM("OutRequests", IPSTATS_MIB_OUTREQUESTS),
    SNMP_MIB_ITEM("OutDiscards", IPSTATS_MIB_OUTDISCARDS),
    SNMP_MIB_ITEM("OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
    SNMP_MIB_ITEM("ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
    SNMP_MIB_ITEM("ReasmReqds", IPSTATS_MIB_REASMREQDS),
    SNMP_MIB_ITEM("ReasmOKs", IPSTATS_MIB_REASMOKS),
    SNMP_MIB_ITEM("ReasmFails", IPSTATS_MIB_REASMFAILS),
    SNMP_MIB_ITEM("FragOKs", IPSTATS_MIB_FRAGOKS),
    SNMP_MIB_ITEM("FragFails", IPSTATS_MIB_FRAGFAILS),
    SNMP_MIB_ITEM("FragCreates", IPSTATS_MIB_FRAGCREATES),
    SNMP_MIB_SENTINEL,
};

// The ICMP types shown by name.
static const struct {
    // The ICMP type number, used directly as the slot of received messages and added to
    // ICMPMSG_MIB_OUT for sent ones. Zero is a real type here (EchoReps), so it can't mark the end
    // of the table.
    int index;
    // Printed with "In" or "Out" in front, so one row gives two columns. A null name ends the
    // loops; the -1 beside it is not used as an index.
    const char *name;
} icmpmibmap[] = {
    { 3, "DestUnreachs" }, { 11, "TimeExcds" }, { 12, "ParmProbs" }, { 4, "SrcQuenchs" },
    { 5, "Redirects" },    { 8, "Echos" },      { 0, "EchoReps" },   { 13, "Timestamps" },
    { 14, "TimestampReps" }, { 17, "AddrMasks" }, { 18, "AddrMaskReps" }, { -1, nullptr },
};

// Names go through snmp_names, but the values have a loop of their own in the show callback,
// because the MaxConn row is printed as a signed number.
static const snmp_mib_name snmp4_tcp_list[] = {
    SNMP_MIB_ITEM("RtoAlgorithm", TCP_MIB_RTOALGORITHM),
    SNMP_MIB_ITEM("RtoMin", TCP_MIB_RTOMIN),
    SNMP_MIB_ITEM("RtoMax", TCP_MIB_RTOMAX),
    SNMP_MIB_ITEM("MaxConn", TCP_MIB_MAXCONN),
    SNMP_MIB_ITEM("ActiveOpens", TCP_MIB_ACTIVEOPENS),
    SNMP_MIB_ITEM("PassiveOpens", TCP_MIB_PASSIVEOPENS),
    SNMP_MIB_ITEM("AttemptFails", TCP_MIB_ATTEMPTFAILS),
    SNMP_MIB_ITEM("EstabResets", TCP_MIB_ESTABRESETS),
    SNMP_MIB_ITEM("CurrEstab", TCP_MIB_CURRESTAB),
    SNMP_MIB_ITEM("InSegs", TCP_MIB_INSEGS),
    SNMP_MIB_ITEM("OutSegs", TCP_MIB_OUTSEGS),
    SNMP_MIB_ITEM("RetransSegs", TCP_MIB_RETRANSSEGS),
    SNMP_MIB_ITEM("InErrs", TCP_MIB_INERRS),
    SNMP_MIB_ITEM("OutRsts", TCP_MIB_OUTRSTS),
    SNMP_MIB_SENTINEL,
};

// Serves both the Udp and the UdpLite lines, which differ only in the counter array they read. A
// row added here shows up in both.
static const snmp_mib_name snmp4_udp_list[] = {
    SNMP_MIB_ITEM("InDatagrams", UDP_MIB_INDATAGRAMS),
    SNMP_MIB_ITEM("NoPorts", UDP_MIB_NOPORTS),
    SNMP_MIB_ITEM("InErrors", UDP_MIB_INERRORS),
    SNMP_MIB_ITEM("OutDatagrams", UDP_MIB_OUTDATAGRAMS),
    SNMP_MIB_ITEM("RcvbufErrors", UDP_MIB_RCVBUFERRORS),
    SNMP_MIB_ITEM("SndbufErrors", UDP_MIB_SNDBUFERRORS),
    SNMP_MIB_SENTINEL,
};

// The label is what readers see and need not match the constant: "TW" reads EXT_MIB_TIMEWAITED,
// for example. These rows index ipv4_ext_mib, so an index from another counter group would
// silently print an unrelated counter.
static const snmp_mib_name snmp4_net_list[] = {
    SNMP_MIB_ITEM("SyncookiesSent", EXT_MIB_SYNCOOKIESSENT),
    SNMP_MIB_ITEM("SyncookiesRecv", EXT_MIB_SYNCOOKIESRECV),
    SNMP_MIB_ITEM("SyncookiesFailed", EXT_MIB_SYNCOOKIESFAILED),
    SNMP_MIB_ITEM("EmbryonicRsts", EXT_MIB_EMBRYONICRSTS),
    SNMP_MIB_ITEM("PruneCalled", EXT_MIB_PRUNECALLED),
    SNMP_MIB_ITEM("RcvPruned", EXT_MIB_RCVPRUNED),
    SNMP_MIB_ITEM("OfoPruned", EXT_MIB_OFOPRUNED),
    SNMP_MIB_ITEM("OutOfWindowIcmps", EXT_MIB_OUTOFWINDOWICMPS),
    SNMP_MIB_ITEM("LockDroppedIcmps", EXT_MIB_LOCKDROPPEDICMPS),
    SNMP_MIB_ITEM("ArpFilter", EXT_MIB_ARPFILTER),
    SNMP_MIB_ITEM("TW", EXT_MIB_TIMEWAITED),
    SNMP_MIB_ITEM("TWRecycled", EXT_MIB_TIMEWAITRECYCLED),
    SNMP_MIB_ITEM("TWKilled", EXT_MIB_TIMEWAITKILLED),
    SNMP_MIB_ITEM("PAWSPassive", EXT_MIB_PAWSPASSIVEREJECTED),
    SNMP_MIB_ITEM("PAWSActive", EXT_MIB_PAWSACTIVEREJECTED),
    SNMP_MIB_ITEM("PAWSEstab", EXT_MIB_PAWSESTABREJECTED),
    SNMP_MIB_ITEM("DelayedACKs", EXT_MIB_DELAYEDACKS),
    SNMP_MIB_ITEM("DelayedACKLocked", EXT_MIB_DELAYEDACKLOCKED),
    SNMP_MIB_ITEM("DelayedACKLost", EXT_MIB_DELAYEDACKLOST),
    SNMP_MIB_ITEM("ListenOverflows", EXT_MIB_LISTENOVERFLOWS),
    SNMP_MIB_ITEM("ListenDrops", EXT_MIB_LISTENDROPS),
    SNMP_MIB_ITEM("TCPPrequeued", EXT_MIB_TCPPREQUEUED),
    SNMP_MIB_ITEM("TCPDirectCopyFromBacklog", EXT_MIB_TCPDIRECTCOPYFROMBACKLOG),
    SNMP_MIB_ITEM("TCPDirectCopyFromPrequeue", EXT_MIB_TCPDIRECTCOPYFROMPREQUEUE),
    SNMP_MIB_ITEM("TCPPrequeueDropped", EXT_MIB_TCPPREQUEUEDROPPED),
    SNMP_MIB_ITEM("TCPHPHits", EXT_MIB_TCPHPHITS),
    SNMP_MIB_ITEM("TCPHPHitsToUser", EXT_MIB_TCPHPHITSTOUSER),
    SNMP_MIB_ITEM("TCPPureAcks", EXT_MIB_TCPPUREACKS),
    SNMP_MIB_ITEM("TCPHPAcks", EXT_MIB_TCPHPACKS),
    SNMP_MIB_ITEM("TCPRenoRecovery", EXT_MIB_TCPRENORECOVERY),
    SNMP_MIB_ITEM("TCPSackRecovery", EXT_MIB_TCPSACKRECOVERY),
    SNMP_MIB_ITEM("TCPSACKReneging", EXT_MIB_TCPSACKRENEGING),
    SNMP_MIB_ITEM("TCPFACKReorder", EXT_MIB_TCPFACKREORDER),
    SNMP_MIB_ITEM("TCPSACKReorder", EXT_MIB_TCPSACKREORDER),
    SNMP_MIB_ITEM("TCPRenoReorder", EXT_MIB_TCPRENOREORDER),
    SNMP_MIB_ITEM("TCPTSReorder", EXT_MIB_TCPTSREORDER),
    SNMP_MIB_ITEM("TCPFullUndo", EXT_MIB_TCPFULLUNDO),
    SNMP_MIB_ITEM("TCPPartialUndo", EXT_MIB_TCPPARTIALUNDO),
    SNMP_MIB_ITEM("TCPDSACKUndo", EXT_MIB_TCPDSACKUNDO),
    SNMP_MIB_ITEM("TCPLossUndo", EXT_MIB_TCPLOSSUNDO),
    SNMP_MIB_ITEM("TCPLoss", EXT_MIB_TCPLOSS),
    SNMP_MIB_ITEM("TCPLostRetransmit", EXT_MIB_TCPLOSTRETRANSMIT),
    SNMP_MIB_ITEM("TCPRenoFailures", EXT_MIB_TCPRENOFAILURES),
    SNMP_MIB_ITEM("TCPSackFailures", EXT_MIB_TCPSACKFAILURES),
    SNMP_MIB_ITEM("TCPLossFailures", EXT_MIB_TCPLOSSFAILURES),
    SNMP_MIB_ITEM("TCPFastRetrans", EXT_MIB_TCPFASTRETRANS),
    SNMP_MIB_ITEM("TCPForwardRetrans", EXT_MIB_TCPFORWARDRETRANS),
    SNMP_MIB_ITEM("TCPSlowStartRetrans", EXT_MIB_TCPSLOWSTARTRETRANS),
    SNMP_MIB_ITEM("TCPTimeouts", EXT_MIB_TCPTIMEOUTS),
    SNMP_MIB_ITEM("TCPRenoRecoveryFail", EXT_MIB_TCPRENORECOVERYFAIL),
    SNMP_MIB_ITEM("TCPSackRecoveryFail", EXT_MIB_TCPSACKRECOVERYFAIL),
    SNMP_MIB_ITEM("TCPSchedulerFailed", EXT_MIB_TCPSCHEDULERFAILED),
    SNMP_MIB_ITEM("TCPRcvCollapsed", EXT_MIB_TCPRCVCOLLAPSED),
    SNMP_MIB_ITEM("TCPDSACKOldSent", EXT_MIB_TCPDSACKOLDSENT),
    SNMP_MIB_ITEM("TCPDSACKOfoSent", EXT_MIB_TCPDSACKOFOSENT),
    SNMP_MIB_ITEM("TCPDSACKRecv", EXT_MIB_TCPDSACKRECV),
    SNMP_MIB_ITEM("TCPDSACKOfoRecv", EXT_MIB_TCPDSACKOFORECV),
    SNMP_MIB_ITEM("TCPAbortOnSyn", EXT_MIB_TCPABORTONSYN),
    SNMP_MIB_ITEM("TCPAbortOnData", EXT_MIB_TCPABORTONDATA),
    SNMP_MIB_ITEM("TCPAbortOnClose", EXT_MIB_TCPABORTONCLOSE),
    SNMP_MIB_ITEM("TCPAbortOnMemory", EXT_MIB_TCPABORTONMEMORY),
    SNMP_MIB_ITEM("TCPAbortOnTimeout", EXT_MIB_TCPABORTONTIMEOUT),
    SNMP_MIB_ITEM("TCPAbortOnLinger", EXT_MIB_TCPABORTONLINGER),
    SNMP_MIB_ITEM("TCPAbortFailed", EXT_MIB_TCPABORTFAILED),
    SNMP_MIB_ITEM("TCPMemoryPressures", EXT_MIB_TCPMEMORYPRESSURES),
    SNMP_MIB_ITEM("TCPSACKDiscard", EXT_MIB_TCPSACKDISCARD),
    SNMP_MIB_ITEM("TCPDSACKIgnoredOld", EXT_MIB_TCPDSACKIGNOREDOLD),
    SNMP_MIB_ITEM("TCPDSACKIgnoredNoUndo", EXT_MIB_TCPDSACKIGNOREDNOUNDO),
    SNMP_MIB_ITEM("TCPSpuriousRTOs", EXT_MIB_TCPSPURIOUSRTOS),
    SNMP_MIB_ITEM("TCPMD5NotFound", EXT_MIB_TCPMD5NOTFOUND),
    SNMP_MIB_ITEM("TCPMD5Unexpected", EXT_MIB_TCPMD5UNEXPECTED),
    SNMP_MIB_ITEM("TCPSackShifted", EXT_MIB_SACKSHIFTED),
    SNMP_MIB_ITEM("TCPSackMerged", EXT_MIB_SACKMERGED),
    SNMP_MIB_ITEM("TCPSackShiftFallback", EXT_MIB_SACKSHIFTFALLBACK),
    SNMP_MIB_SENTINEL,
};

// These rows index the same ipv4_ip_mib array as the Ip line of the snmp file, but are printed in
// netstat, which leaves the set of Ip columns in snmp as it is.
static const snmp_mib_name snmp4_ipextstats_list[] = {
    SNMP_MIB_ITEM("InNoRoutes", IPSTATS_MIB_INNOROUTES),
    SNMP_MIB_ITEM("InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
    SNMP_MIB_ITEM("InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
    SNMP_MIB_ITEM("OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
    SNMP_MIB_ITEM("InBcastPkts", IPSTATS_MIB_INBCASTPKTS),
    SNMP_MIB_ITEM("OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS),
    SNMP_MIB_ITEM("InOctets", IPSTATS_MIB_INOCTETS),
    SNMP_MIB_ITEM("OutOctets", IPSTATS_MIB_OUTOCTETS),
    SNMP_MIB_ITEM("InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
    SNMP_MIB_ITEM("OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
    SNMP_MIB_ITEM("InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
    SNMP_MIB_ITEM("OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
    SNMP_MIB_SENTINEL,
};

// Puts a space before each name, so callers write their line prefix without a trailing space and
// end the line themselves.
static void snmp_names(seq_file *seq, const snmp_mib_name *list) {
    for (; list->name; list++)
        seq_printf(seq, " %s", list->name);
}
// Must be given the list that snmp_names got for the same line, or values land under the wrong
// names. Each counter is folded from its per-CPU parts as it is printed, so a line is not one
// consistent snapshot: traffic may move later columns while earlier ones are already written.
static void snmp_values(seq_file *seq, u32 *const pair[2], const snmp_mib_name *list) {
    for (; list->name; list++)
        seq_printf(seq, " %lu", (unsigned long)snmp_fold_field(pair, list->entry));
}

// Up to 16 non-zero message slots as an IcmpMsg pair of lines.
static void icmpmsg_put_group(seq_file *seq, const int *type, const unsigned long *vals, int count) {
    // Reached when no slot is non-zero, or when their number is an exact multiple of 16 and the
    // last full group is already out. Without this test two bare prefixes would be printed.
    if (!count)
        return;
    // The newline comes first because the line before is still open. The group leaves its own last
    // line open in the same way for whoever prints next.
    seq_puts(seq, "\nIcmpMsg:");
    // A slot number holds direction and type together: slot 3 prints as InType3, and slot
    // ICMPMSG_MIB_OUT + 3 as OutType3.
    for (int j = 0; j < count; j++)
        seq_printf(seq, " %sType%u", type[j] & ICMPMSG_MIB_OUT ? "Out" : "In", type[j] & 255);
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; j++)
        seq_printf(seq, " %lu", vals[j]);
}

// Collects non-zero slots and prints them in groups, so lines stay short and unused types cost
// nothing. With 20 non-zero slots the loop prints a group of 16 and the final call prints the
// remaining 4. Header and values for a group come from the same two arrays.
static void icmpmsg_put(seq_file *seq, net_namespace *net) {
    enum { PERLINE = 16 };
    int type[PERLINE];
    unsigned long vals[PERLINE];
    int count = 0;
    for (int i = 0; i < (int)ICMPMSG_MIB_SLOTS; i++) {
        // Read once and kept, so the value tested against zero is the one printed even if the
        // counter moves meanwhile.
        unsigned long val = snmp_fold_field(net->ipv4_icmpmsg_mib, i);
        if (!val)
            continue;
        type[count] = i;
        vals[count++] = val;
        // The group has to be flushed and count reset before the next slot is stored, because
        // index 16 would lie past the end of both arrays.
        if (count == PERLINE) {
            icmpmsg_put_group(seq, type, vals, count);
            count = 0;
        }
    }
    icmpmsg_put_group(seq, type, vals, count);
}

// Writes 26 columns: two totals and the 11 mapped types for input, then the same for output. The
// four header steps and the four value steps must keep the same order, since nothing else ties a
// value to its name.
static void icmp_put(seq_file *seq, net_namespace *net) {
    seq_puts(seq, "\nIcmp: InMsgs InErrors");
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " In%s", icmpmibmap[i].name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " Out%s", icmpmibmap[i].name);
    // Totals and errors come from ipv4_icmp_mib, while the counts by type come from
    // ipv4_icmpmsg_mib. A message of a type outside the map can therefore show in IcmpMsg without
    // having a column here.
    seq_printf(seq, "\nIcmp: %lu %lu", (unsigned long)snmp_fold_field(net->ipv4_icmp_mib, ICMP_MIB_INMSGS),
               (unsigned long)snmp_fold_field(net->ipv4_icmp_mib, ICMP_MIB_INERRORS));
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " %lu", (unsigned long)snmp_fold_field(net->ipv4_icmpmsg_mib, icmpmibmap[i].index));
    seq_printf(seq, " %lu %lu", (unsigned long)snmp_fold_field(net->ipv4_icmp_mib, ICMP_MIB_OUTMSGS),
               (unsigned long)snmp_fold_field(net->ipv4_icmp_mib, ICMP_MIB_OUTERRORS));
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " %lu",
                   (unsigned long)snmp_fold_field(net->ipv4_icmpmsg_mib, ICMPMSG_MIB_OUT + icmpmibmap[i].index));
}

// Builds the whole file in one call. Each block after the first begins with a newline that closes
// the line before it, so blocks can't be reordered without care for the first prefix and the final
// newline.
static int ipv4_snmp_file_show(seq_file *seq, void *v) {
    net_namespace *net = seq_file_single_net(seq);
    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    snmp_names(seq, snmp4_ipstats_list);
    // The flag becomes the MIB's own coding, 1 for forwarding and 2 for not forwarding, so a
    // stored 0 prints as 2. The constants count from 1 and the array from 0, hence the minus one.
    // The TTL is a global setting, not one of this namespace.
    seq_printf(seq, "\nIp: %d %d", net->devconf_all->data[IPV4_DEVCONF_FORWARDING - 1] ? 1 : 2,
               sysctl_ip_default_ttl);
    snmp_values(seq, net->ipv4_ip_mib, snmp4_ipstats_list);

    icmp_put(seq, net);
    icmpmsg_put(seq, net);

    seq_puts(seq, "\nTcp:");
    snmp_names(seq, snmp4_tcp_list);
    seq_puts(seq, "\nTcp:");
    // This loop stands in for snmp_values so that one row can be treated apart. It walks the same
    // list as the names above and must print exactly one value for each row.
    for (const snmp_mib_name *t = snmp4_tcp_list; t->name; t++) {
        u32 val = snmp_fold_field(net->ipv4_tcp_mib, t->entry);
        // Going through s32 restores the sign before the value is widened: a stored 0xFFFFFFFF
        // prints as -1, while a direct cast to a 64-bit long would give 4294967295.
        if (t->entry == TCP_MIB_MAXCONN)
            seq_printf(seq, " %ld", (long)(s32)val);
        else
            seq_printf(seq, " %lu", (unsigned long)val);
    }

    seq_puts(seq, "\nUdp:");
    snmp_names(seq, snmp4_udp_list);
    seq_puts(seq, "\nUdp:");
    snmp_values(seq, net->ipv4_udp_mib, snmp4_udp_list);

    seq_puts(seq, "\nUdpLite:");
    snmp_names(seq, snmp4_udp_list);
    seq_puts(seq, "\nUdpLite:");
    snmp_values(seq, net->ipv4_udplite_mib, snmp4_udp_list);
    // Closes the last line, which the blocks above leave open.
    seq_putc(seq, '\n');
    return 0;
}

// Follows the same pattern of names and then values over one table, for two counter groups held in
// different arrays of the namespace.
static int ipv4_netstat_file_show(seq_file *seq, void *v) {
    net_namespace *net = seq_file_single_net(seq);
    seq_puts(seq, "TcpExt:");
    snmp_names(seq, snmp4_net_list);
    seq_puts(seq, "\nTcpExt:");
    snmp_values(seq, net->ipv4_ext_mib, snmp4_net_list);
    seq_puts(seq, "\nIpExt:");
    snmp_names(seq, snmp4_ipextstats_list);
    seq_puts(seq, "\nIpExt:");
    snmp_values(seq, net->ipv4_ip_mib, snmp4_ipextstats_list);
    seq_putc(seq, '\n');
    return 0;
}

// The inuse and FRAG figures are asked for by namespace, but orphan, tw, alloc and mem come from
// global variables. Inside a namespace the TCP line can therefore show more allocated sockets than
// that namespace uses.
static int ipv4_sockstat_file_show(seq_file *seq, void *v) {
    net_namespace *net = seq_file_single_net(seq);
    int orphans, sockets;
    // With bottom halves off, softirq work on this CPU can't run between the two reads, which
    // keeps them close together. Other CPUs may still change either value.
    local_bh_disable();
    orphans = atomic_read(&tcp_orphan_count);
    sockets = (int)tcp_sockets_allocated;
    local_bh_enable();
    sockstat_print_sockets_used(seq);
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", sock_prot_inuse_get(net, &tcp_prot), orphans,
               tcp_death_row.tw_count, sockets, atomic_read(&tcp_memory_allocated));
    seq_printf(seq, "UDP: inuse %d mem %d\n", sock_prot_inuse_get(net, &udp_prot),
               atomic_read(&udp_memory_allocated));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_proto));
    seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_queue_count(net), ip_frag_memory(net));
    return 0;
}

static int ipv4_snmp_file_open(inode *ino, file *f) { return single_open_net(ino, f, ipv4_snmp_file_show); }
static int ipv4_netstat_file_open(inode *ino, file *f) { return single_open_net(ino, f, ipv4_netstat_file_show); }
static int ipv4_sockstat_file_open(inode *ino, file *f) { return single_open_net(ino, f, ipv4_sockstat_file_show); }

// The release handler has to be single_release_net, because it gives back the namespace reference
// that single_open_net takes. A plain single_release would leave that reference held.
#define IPV4_PROC_FOPS(name, open_fn)                                                                  \
    static const file_operations name = {                                                              \
        .seek = seq_lseek,                                                                             \
        .read = seq_read,                                                                              \
        .open = open_fn,                                                                               \
        .release = single_release_net,                                                                 \
    }
IPV4_PROC_FOPS(ipv4_snmp_fops, ipv4_snmp_file_open);
IPV4_PROC_FOPS(ipv4_netstat_fops, ipv4_netstat_file_open);
IPV4_PROC_FOPS(ipv4_sockstat_fops, ipv4_sockstat_file_open);

// Creates all three files or none. A failure jumps to the label that undoes just the files made
// before it.
static int ipv4_proc_net_setup(net_namespace *net) {
    if (!proc_net_fops_create(net, "sockstat", 0444, &ipv4_sockstat_fops))
        goto out_sockstat;
    if (!proc_net_fops_create(net, "netstat", 0444, &ipv4_netstat_fops))
        goto out_netstat;
    if (!proc_net_fops_create(net, "snmp", 0444, &ipv4_snmp_fops))
        goto out_snmp;
    return 0;
// The labels fall through: if "snmp" fails, "netstat" and then "sockstat" are removed, and if
// "netstat" fails, only "sockstat" is. A new file needs its own step in both the creation and this
// chain.
out_snmp:
    proc_net_remove(net, "netstat");
out_netstat:
    proc_net_remove(net, "sockstat");
out_sockstat:
    return -ENOMEM;
}

// Takes the files away in the reverse order of their creation.
static void ipv4_proc_net_teardown(net_namespace *net) {
    proc_net_remove(net, "snmp");
    proc_net_remove(net, "netstat");
    proc_net_remove(net, "sockstat");
}

// Setup runs for the namespaces that exist at registration and for each one made later; teardown
// runs as a namespace goes away.
static pernet_ops ipv4_proc_ops = {
    .init = ipv4_proc_net_setup,
    .exit = ipv4_proc_net_teardown,
};

extern "C" int ipv4_proc_start(void) { return register_pernet_subsys(&ipv4_proc_ops); }
