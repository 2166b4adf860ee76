// The IPv4 protocol settings under /proc/sys/net/ipv4: the global table,
// each namespace's own entries, and the special handlers of the local
// port range and of TCP's congestion control.
#include <net/igmp.h>
#include <net/inet_connection_sock.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/request_sock.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <asm/uaccess.h>
#include <xumel/compiler.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>
#include <xumel/time.h>

// Builds the sysctl entries for the IPv4 settings and registers them twice over: one global table
// at start-up, and one small table for each network namespace. Most entries point straight at an
// int and use the stock parsers. The port range, the bounded values and the congestion control
// names go through handlers that work on a local copy, check it, and only then store the result.
// Such a handler builds a temporary sysctl_table around its copy and hands that to the stock
// parser, so a refused write leaves the live setting as it was. Text and numeric access have
// separate handlers that share the same storing code.
int sysctl_ip_no_pmtu_disc;
EXPORT_KSYM(sysctl_ip_no_pmtu_disc);

// Both ends change under the write side of the seqlock, so a reader that follows the lock's retry
// protocol never pairs a new low port with an old high one. The range must have been validated
// already, as nothing is checked here.
static void ipv4_port_range_store(const int range[2]) {
    write_seqlock(&sysctl_local_ports.lock);
    sysctl_local_ports.range[0] = range[0];
    sysctl_local_ports.range[1] = range[1];
    write_sequnlock(&sysctl_local_ports.lock);
}

// Both ends must be real ports and in order. Equal ends pass, so 5000 to 5000 is a range of one
// port, while 0 to 5000 and 6000 to 5000 are refused.
static bool ipv4_port_range_valid(const int r[2]) {
    return r[0] >= 1 && r[0] <= 65535 && r[1] >= 1 && r[1] <= 65535 && r[0] <= r[1];
}

// A pair parsed whole: a value out of range anywhere in it refuses the
// write, where the bounded parser would keep the values before it.
static int ipv4_port_range_text(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                loff_t *ppos) {
    int range[2];
    // The copy starts from the current range because a write may supply only one number. With
    // 32768 to 61000 in force, writing "40000" gives 40000 to 61000, while writing "62000" gives
    // 62000 to 61000 and is refused below.
    inet_get_local_port_range(&range[0], &range[1]);
    sysctl_table tmp = {};
    tmp.data = range;
    tmp.max_length = sizeof(range);
    // Only the data pointer, length and mode matter to the plain integer parser, so the rest of
    // the temporary entry stays zero.
    tmp.mode = table->mode;
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    // A read is finished once the parser has formatted the copy; only a successful write goes on
    // to be checked and stored.
    if (ret || !write)
        return ret;
    if (!ipv4_port_range_valid(range))
        return -EINVAL;
    ipv4_port_range_store(range);
    return 0;
}

// The bounded entries: every value written is checked against the bounds
// before any is stored (the bounded parser would keep those before a bad
// one and report success).
static int ipv4_bounded_text(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
    // Reading needs no check, so the live table entry is used directly.
    if (!write)
        return proc_dointvec(table, write, buffer, lenp, ppos);
    int vals[3];
    // The number of ints comes from the entry's byte length: 12 bytes make three values. An entry
    // longer than vals is refused before anything is copied into it.
    int n = table->max_length / (int)sizeof(int);
    if (n > 3)
        return -EINVAL;
    // Values the writer leaves out keep their present setting: with 100 200 300 stored, writing
    // "150" yields 150 200 300. The copied values are checked along with the new ones.
    memcpy(vals, table->data, (size_t)table->max_length);
    sysctl_table tmp = *table;
    tmp.data = vals;
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    // Each bound is a single int applied to every value of the entry, not an array with one bound
    // per value. A null pointer means that side is not checked, as with tcp_retries1, which has
    // only a maximum.
    const int *min = (const int *)table->extra_a, *max = (const int *)table->extra_b;
    for (int i = 0; i < n; i++)
        if ((min && vals[i] < *min) || (max && vals[i] > *max))
            return -EINVAL;
    memcpy(table->data, vals, (size_t)table->max_length);
    return 0;
}

