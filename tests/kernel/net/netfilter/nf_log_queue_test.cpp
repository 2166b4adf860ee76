// Packet logging and queueing over the test logger and queue handler:
// registration and binding, the /proc files, the binding sysctls ("NONE"
// with echo's newline unbinds), the prefix, a traced packet's rules;
// queued packets given back with each verdict, a refused one dropped, a
// segmentation-offload packet queued as its segments; socket-option
// ranges refused where they overlap.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/netfilter/ip_tables.h>
#include <net/skbuff.h>
#include <net/tcp.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_test_objects.h>

namespace {

// The line of one family in /proc/net/netfilter/nf_log (or nf_queue).
const char *family_line(const char *text, int pf, char *line, size_t size) {
    // The file has one line for each family, counted from 0, so the line of family pf follows pf
    // newlines: for family 2, two are skipped. When the text has fewer lines, the result is an
    // empty string.
    const char *p = text;
    for (int i = 0; i < pf && p; i++) {
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    line[0] = 0;
    if (!p)
        return line;
    // Copying ends at the newline, at the end of the text or at size - 1 characters, which leaves
    // room for the terminator.
    size_t n = 0;
    while (p[n] && p[n] != '\n' && n + 1 < size)
        n++;
    memcpy(line, p, n);
    line[n] = 0;
    return line;
}

// Both buffers are static, so a result holds only until the next call. The text is cleared first,
// so what an earlier call read cannot show up behind a shorter file.
const char *proc_line(const char *file, int pf) {
    static char text[512], line[64];
    memset(text, 0, sizeof(text));
    proc_read_text(file, text, sizeof(text));
    return family_line(text, pf, line, sizeof(line));
}

// Logs at hook 1 with neither packet, devices nor log info; the format and its argument make the
// prefix "xt 7 ".
void log_one(u8 pf) { nf_log_packet(pf, 1, nullptr, nullptr, nullptr, nullptr, "xt %d ", 7); }

// It shares xt_logfn with the first logger, so both fill the same entries. Its name begins with
// the whole of the other's, which the prefix matching below depends on.
nf_log_backend xt_logger2 = { .me = nullptr, .logfn = xt_logfn, .name = "xtlog2" };

void nf_log_registry(xtest *t) {
    run_in_thread([t] {
        xt_log_reset();
        // 13 is the first family number refused; 12 still has its line in the file.
        XT_EXPECT_EQ(t, nf_log_register(13, &xt_logger), -EINVAL);
        XT_ASSERT(t, nf_log_register(2, &xt_logger) == 0);
        // Registering for a family both lists the logger, in the brackets, and binds it, before
        // them. Family 3 has neither.
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 2), " 2 xtlog (xtlog)");
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 3), " 3 NONE ()");
        log_one(2);
        log_one(3);
        // Two packets were logged but one entry arrived, since no logger is bound to family 3.
        XT_ASSERT(t, xt_log_count == 1);
        XT_EXPECT_STREQ(t, xt_log_prefix(0), "xt 7 ");
        XT_EXPECT_EQ(t, xt_log_entries[0].pf, 2);
        XT_EXPECT_EQ(t, xt_log_entries[0].hook, 1u);
        // The prefix is cut to 127 characters.
        static char longfmt[200];
        // The array is static, so its last byte stays zero and the string has 199 characters. It
        // becomes entry 1, because the packet of family 3 left no entry.
        memset(longfmt, 'p', sizeof(longfmt) - 1);
        nf_log_packet(2, 0, nullptr, nullptr, nullptr, nullptr, "%s", longfmt);
        XT_EXPECT_EQ(t, strlen(xt_log_prefix(1)), 127u);

