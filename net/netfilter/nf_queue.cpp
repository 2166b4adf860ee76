// Packet queueing: hands packets of a queue verdict to their family's
// queue handler, and /proc/net/netfilter/nf_queue.
//
// Stand-in until queue handlers can register: no family has one, so a
// queued packet is dropped.
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>

extern "C" int nf_queue_packet(skbuff *skb, list_head *elem, u8 pf, unsigned hook,
                               net_device *indev, net_device *outdev, nf_okfn okfn,
                               unsigned queuenum) {
    kfree_skb(skb);
    return 1;
}
EXPORT_KSYM(nf_queue_packet);

static int nf_queue_show(seq_file *s, void *v) {
    for (long long pf = 0; pf < NFPROTO_NUMPROTO; pf++)
        seq_printf(s, "%2lld NONE\n", pf);
    return 0;
}

static int nf_queue_open(inode *ino, file *f) { return single_open(f, nf_queue_show, nullptr); }

static const file_operations nf_queue_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = nf_queue_open,
    .release = single_release,
};

extern "C" int nf_queue_start(void) {
    return proc_create("nf_queue", 0444, proc_net_netfilter, &nf_queue_fops) ? 0 : -1;
}