// One call may read the old range, set a new one, or do both. The old range is copied out first,
// so a caller can receive it even when the new one is then refused.
static int ipv4_port_range_numeric(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                                   size_t newlen) {
    int range[2];
    inet_get_local_port_range(&range[0], &range[1]);
    if (oldval && oldlenp) {
        size_t len;
        if (get_user(len, oldlenp))
            return -EFAULT;
        // A length of zero skips the copy and leaves the caller's length untouched.
        if (len) {
            // A larger buffer is cut to the size of the pair and a smaller one gets a partial
            // copy: with 4-byte ints, a length of 4 returns just the low port. The length actually
            // copied is written back.
            if (len > sizeof(range))
                len = sizeof(range);
            if (copy_to_user(oldval, range, len) || put_user(len, oldlenp))
                return -EFAULT;
        }
    }
    if (newval && newlen) {
        int fresh[2];
        // The numeric form takes the whole pair or nothing, unlike the text form, where one number
        // may be written alone.
        if (newlen != sizeof(fresh))
            return -EINVAL;
        if (copy_from_user(fresh, newval, sizeof(fresh)))
            return -EFAULT;
        if (!ipv4_port_range_valid(fresh))
            return -EINVAL;
        ipv4_port_range_store(fresh);
    }
    // Success is 1 here, not 0, the same value the numeric congestion control handlers look for
    // from sysctl_string.
    return 1;
}

// Congestion control by name.

// The lists of algorithm names.
#define IPV4_CA_LIST_MAX 2048

// A temporary string entry over a buffer.
static sysctl_table tcp_cong_entry(char *buf, int size) {
    sysctl_table tmp = {};
    tmp.data = buf;
    tmp.max_length = size;
    return tmp;
}

// Reads and writes both start from the current default's name in a stack buffer. The name takes
// effect only through tcp_cong_default_set, whose result becomes the handler's, so a name it
// refuses is reported to the writer.
static int tcp_cong_default_text(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos) {
    char val[TCP_CA_NAME_MAX] = {};
    tcp_cong_default_get(val);
    sysctl_table tmp = tcp_cong_entry(val, sizeof(val));
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = tcp_cong_default_set(val);
    return ret;
}

static int tcp_cong_default_numeric(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                                    size_t newlen) {
    char val[TCP_CA_NAME_MAX] = {};
    tcp_cong_default_get(val);
    sysctl_table tmp = tcp_cong_entry(val, sizeof(val));
    int ret = sysctl_string(&tmp, oldval, oldlenp, newval, newlen);
    // sysctl_string also returns 1 for a plain read, so the new value's pointer and length must be
    // tested too; otherwise reading would set the default again.
    if (ret == 1 && newval && newlen)
        ret = tcp_cong_default_set(val);
    return ret;
}

// A list of algorithm names in a 2048-byte buffer, by text (write set)
// or by number (numeric set): filled by fill, then stored by store when
// the handler wrote it.
struct tcp_cong_list_call {
    // Writes the current list into the buffer before the parser runs, for reads and writes alike.
    void (*fill)(char *buf, size_t size);
    // Takes the written list. Null makes the list read-only, which is what an initialiser that
    // omits it gives.
    int (*store)(char *val);
    // Chooses which arguments count: the text handler's four when false, the numeric handler's
    // four when true. The unused group stays zero.
    bool numeric;
    int write;
    void *buffer;
    size_t *lenp;
    loff_t *ppos;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
};

static int tcp_cong_list_run(const tcp_cong_list_call &c) {
    // The buffer is too large for the kernel stack, so it comes from the heap, zeroed. The
    // allocation may sleep.
    char *val = (char *)kzalloc(IPV4_CA_LIST_MAX, GFP_KERNEL);
    if (!val)
        return -ENOMEM;
    c.fill(val, IPV4_CA_LIST_MAX);
    sysctl_table tmp = tcp_cong_entry(val, IPV4_CA_LIST_MAX);
    int ret;
    bool wrote;
    if (c.numeric) {
        ret = sysctl_string(&tmp, c.oldval, c.oldlenp, c.newval, c.newlen);
        // The two parsers signal success differently, 1 for the numeric one and 0 for the text
        // one, and both need a separate test that a write was asked for.
        wrote = ret == 1 && c.newval && c.newlen;
    } else {
        ret = proc_dostring(&tmp, c.write, c.buffer, c.lenp, c.ppos);
        wrote = c.write && ret == 0;
    }
    // The store's result replaces the parser's. A list without a store, such as the available
    // algorithms, answers a write with -EPERM.
    if (wrote)
        ret = c.store ? c.store(val) : -EPERM;
    // Every path after the allocation ends here. The store must therefore not keep a pointer into
    // val.
    kfree(val);
    return ret;
}