        char buf[80] = {};
        XT_EXPECT(t, proc_read_text("sys/net/netfilter/nf_log/2", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, "xtlog\n");
        // What echo writes: the newline is not part of the value.
        static const struct {
            // The rows run in order on one binding: a refused name leaves what the row before it
            // bound. A write that succeeds returns its full length, newline included, as 5 for
            // "NONE" with its newline. The value must begin with the logger's whole name, so
            // "xtlo" finds nothing.
            const char *write;
            long result;
            const char *bound;
        } cases[] = {
            { "NONE\n", 5, "NONE" },
            { "XTLOG with more\n", 16, "xtlog" }, // a prefix, case ignored
            { "NONE", 4, "NONE" },
            { "xtlog", 5, "xtlog" },
            { "other\n", -ENOENT, "xtlog" },
            { "xtlo\n", -ENOENT, "xtlog" },
        };
        for (const auto &c : cases) {
            XT_CASE_EQ(t, c.write, proc_write_text("sys/net/netfilter/nf_log/2", c.write), c.result);
            memset(buf, 0, sizeof(buf));
            proc_read_text("sys/net/netfilter/nf_log/2", buf, sizeof(buf));
            buf[strcspn(buf, "\n")] = 0;
            XT_EXPECT_STREQ(t, buf, c.bound);
        }
        proc_write_text("sys/net/netfilter/nf_log/2", "NONE\n");
        unsigned before = xt_log_count;
        log_one(2);
        XT_EXPECT_EQ(t, xt_log_count, before);
        // Unbinding stops the logging but keeps the logger listed, so it can be bound again by
        // name.
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 2), " 2 NONE (xtlog)");

        // Family 0 lists a logger everywhere and binds it nowhere.
        XT_ASSERT(t, nf_log_register(0, &xt_logger2) == 0);
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 2), " 2 NONE (xtlog,xtlog2)");
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 12), "12 NONE (xtlog2)");
        // A logger can be bound only where it is listed: xt_logger was registered for family 2
        // alone, while xt_logger2 is listed for family 3 through its registration for family 0.
        XT_EXPECT_EQ(t, nf_log_bind_pf(3, &xt_logger), -ENOENT);
        XT_EXPECT_EQ(t, nf_log_bind_pf(13, &xt_logger), -EINVAL);
        XT_EXPECT_EQ(t, nf_log_bind_pf(3, &xt_logger2), 0);
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 3), " 3 xtlog2 (xtlog2)");
        // "xtlog" prefixes "xtlog2": the first listed logger is bound.
        XT_EXPECT_EQ(t, proc_write_text("sys/net/netfilter/nf_log/2", "xtlog2"), 6);
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 2), " 2 xtlog (xtlog,xtlog2)");
        nf_log_unbind_pf(3);
        nf_log_unbind_pf(13);
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 3), " 3 NONE (xtlog2)");
        nf_log_unregister(&xt_logger2);
        nf_log_unregister(&xt_logger);
        // Unregistering takes a logger off the list and also ends its binding: xtlog was still
        // bound to family 2 here.
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 2), " 2 NONE ()");
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_log", 12), "12 NONE ()");
    });
}

constexpr unsigned IN = NF_INET_LOCAL_IN, OUT = NF_INET_LOCAL_OUT;
const xt_table_def xt_trace_table = {
    .valid_hooks = (1u << IN) | (1u << OUT), .af = 2, .name = "xttrace"
};

// len is what follows the 20-byte IP header, and it is left zeroed. The space reserved in front
// leaves room for lower headers. The network header is set after skb_reserve, which moves the data
// pointer.
skbuff *ip_packet(__be32 saddr, __be32 daddr, u8 proto, unsigned len) {
    skbuff *skb = alloc_skb(MAX_TCP_HEADER + 20 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 20 + len);
    // The header checksum stays zero; nf_queue_gso fills it in itself with ip_send_check.
    memset(iph, 0, 20 + len);
    iph->version_ihl = 0x45;
    iph->tot_len = htons((u16)(20 + len));
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    return skb;
}

