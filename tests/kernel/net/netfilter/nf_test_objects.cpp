// The test logger and queue handler of nf_test_objects.h.
#include <xumel/errno.h>
#include <xumel/string.h>
#include <tests/kernel/net/netfilter/nf_test_objects.h>

// Records logger calls in a ring of XT_LOG_MAX entries and keeps queued packets in an array of
// XT_QUEUE_MAX, both in globals that a test can read directly. The counters run ahead of the
// storage: xt_log_count includes overwritten entries, and xt_queue_offers includes refused
// packets. Each half has its own reset function, which a case calls before it relies on counting
// from zero.
xt_log_entry xt_log_entries[XT_LOG_MAX];
unsigned xt_log_count;

void xt_logfn(u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
              const net_device *out, const nf_loginfo *li, const char *prefix) {
    xt_log_entry *e = &xt_log_entries[xt_log_count++ % XT_LOG_MAX];
    e->pf = pf;
    e->hook = hooknum;
    e->skb = skb;
    e->in = in;
    e->out = out;
    e->has_info = li != nullptr;
    e->info = li ? *li : nf_loginfo{};
    strlcpy(e->prefix, prefix, sizeof(e->prefix));
}

nf_log_backend xt_logger = { .me = nullptr, .logfn = xt_logfn, .name = "xtlog" };

void xt_log_reset(void) {
    memset(xt_log_entries, 0, sizeof(xt_log_entries));
    xt_log_count = 0;
}

const char *xt_log_prefix(unsigned i) {
    // With 40 calls and 32 slots, first is 8: entry 0 is in slot 8 and entry 31, the newest, in
    // slot 7.
    unsigned first = xt_log_count > XT_LOG_MAX ? xt_log_count - XT_LOG_MAX : 0;
    if (first + i >= xt_log_count)
        return "";
    return xt_log_entries[(first + i) % XT_LOG_MAX].prefix;
}

unsigned xt_log_seen(const char *text) {
    unsigned n = 0, kept = xt_log_count < XT_LOG_MAX ? xt_log_count : XT_LOG_MAX;
    for (unsigned i = 0; i < kept; i++)
        if (!strncmp(xt_log_entries[i].prefix, text, strlen(text)))
            n++;
    return n;
}

nf_queued_packet *xt_queued[XT_QUEUE_MAX];
unsigned xt_queued_nums[XT_QUEUE_MAX];
unsigned xt_queued_count;
bool xt_queue_refuse;
int xt_queue_refuse_at = -1;
unsigned xt_queue_offers;

static int xt_queue_out(nf_queued_packet *entry, unsigned queuenum) {
    // Refused offers advance the number too, so xt_queue_refuse_at picks out a single offer after
    // a reset.
    int offer = (int)xt_queue_offers++;
    if (xt_queue_refuse || offer == xt_queue_refuse_at || xt_queued_count == XT_QUEUE_MAX)
        return -ENOSPC;
    xt_queued_nums[xt_queued_count] = queuenum;
    xt_queued[xt_queued_count++] = entry;
    return 0;
}

nf_queue_backend xt_queue_handler = { .outfn = xt_queue_out, .name = "xtqueue" };

void xt_queue_reset(void) {
    memset(xt_queued, 0, sizeof(xt_queued));
    xt_queued_count = 0;
    xt_queue_refuse = false;
    xt_queue_refuse_at = -1;
    xt_queue_offers = 0;
}

void xt_queue_reinject_all(unsigned verdict) {
    nf_queued_packet *kept[XT_QUEUE_MAX];
    unsigned n = xt_queued_count;
    // The copy and reset come first, so a packet queued again during nf_reinject lands in the
    // emptied array, not the list being walked. The reset also lifts any refusal setting.
    memcpy(kept, xt_queued, sizeof(kept));
    xt_queue_reset();
    for (unsigned i = 0; i < n; i++)
        nf_reinject(kept[i], verdict);
}
