// Packet logging: the loggers of each family and the one bound to it,
// and /proc/net/netfilter/nf_log.
//
// Stand-in until loggers can register: no family has one.
#include <net/netfilter.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>

static int nf_log_show(seq_file *s, void *v) {
    for (long long pf = 0; pf < NFPROTO_NUMPROTO; pf++)
        seq_printf(s, "%2lld NONE ()\n", pf);
    return 0;
}

static int nf_log_open(inode *ino, file *f) { return single_open(f, nf_log_show, nullptr); }

static const file_operations nf_log_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = nf_log_open,
    .release = single_release,
};

extern "C" int nf_log_start(void) {
    return proc_create("nf_log", 0444, proc_net_netfilter, &nf_log_fops) ? 0 : -1;
}

// No logger can bind to a family yet: the packet is not logged.
extern "C" void nf_log_packet(u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                              const net_device *out, const void *loginfo, const char *fmt, ...) {
    (void)pf;
    (void)hooknum;
    (void)skb;
    (void)in;
    (void)out;
    (void)loginfo;
    (void)fmt;
}
EXPORT_KSYM(nf_log_packet);