// A traced packet's rules: its chain by name and the rule's number, the
// policy of a built-in chain, the return of a user chain.
void nf_log_trace(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    // The rules are built right behind the request, in the 2048 bytes allocated with it.
    ipt_replace_request *req = (ipt_replace_request *)kzalloc(sizeof(*req) + 2048, GFP_KERNEL);
    XT_ASSERT(t, req);
    strcpy(req->name, "xttrace");
    req->valid_hooks = xt_trace_table.valid_hooks;
    ipt_blob_builder b;
    ipt_build_init(&b, req + 1, 2048);
    // The input chain is its policy alone, so its first rule and its underflow are the same one,
    // and the trace calls it policy:1.
    req->hook_entry[IN] = req->underflow[IN] = ipt_build_rule(&b, nullptr, 0);
    ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    ipt_rule_ip to3 = {};
    to3.dst = 0x0a000203;
    to3.dst_mask = 0xffffffff;
    req->hook_entry[OUT] = ipt_build_rule(&b, &to3, 0);
    // The verdict is written as 0 for now, because the user chain has no offset yet. The rule's
    // own offset is kept in jump, and ipt_build_set_verdict puts the chain's in once it is known.
    ipt_build_standard(&b, 0);
    unsigned jump = req->hook_entry[OUT];
    req->underflow[OUT] = ipt_build_rule(&b, nullptr, 0);
    ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    // A user chain starts with an error entry that holds its name, which is where the trace's
    // "xtchain" comes from. Jumps go to the rule after it, chain_first, and rule numbers count
    // from there.
    ipt_build_rule(&b, nullptr, 0);
    ipt_build_error(&b, "xtchain");
    ipt_rule_ip from4 = {};
    from4.src = 0x0a000204;
    from4.src_mask = 0xffffffff;
    unsigned chain_first = ipt_build_rule(&b, &from4, 0);
    ipt_build_standard(&b, IPT_VERDICT_DROP);
    // The chain's last rule matches everything and returns to the rule after the jump. It is the
    // second in the chain, hence "return:2".
    ipt_build_rule(&b, nullptr, 0);
    ipt_build_standard(&b, IPT_VERDICT_RETURN);
    // An error entry named "ERROR" closes the whole table, as the rule format demands.
    ipt_build_rule(&b, nullptr, 0);
    ipt_build_error(&b, "ERROR");
    ipt_build_set_verdict(&b, jump, (int)chain_first);
    req->size = b.size;
    req->num_rules = b.num_rules;
    XT_ASSERT(t, !b.failed);
    xt_table_def *tab = ipt_register_table(g.net, &xt_trace_table, req);
    // The request is freed before the result is looked at, so it goes on failure too; the table
    // that was registered does not depend on it.
    kfree(req);
    XT_ASSERT(t, !IS_ERR(tab));
    XT_ASSERT(t, nf_log_register(2, &xt_logger) == 0);

    static const struct {
        __be32 saddr, daddr;
        unsigned hook;
        bool traced;
        unsigned verdict;
        const char *lines[3];
    } cases[] = {
        { 0x0a000205, 0x0a000203, OUT, true, NF_ACCEPT,
          { "TRACE: xttrace:OUTPUT:rule:1 ", "TRACE: xttrace:xtchain:return:2 ",
            "TRACE: xttrace:OUTPUT:policy:2 " } },
        { 0x0a000204, 0x0a000203, OUT, true, NF_DROP,
          { "TRACE: xttrace:OUTPUT:rule:1 ", "TRACE: xttrace:xtchain:rule:1 " } },
        { 0x0a000204, 0x0a000209, OUT, true, NF_ACCEPT, { "TRACE: xttrace:OUTPUT:policy:2 " } },
        { 0x0a000204, 0x0a000203, IN, true, NF_ACCEPT, { "TRACE: xttrace:INPUT:policy:1 " } },
        { 0x0a000204, 0x0a000203, OUT, false, NF_DROP, {} },
    };
    for (const auto &c : cases) {
        xt_log_reset();
        skbuff *skb = ip_packet(c.saddr, c.daddr, 17, 8);
        XT_ASSERT(t, skb);
        skb->trace_flag = c.traced;
        XT_EXPECT_EQ(t, ipt_do_table(skb, c.hook, nullptr, nullptr, tab), c.verdict);
        unsigned n = 0;
        // The unused places of lines are null and end the list. n is then the number of lines
        // expected, and comparing it with xt_log_count catches extra ones.
        for (const char *line : c.lines) {
            if (!line)
                break;
            XT_EXPECT_STREQ(t, xt_log_prefix(n), line);
            n++;
        }
        XT_EXPECT_EQ(t, xt_log_count, n);
        if (n) {
            XT_EXPECT(t, xt_log_entries[0].skb == skb && xt_log_entries[0].hook == c.hook);
            XT_EXPECT(t, xt_log_entries[0].has_info && xt_log_entries[0].info.type == 1 &&
                             xt_log_entries[0].info.level == 4 &&
                             xt_log_entries[0].info.logflags == 0x0f);
        }
        kfree_skb(skb);
    }
    nf_log_unregister(&xt_logger);
    ipt_unregister_table(g.net, tab);
}