static int tcp_cong_available_text(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos) {
    tcp_cong_list_call c = { .fill = tcp_cong_available_list, .write = write, .buffer = buffer,
                             .lenp = lenp, .ppos = ppos };
    return tcp_cong_list_run(c);
}

static int tcp_cong_allowed_text(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos) {
    tcp_cong_list_call c = { .fill = tcp_cong_allowed_list, .store = tcp_cong_allowed_set,
                             .write = write, .buffer = buffer, .lenp = lenp, .ppos = ppos };
    return tcp_cong_list_run(c);
}

// The numeric read lists every registered algorithm, not only the
// allowed ones.
static int tcp_cong_allowed_numeric(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                                    size_t newlen) {
    tcp_cong_list_call c = { .fill = tcp_cong_available_list, .store = tcp_cong_allowed_set,
                             .numeric = true, .oldval = oldval, .oldlenp = oldlenp, .newval = newval,
                             .newlen = newlen };
    return tcp_cong_list_run(c);
}

// The tables.

static int ipv4_zero;
static int tcp_retries1_max = 255;

// One plain int, with no range check. The variable must be int-sized, as the length is fixed
// rather than taken from it.
#define IPV4_INT(id, nm, var)                                                                  \
    { .binary_id = id, .name = nm, .data = &var, .max_length = sizeof(int), .mode = 0644,     \
      .text_handler = proc_dointvec }
// The user sees seconds while the variable holds jiffies, in text and numeric form alike. At 250
// jiffies a second, writing 60 stores 15000.
#define IPV4_SECONDS(id, nm, var)                                                              \
    { .binary_id = id, .name = nm, .data = &var, .max_length = sizeof(int), .mode = 0644,     \
      .text_handler = proc_dointvec_jiffies, .binary_strategy = sysctl_jiffies }
// As above but in milliseconds: at 250 jiffies a second, writing 1000 stores 250.
#define IPV4_MS(id, nm, var)                                                                   \
    { .binary_id = id, .name = nm, .data = &var, .max_length = sizeof(int), .mode = 0644,     \
      .text_handler = proc_dointvec_ms_jiffies, .binary_strategy = sysctl_ms_jiffies }
// The length is that of the variable itself, so var must name an array; a pointer would give the
// wrong size.
#define IPV4_VEC3(id, nm, var)                                                                 \
    { .binary_id = id, .name = nm, .data = &var, .max_length = sizeof(var), .mode = 0644,     \
      .text_handler = proc_dointvec }
// No value may be negative. The variable may hold at most three ints, the limit ipv4_bounded_text
// accepts. These entries have no numeric id.
#define IPV4_MIN0(nm, var)                                                                     \
    { .name = nm, .data = &var, .max_length = sizeof(var), .mode = 0644,                      \
      .text_handler = ipv4_bounded_text, .binary_strategy = sysctl_intvec, .extra_a = &ipv4_zero }

