// Test objects of the packet-filter suites, in the test image only: a
// logger that records what nf_log_packet hands it, and a queue handler
// that keeps queued packets for a case to give back with its verdicts.
#pragma once

#include <net/netfilter.h>
#include <xumel/types.h>

// One call the test logger saw.
struct xt_log_entry {
    u8 pf;
    unsigned hook;
    const skbuff *skb;
    const net_device *in, *out;
    bool has_info;
    nf_loginfo info;
    char prefix[128];
};

#define XT_LOG_MAX 32

// The logger "xtlog": entries in call order, the last XT_LOG_MAX kept.
extern nf_log_backend xt_logger;
void xt_logfn(u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
              const net_device *out, const nf_loginfo *li, const char *prefix);
extern xt_log_entry xt_log_entries[XT_LOG_MAX];
extern unsigned xt_log_count;
void xt_log_reset(void);
// The prefix of entry i counted from the first kept, or "".
const char *xt_log_prefix(unsigned i);
// Calls whose prefix starts with text.
unsigned xt_log_seen(const char *text);

// The queue handler "xtqueue": keeps up to XT_QUEUE_MAX packets, refusing
// the rest, every one while xt_queue_refuse is set and the offer numbered
// xt_queue_refuse_at (from 0) with -ENOSPC.
#define XT_QUEUE_MAX 8
extern nf_queue_backend xt_queue_handler;
extern nf_queued_packet *xt_queued[XT_QUEUE_MAX];
extern unsigned xt_queued_nums[XT_QUEUE_MAX];
extern unsigned xt_queued_count;
extern bool xt_queue_refuse;
extern int xt_queue_refuse_at;
extern unsigned xt_queue_offers;
void xt_queue_reset(void);
// Gives back every kept packet with the verdict, oldest first.
void xt_queue_reinject_all(unsigned verdict);