// Two hooks at IPv4 forward (nothing of the system's own is there): the
// first queues, the second answers from its list.
#define XT_PF 2
#define XT_HOOK NF_INET_FORWARD
// What each hook answers at its first, second and later calls. nf_queue_reinject and the other
// queue cases share these lists and the counters below, so each sets them afresh through
// reset_counts.
unsigned first_answers[4], second_answers[4];
unsigned first_calls, second_calls, okfn_calls, frees;

// A zero entry, and any call past the fourth, accepts, so a test fills in only the answers that
// differ. A list therefore cannot hold NF_DROP, which is 0.
unsigned next_answer(unsigned *answers, unsigned *calls) {
    unsigned n = (*calls)++;
    return n < 4 && answers[n] ? answers[n] : NF_ACCEPT;
}
unsigned first_hook(unsigned, skbuff *, const net_device *, const net_device *, nf_okfn) {
    return next_answer(first_answers, &first_calls);
}
unsigned second_hook(unsigned, skbuff *, const net_device *, const net_device *, nf_okfn) {
    return next_answer(second_answers, &second_calls);
}
// The continuation takes over the packet and frees it. Its 42 comes back from invoke only when the
// packet went through without being queued; a queued one gives 0.
int xt_okfn(skbuff *skb) {
    okfn_calls++;
    kfree_skb(skb);
    return 42;
}
// Set as a packet's release_hook, this counts the packet's end, so a count of 1 shows that it was
// freed neither twice nor never.
void count_free(skbuff *) { frees++; }

// The priorities put first_hook before second_hook, which the cases rely on: what the first one
// queues has not been seen by the second.
nf_hook_registration queue_hooks[2] = {
    { .hook = first_hook, .owner = nullptr, .pf = XT_PF, .hooknum = XT_HOOK, .priority = 0 },
    { .hook = second_hook, .owner = nullptr, .pf = XT_PF, .hooknum = XT_HOOK, .priority = 1 },
};

// It clears the queue handler's settings along with the counters, so it must run before a case
// fills in answers or asks for a refusal.
void reset_counts() {
    memset(first_answers, 0, sizeof(first_answers));
    memset(second_answers, 0, sizeof(second_answers));
    first_calls = second_calls = okfn_calls = frees = 0;
    xt_queue_reset();
}

int invoke(skbuff *skb) { return NF_HOOK(XT_PF, XT_HOOK, skb, nullptr, nullptr, xt_okfn); }

void nf_queue_registry(xtest *t) {
    static nf_queue_backend other = { .outfn = nullptr, .name = "xtother" };
    XT_EXPECT_EQ(t, nf_register_queue_handler(13, &xt_queue_handler), -EINVAL);
    XT_ASSERT(t, nf_register_queue_handler(2, &xt_queue_handler) == 0);
    // One handler serves a family: registering the same one again gives -EEXIST, a different one
    // -EBUSY. Unregistering with a handler that does not hold the family is refused and leaves the
    // holder in place, as the file shows below.
    XT_EXPECT_EQ(t, nf_register_queue_handler(2, &xt_queue_handler), -EEXIST);
    XT_EXPECT_EQ(t, nf_register_queue_handler(2, &other), -EBUSY);
    XT_EXPECT_EQ(t, nf_unregister_queue_handler(2, &other), -EINVAL);
    XT_EXPECT_EQ(t, nf_unregister_queue_handler(13, &xt_queue_handler), -EINVAL);
    XT_ASSERT(t, nf_register_queue_handler(7, &xt_queue_handler) == 0);
    run_in_thread([t] {
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_queue", 2), " 2 xtqueue");
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_queue", 7), " 7 xtqueue");
    });
    // This removes the handler from each family it serves, so families 2 and 7 both go back to
    // NONE in one call.
    nf_unregister_queue_handlers(&xt_queue_handler);
    run_in_thread([t] {
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_queue", 2), " 2 NONE");
        XT_EXPECT_STREQ(t, proc_line("net/netfilter/nf_queue", 7), " 7 NONE");
    });
}