// The empty entry at the end terminates the table. The congestion control entries carry no data
// pointer because their handlers fill a buffer of their own.
static sysctl_table ipv4_sysctl_table[] = {
    IPV4_INT(33, "tcp_timestamps", sysctl_tcp_timestamps),
    IPV4_INT(34, "tcp_window_scaling", sysctl_tcp_window_scaling),
    IPV4_INT(35, "tcp_sack", sysctl_tcp_sack),
    IPV4_INT(36, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    { .binary_id = 37, .name = "ip_default_ttl", .data = &sysctl_ip_default_ttl,
      .max_length = sizeof(int), .mode = 0644, .text_handler = devinet_flush_handler,
      .binary_strategy = devinet_flush_binary, .extra_b = &init_net },
    IPV4_INT(39, "ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc),
    IPV4_INT(88, "ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
    IPV4_INT(40, "tcp_syn_retries", sysctl_tcp_syn_retries),
    IPV4_INT(76, "tcp_synack_retries", sysctl_tcp_synack_retries),
    IPV4_INT(77, "tcp_max_orphans", sysctl_tcp_max_orphans),
    IPV4_INT(78, "tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets),
    IPV4_INT(9, "ip_dynaddr", sysctl_ip_dynaddr),
    IPV4_SECONDS(45, "tcp_keepalive_time", sysctl_tcp_keepalive_time),
    IPV4_INT(46, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    IPV4_SECONDS(68, "tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
    { .binary_id = 47, .name = "tcp_retries1", .data = &sysctl_tcp_retries1, .max_length = sizeof(int),
      .mode = 0644, .text_handler = ipv4_bounded_text, .binary_strategy = sysctl_intvec,
      .extra_b = &tcp_retries1_max },
    IPV4_INT(48, "tcp_retries2", sysctl_tcp_retries2),
    IPV4_SECONDS(49, "tcp_fin_timeout", sysctl_tcp_fin_timeout),
    IPV4_INT(66, "tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle),
    IPV4_INT(75, "tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
    IPV4_INT(52, "tcp_stdurg", sysctl_tcp_stdurg),
    IPV4_INT(53, "tcp_rfc1337", sysctl_tcp_rfc1337),
    IPV4_INT(55, "tcp_max_syn_backlog", sysctl_max_syn_backlog),
    { .binary_id = 56, .name = "ip_local_port_range", .data = &sysctl_local_ports.range,
      .max_length = sizeof(sysctl_local_ports.range), .mode = 0644,
      .text_handler = ipv4_port_range_text, .binary_strategy = ipv4_port_range_numeric },
    IPV4_INT(96, "igmp_max_msf", sysctl_igmp_max_msf),
    IPV4_INT(69, "inet_peer_threshold", inet_peer_threshold),
    IPV4_SECONDS(70, "inet_peer_minttl", inet_peer_minttl),
    IPV4_SECONDS(71, "inet_peer_maxttl", inet_peer_maxttl),
    IPV4_SECONDS(72, "inet_peer_gc_mintime", inet_peer_gc_mintime),
    IPV4_SECONDS(73, "inet_peer_gc_maxtime", inet_peer_gc_maxtime),
    IPV4_INT(74, "tcp_orphan_retries", sysctl_tcp_orphan_retries),
    IPV4_INT(79, "tcp_fack", sysctl_tcp_fack),
    IPV4_INT(80, "tcp_reordering", sysctl_tcp_reordering),
    IPV4_INT(81, "tcp_ecn", sysctl_tcp_ecn),
    IPV4_INT(82, "tcp_dsack", sysctl_tcp_dsack),
    IPV4_VEC3(83, "tcp_mem", sysctl_tcp_mem),
    IPV4_VEC3(84, "tcp_wmem", sysctl_tcp_wmem),
    IPV4_VEC3(85, "tcp_rmem", sysctl_tcp_rmem),
    IPV4_INT(86, "tcp_app_win", sysctl_tcp_app_win),
    IPV4_INT(87, "tcp_adv_win_scale", sysctl_tcp_adv_win_scale),
    IPV4_INT(91, "tcp_tw_reuse", sysctl_tcp_tw_reuse),
    IPV4_INT(92, "tcp_frto", sysctl_tcp_frto),
    IPV4_INT(125, "tcp_frto_response", sysctl_tcp_frto_response),
    IPV4_INT(93, "tcp_low_latency", sysctl_tcp_low_latency),
    IPV4_INT(97, "tcp_no_metrics_save", sysctl_tcp_nometrics_save),
    IPV4_INT(106, "tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
    IPV4_INT(107, "tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
    { .binary_id = 110, .name = "tcp_congestion_control", .max_length = TCP_CA_NAME_MAX, .mode = 0644,
      .text_handler = tcp_cong_default_text, .binary_strategy = tcp_cong_default_numeric },
    IPV4_INT(111, "tcp_abc", sysctl_tcp_abc),
    IPV4_INT(113, "tcp_mtu_probing", sysctl_tcp_mtu_probing),
    IPV4_INT(114, "tcp_base_mss", sysctl_tcp_base_mss),
    IPV4_INT(115, "tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
    IPV4_INT(117, "tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
    { .name = "tcp_available_congestion_control", .max_length = IPV4_CA_LIST_MAX, .mode = 0444,
      .text_handler = tcp_cong_available_text },
    { .binary_id = 123, .name = "tcp_allowed_congestion_control", .max_length = IPV4_CA_LIST_MAX,
      .mode = 0644, .text_handler = tcp_cong_allowed_text, .binary_strategy = tcp_cong_allowed_numeric },
    IPV4_INT(124, "tcp_max_ssthresh", sysctl_tcp_max_ssthresh),
    IPV4_MIN0("udp_mem", sysctl_udp_mem),
    IPV4_MIN0("udp_rmem_min", sysctl_udp_rmem_min),
    IPV4_MIN0("udp_wmem_min", sysctl_udp_wmem_min),
    {},
};
// The 1 is the terminator. Adding or removing an entry means changing 59 to match, or the build
// stops here.
static_assert(sizeof(ipv4_sysctl_table) / sizeof(ipv4_sysctl_table[0]) == 59 + 1);

// Each namespace's entries; the template's data name the initial one's.
static sysctl_table ipv4_netns_sysctl_table[] = {
    IPV4_INT(57, "icmp_echo_ignore_all", init_net.sysctl_icmp_echo_ignore_all),
    IPV4_INT(58, "icmp_echo_ignore_broadcasts", init_net.sysctl_icmp_echo_ignore_broadcasts),
    IPV4_INT(64, "icmp_ignore_bogus_error_responses", init_net.sysctl_icmp_ignore_bogus_error_responses),
    IPV4_INT(109, "icmp_errors_use_inbound_ifaddr", init_net.sysctl_icmp_errors_use_inbound_ifaddr),
    IPV4_MS(89, "icmp_ratelimit", init_net.sysctl_icmp_ratelimit),
    IPV4_INT(90, "icmp_ratemask", init_net.sysctl_icmp_ratemask),
    { .name = "rt_cache_rebuild_count", .data = &init_net.route_rebuild_limit, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec },
    {},
};

// Both tables register under this one path, so global and namespace entries appear in the same
// directory.
static const sysctl_path net_ipv4_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };

static int ipv4_netns_sysctl_setup(net_namespace *net) {
    sysctl_table *t = ipv4_netns_sysctl_table;
    // The initial namespace registers the template itself, whose data pointers are already right.
    // Any other gets its own copy, since the pointers must differ.
    if (net != &init_net) {
        t = (sysctl_table *)kmemdup(ipv4_netns_sysctl_table, sizeof(ipv4_netns_sysctl_table), GFP_KERNEL);
        if (!t)
            return -ENOMEM;
        // The indices follow the order of the template's entries. Moving or inserting an entry
        // there requires the same change here, or a name would control another setting; a new
        // entry left out would still point at the initial namespace.
        t[0].data = &net->sysctl_icmp_echo_ignore_all;
        t[1].data = &net->sysctl_icmp_echo_ignore_broadcasts;
        t[2].data = &net->sysctl_icmp_ignore_bogus_error_responses;
        t[3].data = &net->sysctl_icmp_errors_use_inbound_ifaddr;
        t[4].data = &net->sysctl_icmp_ratelimit;
        t[5].data = &net->sysctl_icmp_ratemask;
        t[6].data = &net->route_rebuild_limit;
    }
    // Set before registration, so the entry never shows an unset value and a later write is not
    // overwritten by this default.
    net->route_rebuild_limit = 4;
    net->ipv4_hdr = register_net_sysctl_table(net, net_ipv4_path, t);
    if (!net->ipv4_hdr) {
        // Only a heap copy is freed; the template is static storage.
        if (t != ipv4_netns_sysctl_table)
            kfree(t);
        return -ENOMEM;
    }
    return 0;
}

static void ipv4_netns_sysctl_teardown(net_namespace *net) {
    // The table pointer is taken while the header is still registered, because the header must not
    // be used after unregistering.
    sysctl_table *t = net->ipv4_hdr->caller_table;
    unregister_net_sysctl_table(net->ipv4_hdr);
    kfree(t);
}

static pernet_ops ipv4_sysctl_ops = {
    .init = ipv4_netns_sysctl_setup,
    .exit = ipv4_netns_sysctl_teardown,
};

static int __init ipv4_sysctl_start(void) {
    // The header is kept only so that a failure of the next step can undo this one.
    sysctl_table_header *h = register_sysctl_paths(net_ipv4_path, ipv4_sysctl_table);
    if (!h)
        return -ENOMEM;
    // Registering the operations runs the setup for namespaces that already exist, the initial one
    // included. On failure the global table is withdrawn, so start-up leaves either both sets of
    // entries or neither, and any error is reported as -ENOMEM.
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        unregister_sysctl_table(h);
        return -ENOMEM;
    }
    return 0;
}
device_initcall_ranked(ipv4_sysctl_start, 227);