// A packet queued by the first hook (queue 5) and given back.
void nf_queue_reinject(xtest *t) {
    XT_ASSERT(t, nf_register_queue_handler(2, &xt_queue_handler) == 0);
    XT_ASSERT(t, nf_register_hooks(queue_hooks, 2) == 0);
    static const struct {
        const char *name;
        unsigned second[2]; // the second hook's answers
        unsigned verdict;   // given back with
        bool refuse;        // the handler refuses the packet
        // Calls expected of each hook and of the continuation after the packet is given back once,
        // and how many packets are then in the queue again. The call that queued the packet counts
        // in first.
        unsigned first, second_calls, okfn, requeued;
    } cases[] = {
        { "accept: the second hook, then the continuation", {}, NF_ACCEPT, false, 1, 1, 1, 0 },
        { "drop: freed", {}, NF_DROP, false, 1, 0, 0, 0 },
        { "repeat: the queuing hook again", {}, NF_REPEAT, false, 2, 1, 1, 0 },
        { "stop: the continuation at once", {}, NF_STOP, false, 1, 0, 1, 0 },
        { "stolen: nothing more", {}, NF_STOLEN, false, 1, 0, 0, 0 },
        { "queued again by the second hook", { NF_QUEUE_NR(7) }, NF_ACCEPT, false, 1, 1, 0, 1 },
        { "queued again by the handler", {}, NF_QUEUE_NR(7), false, 1, 0, 0, 1 },
        { "refused by the handler: dropped", {}, NF_ACCEPT, true, 1, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        reset_counts();
        // Only the first call queues. With NF_REPEAT the hook is called again, finds a zero entry
        // and accepts, which gives two calls of the first hook and one of the second.
        first_answers[0] = NF_QUEUE_NR(5);
        memcpy(second_answers, c.second, sizeof(c.second));
        xt_queue_refuse = c.refuse;
        skbuff *skb = ip_packet(0x0a000201, 0x0a000202, 17, 8);
        XT_ASSERT(t, skb);
        skb->release_hook = count_free;
        XT_CASE_EQ(t, c.name, invoke(skb), 0);
        // A refused packet has been dropped by the time invoke returns, also with 0, so there is
        // nothing to give back and the packet must not be touched again.
        if (c.refuse) {
            XT_CASE_EQ(t, c.name, xt_queued_count, 0);
            XT_CASE_EQ(t, c.name, frees, 1);
            continue;
        }
        XT_ASSERT(t, xt_queued_count == 1);
        XT_CASE_EQ(t, c.name, xt_queued_nums[0], 5);
        XT_CASE_EQ(t, c.name, xt_queued[0]->hook, XT_HOOK);
        XT_CASE_EQ(t, c.name, xt_queued[0]->skb == skb, 1);
        // The queue holds the packet now, so it must be neither freed nor passed on yet.
        XT_CASE_EQ(t, c.name, frees, 0);
        xt_queue_reinject_all(c.verdict);
        XT_CASE_EQ(t, c.name, first_calls, c.first);
        XT_CASE_EQ(t, c.name, second_calls, c.second_calls);
        XT_CASE_EQ(t, c.name, okfn_calls, c.okfn);
        XT_CASE_EQ(t, c.name, xt_queued_count, c.requeued);
        if (c.requeued) {
            XT_CASE_EQ(t, c.name, xt_queued_nums[0], 7);
            // Given back accepted: on after the hook that queued it.
            xt_queue_reinject_all(NF_ACCEPT);
            // The second hook has run once either way. If it queued the packet itself, the walk
            // goes on behind it; if the handler's verdict queued it, the packet still stood at the
            // first hook and the second is called only now.
            XT_CASE_EQ(t, c.name, second_calls, 1);
            XT_CASE_EQ(t, c.name, okfn_calls, 1);
        }
        // With NF_STOLEN the packet is left to whoever gave that verdict, which is this test, so
        // it is freed here. Every row that gets this far then ends with exactly one free.
        if (c.verdict == NF_STOLEN)
            kfree_skb(skb);
        XT_CASE_EQ(t, c.name, frees, 1);
    }
    nf_unregister_hooks(queue_hooks, 2);
    nf_unregister_queue_handler(2, &xt_queue_handler);
}


// The queuing hook's owner is going: the packet is not queued, and the
// walk goes on past that hook to the second and the continuation.
void nf_queue_owner_going(xtest *t) {
    static module going;
    going.state = MODULE_STATE_GOING;
    XT_ASSERT(t, nf_register_queue_handler(2, &xt_queue_handler) == 0);
    // The hooks are copied so that the owner is set for this case alone; queue_hooks is shared
    // with the other cases and keeps its null owner.
    nf_hook_registration hooks[2] = { queue_hooks[0], queue_hooks[1] };
    hooks[0].owner = &going;
    XT_ASSERT(t, nf_register_hooks(hooks, 2) == 0);
    reset_counts();
    first_answers[0] = NF_QUEUE_NR(5);
    skbuff *skb = ip_packet(0x0a000201, 0x0a000202, 17, 8);
    XT_ASSERT(t, skb);
    skb->release_hook = count_free;
    // 42 is xt_okfn's result: the walk ran to its end inside this call. The first hook was called
    // once and not asked again after its packet could not be queued.
    XT_EXPECT_EQ(t, invoke(skb), 42);
    XT_EXPECT_EQ(t, xt_queued_count, 0u);
    XT_EXPECT_EQ(t, first_calls, 1u);
    XT_EXPECT_EQ(t, second_calls, 1u);
    XT_EXPECT_EQ(t, okfn_calls, 1u);
    XT_EXPECT_EQ(t, frees, 1u);
    nf_unregister_hooks(hooks, 2);
    nf_unregister_queue_handler(2, &xt_queue_handler);
}

// A TCP super-packet of 2500 bytes in segments of 1000, queued: three
// segments reach the handler, the one it refuses is freed and the others
// go on when given back.
void nf_queue_gso(xtest *t) {
    XT_ASSERT(t, nf_register_queue_handler(2, &xt_queue_handler) == 0);
    XT_ASSERT(t, nf_register_hooks(queue_hooks, 2) == 0);
    reset_counts();
    first_answers[0] = NF_QUEUE_NR(3);
    // Counted from 0, this refuses the second of the three segments. It is set after reset_counts,
    // which clears it.
    xt_queue_refuse_at = 1;
    // Protocol 6 is TCP, with a 20-byte header before the 2500 bytes. Cut at 1000, they make
    // segments of 1000, 1000 and 500 bytes.
    skbuff *skb = ip_packet(0x0a000201, 0x0a000202, 6, 20 + 2500);
    XT_ASSERT(t, skb);
    iphdr *iph = ip_hdr(skb);
    ip_send_check(iph);
    tcphdr *th = (tcphdr *)(iph + 1);
    th->source = htons(5001);
    th->dest = htons(80);
    th->seq = htonl(100);
    // The header length is in 32-bit words in the upper four bits: 5 words are 20 bytes, a header
    // without options.
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_ACK;
    th->window = htons(1000);
    // Segmentation finds the headers through these pointers. There is no link-layer header, so
    // link_header is the same place as the IP header.
    skb->l4_header = (u8 *)th;
    skb->link_header = skb->data;
    skb->ip_summed = csum_offload;
    // A device that takes no offload: the packet must be cut in software.
    net_device *plain_dev = (net_device *)kzalloc(sizeof(net_device), GFP_KERNEL);
    XT_ASSERT(t, plain_dev);
    skb->dev = plain_dev;
    skb_shinfo(skb)->seg_size = 1000;
    skb_shinfo(skb)->seg_type = SKB_GSO_TCPV4;
    // The result is 0 although one of the segments was refused.
    XT_EXPECT_EQ(t, invoke(skb), 0);
    XT_EXPECT_EQ(t, xt_queue_offers, 3u);
    XT_ASSERT(t, xt_queued_count == 2);
    // The segments start at 100, 1100 and 2100; 1100 is the refused one, so the first and the
    // third are left.
    const u32 seqs[2] = { 100, 2100 };
    for (unsigned i = 0; i < 2; i++) {
        skbuff *seg = xt_queued[i]->skb;
        XT_EXPECT(t, !skb_is_gso(seg));
        XT_EXPECT_EQ(t, ntohl(((tcphdr *)(ip_hdr(seg) + 1))->seq), seqs[i]);
        XT_EXPECT_EQ(t, xt_queued_nums[i], 3u);
    }
    xt_queue_reinject_all(NF_ACCEPT);
    XT_EXPECT_EQ(t, okfn_calls, 2u);
    XT_EXPECT_EQ(t, second_calls, 2u);
    nf_unregister_hooks(queue_hooks, 2);
    nf_unregister_queue_handler(2, &xt_queue_handler);
    // The device is freed last, when the segments made from a packet that pointed to it have been
    // through the continuation and are freed.
    kfree(plain_dev);
}

// The results tell which function was reached and with what: getting option 70 gives 1070, setting
// option 67 with length 3 gives 2000 + 67 + 3 = 2070.
int xt_sockopt_get(sock *, int optval, void *, int *) { return 1000 + optval; }
int xt_sockopt_set(sock *, int optval, void *, unsigned len) { return 2000 + optval + (int)len; }

// Option ranges beside the rule tables' (set [64, 66), get [64, 69)) and
// connection tracking's (get [80, 81)): an overlap of either kind in the
// same family is refused, another family's is not; dispatch finds the
// range that holds the option.
void nf_sockopt_ranges(xtest *t) {
    static const struct {
        const char *name;
        u8 pf;
        // The upper ends are exclusive, and 0 to 0 is an empty range that overlaps nothing. So
        // [66, 70) collides with [64, 69) at 66 to 68, while a set range from 66 may begin right
        // where [64, 66) ends.
        int set_min, set_max, get_min, get_max;
        int result;
    } cases[] = {
        { "get [66, 70) over the rule tables'", 2, 0, 0, 66, 70, -EBUSY },
        { "set [65, 67) over the rule tables'", 2, 65, 67, 0, 0, -EBUSY },
        { "get [79, 81) over connection tracking's", 2, 0, 0, 79, 81, -EBUSY },
        { "set [66, 68), get [69, 71) beside them", 2, 66, 68, 69, 71, 0 },
        { "another family's [64, 68)", 10, 64, 68, 64, 68, 0 },
    };
    for (const auto &c : cases) {
        nf_sockopt_registration reg = {};
        reg.pf = c.pf;
        reg.set_optmin = c.set_min;
        reg.set_optmax = c.set_max;
        reg.set = xt_sockopt_set;
        reg.get_optmin = c.get_min;
        reg.get_optmax = c.get_max;
        reg.get = xt_sockopt_get;
        int err = nf_register_sockopt(&reg);
        XT_CASE_EQ(t, c.name, err, c.result);
        // A refused registration left nothing behind, so there is nothing to unregister.
        if (err)
            continue;
        if (c.pf == 2) {
            int len = 4;
            XT_CASE_EQ(t, c.name, nf_getsockopt(nullptr, 2, 70, nullptr, &len), 1070);
            XT_CASE_EQ(t, c.name, nf_setsockopt(nullptr, 2, 67, nullptr, 3), 2070);
            // 71 and 68 are the upper ends of the two ranges and so the first options outside
            // them, while 70 and 67 above are the last ones inside.
            XT_CASE_EQ(t, c.name, nf_getsockopt(nullptr, 2, 71, nullptr, &len), -ENOPROTOOPT);
            XT_CASE_EQ(t, c.name, nf_setsockopt(nullptr, 2, 68, nullptr, 3), -ENOPROTOOPT);
        }
        // The registration is a local of this pass of the loop, so it has to be taken out before
        // the pass ends.
        nf_unregister_sockopt(&reg);
    }
    int len = 4;
    XT_EXPECT_EQ(t, nf_getsockopt(nullptr, 2, 90, nullptr, &len), -ENOPROTOOPT);
}

} // namespace

XTEST_SUITE(net_nf_log_queue, XTEST_CASE(nf_log_registry), XTEST_CASE(nf_log_trace),
            XTEST_CASE(nf_queue_registry), XTEST_CASE(nf_queue_reinject), XTEST_CASE(nf_queue_owner_going),
            XTEST_CASE(nf_queue_gso), XTEST_CASE(nf_sockopt_ranges));
