// Virtual-IRQ mapping: the legacy, linear and tree reverse maps, device-tree
// specifiers, the descriptor layer's errors, the interrupt entry's handling
// of the controller's answers and the /proc/interrupts text.
#include <arch/powerpc/kernel/irq_internal.h>
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <kernel/irq/irq_internal.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/radix-tree.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "irq_fixture.h"

// A test controller: counts its host and chip operations.
struct test_pic {
    int maps, remaps, unmaps, masks, unmasks, eois, set_types;
    unsigned int last_type;
    irq_hw_number_t refuse; // map fails for this hardware number
};
// One set of counters serves all test hosts. test_host() clears it, so a count is relative to the
// latest host creation or pic_reset().
static test_pic pic;

static void tp_mask(unsigned int) { pic.masks++; }
static void tp_unmask(unsigned int) { pic.unmasks++; }
static void tp_eoi(unsigned int) { pic.eois++; }
static int tp_set_type(unsigned int virq, unsigned int type) {
    pic.set_types++;
    pic.last_type = type;
    irq_descriptor *d = irq_to_desc(virq);
    // The old trigger bits go before the new type is put in, so that two types cannot add up.
    // IRQ_LEVEL is kept apart from the sense bits and follows the two level types only.
    d->status = (d->status & ~(IRQ_TYPE_SENSE_MASK | IRQ_LEVEL)) | type;
    if (type & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW))
        d->status |= IRQ_LEVEL;
    return 0;
}

static irq_chip test_chip = {
    .name = "test-pic",
    .mask_line = tp_mask,
    .unmask_line = tp_unmask,
    .end_of_interrupt = tp_eoi,
    .set_trigger = tp_set_type,
};

// The call is counted before the refusal, and a refused number leaves the descriptor untouched.
// Otherwise the line gets the test chip and the flow whose closing end_of_interrupt call shows up
// in pic.eois.
static int tp_map(irq_controller_host *h, unsigned int virq, irq_hw_number_t hw) {
    pic.maps++;
    if (hw == pic.refuse)
        return -EINVAL;
    set_irq_chip_data(virq, h);
    irq_set_chip_and_flow_handler(virq, &test_chip, handle_eoi_flow_irq);
    return 0;
}
static void tp_remap(irq_controller_host *, unsigned int, irq_hw_number_t) { pic.remaps++; }
static void tp_unmap(irq_controller_host *, unsigned int) { pic.unmaps++; }
// A specifier is two cells, the hardware number and the trigger type. A shorter one fails before
// either output is written.
static int tp_xlate(irq_controller_host *, of_node *, const u32 *cells, unsigned int n,
                    irq_hw_number_t *hw, unsigned int *type) {
    if (n < 2)
        return -EINVAL;
    *hw = cells[0];
    *type = cells[1];
    return 0;
}

// Zero is a real hardware number, so a cleared refuse field would make tp_map turn it down; all
// ones is a number that none of these tests maps.
static void pic_reset(void) {
    memset(&pic, 0, sizeof(pic));
    pic.refuse = ~0ul;
}

// The counters are cleared before the host is created, so map calls made during creation are
// counted as well. No test removes its host, and the host is still found by its node later: the
// node passed in needs static storage.
static irq_controller_host *test_host(fake_ctrl_node *n, const char *name, unsigned int kind,
                                      unsigned int size) {
    static irq_host_ops ops[8];
    static unsigned int used;
    pic_reset();
    n->init(name);
    // The eight slots are used in turn. A ninth host shares the first slot, which does no harm as
    // long as each host gets the same functions.
    irq_host_ops *o = &ops[used++ % ARRAY_SIZE(ops)];
    *o = { nullptr, tp_map, tp_unmap, tp_remap, tp_xlate };
    // The last argument is the number that marks an entry as allocated but not yet mapped;
    // irq_map_range_limits reads it back from virq_map. A legacy host reports 0 instead.
    return irq_host_create(&n->node, kind, size, o, 0xdead);
}


static void irq_map_legacy(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "legacy-pic", IRQ_HOST_MAP_LEGACY, 0);
    XT_ASSERT(t, h);
    // The host owns the sixteen numbers 0 to 15 but maps only fifteen: 0 is also the answer for
    // "no mapping".
    XT_EXPECT_EQ(t, pic.maps, 15);
    XT_EXPECT_EQ(t, h->inval_irq, 0ul);
    XT_EXPECT(t, virq_map[0].host == h);
    XT_EXPECT(t, virq_map[15].host == h && virq_map[15].hwirq == 15ul);
    XT_EXPECT_EQ(t, irq_desc[5].status & IRQ_NOREQUEST, 0u);

    static const struct {
        irq_hw_number_t hw;
        unsigned int virq;
    } cases[] = { { 0, 0 }, { 1, 1 }, { 15, 15 }, { 16, 0 }, { 300, 0 } };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, irq_create_mapping(h, c.hw), c.virq);
    // A find does not remap. The two remaps counted below come from creating 1 and 15 again; 0, 16
    // and 300 return 0 without one.
    XT_EXPECT_EQ(t, irq_find_mapping(h, 7), 7u);
    // Existing legacy mappings are remapped, and no entry changes.
    XT_EXPECT_EQ(t, pic.remaps, 2);
    XT_EXPECT(t, virq_map[16].host != h);

    // Disposing a legacy number keeps it.
    irq_dispose_mapping(5);
    XT_EXPECT(t, virq_map[5].host == h);

    static fake_ctrl_node n2;
    // A second legacy host is refused, since the sixteen numbers have an owner. test_host() has
    // just cleared the counters, so zero maps means that the refusal came before any line was
    // touched.
    XT_EXPECT(t, test_host(&n2, "legacy-2", IRQ_HOST_MAP_LEGACY, 0) == nullptr);
    XT_EXPECT_EQ(t, pic.maps, 0);
    XT_EXPECT(t, irq_find_host(&n2.node) == nullptr);
    XT_EXPECT(t, irq_find_host(&n.node) == h);
}

static void irq_map_linear(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "linear-pic", IRQ_HOST_MAP_LINEAR, 64);
    XT_ASSERT(t, h);
    XT_EXPECT_EQ(t, h->revmap_data.linear.size, 64u);
    // The reverse map lies directly behind the host structure.
    XT_EXPECT(t, h->revmap_data.linear.revmap == (unsigned int *)(h + 1));

    u32 mark = log_mark();
    unsigned int v = irq_create_mapping(h, 40);
    XT_ASSERT(t, v >= NUM_ISA_INTERRUPTS);
    XT_EXPECT_EQ(t, v, 40u); // the hint, free
    XT_EXPECT_EQ(t, virq_to_hw(v), 40ul);
    XT_EXPECT_EQ(t, pic.maps, 1);
    // A mapped line can be requested: the flag is cleared here, and set again when a map fails or
    // the mapping is disposed.
    XT_EXPECT_EQ(t, irq_desc[v].status & IRQ_NOREQUEST, 0u);
    XT_EXPECT(t, irq_desc[v].controller == &test_chip);
    XT_EXPECT(t, log_contains(mark, "irq: irq 40 on host linear-pic mapped to virtual irq 40\n"));

    // Again: the same number, through remap.
    XT_EXPECT_EQ(t, irq_create_mapping(h, 40), v);
    XT_EXPECT_EQ(t, pic.maps, 1);
    XT_EXPECT_EQ(t, pic.remaps, 1);

    // The table fills on the first lookup.
    XT_EXPECT_EQ(t, h->revmap_data.linear.revmap[40], 0u);
    XT_EXPECT_EQ(t, irq_linear_lookup(h, 40), v);
    XT_EXPECT_EQ(t, h->revmap_data.linear.revmap[40], v);
    XT_EXPECT_EQ(t, irq_linear_lookup(h, 41), 0u);
    XT_EXPECT_EQ(t, irq_find_mapping(h, 41), 0u);

    // Beyond the table and the descriptors: the hint wraps, 1000 mod 512.
    unsigned int far = irq_create_mapping(h, 1000);
    XT_EXPECT_EQ(t, far, 488u);
    // 1000 lies outside the 64-entry table, so this answer cannot come from a slot and has to be
    // found by searching.
    XT_EXPECT_EQ(t, irq_linear_lookup(h, 1000), far);

    // A refused map leaves the entry free.
    pic.refuse = 50;
    // tp_map returns -EINVAL for 50. The entry taken for it has to be given back, or each failed
    // attempt would use up a virtual number.
    XT_EXPECT_EQ(t, irq_create_mapping(h, 50), 0u);
    XT_EXPECT(t, virq_map[50].host == nullptr);
    XT_EXPECT(t, irq_desc[50].status & IRQ_NOREQUEST);

    // Disposing undoes each part of the mapping: the controller's unmap, the virq_map entry, the
    // reverse-map slot and the descriptor's chip and flow. A slot left filled would still answer v
    // for 40 after the number had gone to someone else.
    irq_dispose_mapping(v);
    XT_EXPECT_EQ(t, pic.unmaps, 1);
    XT_EXPECT(t, virq_map[v].host == nullptr);
    XT_EXPECT_EQ(t, h->revmap_data.linear.revmap[40], 0u);
    XT_EXPECT(t, irq_desc[v].status & IRQ_NOREQUEST);
    XT_EXPECT(t, irq_desc[v].controller == &irq_chip_none);
    XT_EXPECT(t, irq_desc[v].flow_handler == handle_unexpected_irq);
    XT_EXPECT_EQ(t, irq_find_mapping(h, 40), 0u);
    XT_EXPECT_EQ(t, irq_linear_lookup(h, 40), 0u);
    irq_dispose_mapping(far);
    XT_EXPECT(t, virq_map[far].host == nullptr);
}

static void irq_map_range_limits(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "small-pic", IRQ_HOST_MAP_LINEAR, 8);
    XT_ASSERT(t, h);
    XT_EXPECT_EQ(t, virq_range_alloc(h, 0, 0), 0u);
    // One more than the numbers between the legacy range and NR_IRQS, a run that cannot fit.
    XT_EXPECT_EQ(t, virq_range_alloc(h, NR_IRQS - NUM_ISA_INTERRUPTS + 1, 0), 0u);

    // A run of three takes the first three free entries in a row.
    unsigned int first = virq_range_alloc(h, 3, 0);
    // Allocating a range only claims the entries. They carry the host's invalid number, 0xdead,
    // until something maps them.
    XT_ASSERT(t, first >= NUM_ISA_INTERRUPTS);
    for (unsigned int i = first; i < first + 3; i++)
        XT_EXPECT(t, virq_map[i].host == h && virq_map[i].hwirq == 0xdeadul);
    virq_range_free(first, 3);
    XT_EXPECT(t, virq_map[first].host == nullptr);

    // A limit that leaves four free numbers: those four run out.
    unsigned int limit = NUM_ISA_INTERRUPTS;
    // The increment also runs after the fourth free entry is found, so limit ends one past it:
    // with 16 to 19 free it stops at 20. Entries held by other hosts are stepped over.
    for (unsigned int free = 0; free < 4; limit++)
        free += virq_map[limit].host == nullptr;
    virq_limit_set(limit);
    XT_EXPECT_EQ(t, virq_limit, limit);
    virq_limit_set(600); // larger: unchanged
    XT_EXPECT_EQ(t, virq_limit, limit);
    unsigned int got[8], count = 0;
    // Eight attempts match the size of got[], and the loop ends at the first 0. The hardware
    // numbers lie beyond the host's 8-entry table, so it is the virtual limit that stops them.
    for (irq_hw_number_t hw = 100; hw < 108; hw++) {
        unsigned int v = irq_create_mapping(h, hw);
        if (!v)
            break;
        XT_EXPECT(t, v >= NUM_ISA_INTERRUPTS && v < limit);
        got[count++] = v;
    }
    XT_EXPECT_EQ(t, count, 4u);
    XT_EXPECT_EQ(t, irq_create_mapping(h, 200), 0u);
    for (unsigned int i = 0; i < count; i++)
        irq_dispose_mapping(got[i]);
    // The limit is global. Left low, it would keep later mappings within the same few numbers.
    virq_limit = NR_IRQS;
}

static void irq_map_tree(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "tree-pic", IRQ_HOST_MAP_TREE, 0);
    XT_ASSERT(t, h);
    // As before the initcall: the board's hosts have no trees to gather.
    irq_tree_state = 0;
    unsigned int early = irq_create_mapping(h, 0x1234);
    XT_ASSERT(t, early);
    irq_tree_insert(h, early, 0x1234); // skipped before the trees exist
    // Without a tree the lookup still has to find the entry, so it cannot rely on the insert
    // above.
    XT_EXPECT_EQ(t, irq_tree_lookup(h, 0x1234), early);

    // The initcall gathers the existing entries.
    irq_tree_revmap_init();
    XT_EXPECT_EQ(t, irq_tree_state, 2);
    // The tree holds pointers into virq_map, not numbers; the virtual number is the entry's index
    // in that array.
    XT_EXPECT(t, radix_tree_lookup(&h->revmap_data.tree, 0x1234) == &virq_map[early]);
    XT_EXPECT_EQ(t, irq_tree_lookup(h, 0x1234), early);

    unsigned int late = irq_create_mapping(h, 0x54321);
    XT_ASSERT(t, late);
    // With the trees in place, the same call that was skipped for the early mapping now stores the
    // entry.
    irq_tree_insert(h, late, 0x54321);
    XT_EXPECT(t, radix_tree_lookup(&h->revmap_data.tree, 0x54321) == &virq_map[late]);
    XT_EXPECT_EQ(t, irq_tree_lookup(h, 0x54321), late);
    XT_EXPECT_EQ(t, irq_tree_lookup(h, 0x999), 0u);

    // Disposing has to take the entry out of the tree as well. The pointer would otherwise lead to
    // a virq_map entry that another host may own by then.
    irq_dispose_mapping(early);
    XT_EXPECT(t, radix_tree_lookup(&h->revmap_data.tree, 0x1234) == nullptr);
    XT_EXPECT_EQ(t, irq_tree_lookup(h, 0x1234), 0u);
    irq_dispose_mapping(late);
    XT_EXPECT(t, radix_tree_lookup(&h->revmap_data.tree, 0x54321) == nullptr);
}

static void irq_map_nomap_and_specifiers(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "nomap-pic", IRQ_HOST_MAP_NOMAP, 0);
    XT_ASSERT(t, h);
    // Without a reverse map the hardware number is simply the virtual number that was allocated.
    unsigned int v = irq_nomap_create(h);
    XT_ASSERT(t, v >= NUM_ISA_INTERRUPTS);
    XT_EXPECT_EQ(t, virq_to_hw(v), (irq_hw_number_t)v);
    irq_dispose_mapping(v);

    // A specifier through the host's translation, with its trigger type.
    const u32 cells[] = { 77, IRQ_TYPE_LEVEL_HIGH };
    pic_reset();
    // The node leads to the host, tp_xlate turns the cells into number 77 and a level-high type,
    // and the new mapping then gets that type through tp_set_type.
    unsigned int s = irq_create_of_mapping(&n.node, cells, 2);
    XT_ASSERT(t, s);
    XT_EXPECT_EQ(t, virq_to_hw(s), 77ul);
    XT_EXPECT_EQ(t, pic.set_types, 1);
    XT_EXPECT_EQ(t, pic.last_type, (unsigned int)IRQ_TYPE_LEVEL_HIGH);
    // The same type again is not set twice.
    XT_EXPECT_EQ(t, irq_create_of_mapping(&n.node, cells, 2), s);
    XT_EXPECT_EQ(t, pic.set_types, 1);
    // A translation failure gives 0.
    XT_EXPECT_EQ(t, irq_create_of_mapping(&n.node, cells, 1), 0u);
    irq_dispose_mapping(s);

    static fake_ctrl_node stray;
    stray.init("stray-pic");
    u32 mark = log_mark();
    // No host was created for this node, so the cells are not translated at all; the message names
    // the node.
    XT_EXPECT_EQ(t, irq_create_of_mapping(&stray.node, cells, 2), 0u);
    XT_EXPECT(t, log_contains(mark, "irq: no irq host found for stray-pic !\n"));
}

// The cookie is the counter to raise and also the key by which free_irq() finds the action. The
// tests pass addresses of locals, so each action has to be freed before its test returns.
static irqreturn_t count_handler(int irq, void *dev) {
    (*(int *)dev)++;
    return IRQ_CLAIMED;
}

static void irq_requests_and_bad_input(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "req-pic", IRQ_HOST_MAP_LINEAR, 16);
    XT_ASSERT(t, h);
    int a = 0, b = 0;

    // Past the descriptors, and on a line nobody mapped.
    XT_EXPECT(t, irq_to_desc(NR_IRQS) == nullptr);
    XT_EXPECT(t, irq_to_desc(NR_IRQS - 1) != nullptr);
    XT_EXPECT_EQ(t, set_irq_chip(NR_IRQS, &test_chip), -EINVAL);
    XT_EXPECT_EQ(t, set_irq_chip_data(NR_IRQS, &a), -EINVAL);
    XT_EXPECT_EQ(t, set_irq_type(9999, IRQ_TYPE_LEVEL_LOW), -ENODEV);
    XT_EXPECT_EQ(t, request_irq(NR_IRQS, count_handler, 0, "x", &a), -EINVAL);
    // Number 400 has a descriptor but no controller behind it, which gives -ENOSYS; a number past
    // the descriptors gives -EINVAL.
    XT_EXPECT_EQ(t, request_irq(400, count_handler, 0, "x", &a), -ENOSYS);
    XT_EXPECT(t, irq_desc[400].action == nullptr);
    free_irq(NR_IRQS + 3, &a); // a warning only

    unsigned int v = irq_create_mapping(h, 3);
    XT_ASSERT(t, v);
    XT_EXPECT_EQ(t, request_irq(v, nullptr, 0, "x", &a), -EINVAL);
    XT_EXPECT_EQ(t, request_threaded_irq(v, nullptr, nullptr, 0, "x", &a), -EINVAL);
    // A shared action needs a cookie, as nothing else tells it from the others on the line when it
    // is freed.
    XT_EXPECT_EQ(t, request_irq(v, count_handler, IRQF_SHARABLE, nullptr, nullptr), -EINVAL);

    // The first handler unmasks the line; an unshared second is refused.
    XT_EXPECT_EQ(t, request_irq(v, count_handler, IRQF_SHARABLE, "a", &a), 0);
    XT_EXPECT_EQ(t, pic.unmasks, 1);
    XT_EXPECT_EQ(t, irq_desc[v].status & IRQ_DISABLED, 0u);
    XT_EXPECT_EQ(t, request_irq(v, count_handler, 0, "b", &b), -EBUSY);
    // Sharing works only when both sides ask for it: the same handler was refused just above
    // without the flag.
    XT_EXPECT_EQ(t, request_irq(v, count_handler, IRQF_SHARABLE, "b", &b), 0);

    // The flow runs both actions, then the end of interrupt.
    generic_handle_irq(v);
    XT_EXPECT_EQ(t, a, 1);
    XT_EXPECT_EQ(t, b, 1);
    XT_EXPECT_EQ(t, pic.eois, 1);
    XT_EXPECT_EQ(t, kstat_irqs_cpu(v, 0), 1u);

    // The other action still holds the line, so it must stay unmasked; freeing the last one masks
    // and disables it.
    free_irq(v, &a);
    XT_EXPECT_EQ(t, pic.masks, 0);
    free_irq(v, &b);
    XT_EXPECT_EQ(t, pic.masks, 1);
    XT_EXPECT(t, irq_desc[v].status & IRQ_DISABLED);
    u32 mark = log_mark();
    free_irq(v, &b);
    XT_EXPECT(t, log_contains(mark, "Trying to free already-free IRQ"));

    // Without actions the flow masks the line and still ends the interrupt.
    generic_handle_irq(v);
    // The count stays at 1, so the freed handler was not called. The interrupt is remembered as
    // pending while the line is masked.
    XT_EXPECT_EQ(t, b, 1);
    XT_EXPECT_EQ(t, pic.masks, 2);
    XT_EXPECT_EQ(t, pic.eois, 2);
    XT_EXPECT(t, irq_desc[v].status & IRQ_PENDING);
    irq_dispose_mapping(v);
    // After disposal the answer is -EINVAL, unlike the -ENOSYS of a line that was not mapped.
    XT_EXPECT_EQ(t, request_irq(v, count_handler, 0, "a", &a), -EINVAL);
}

// The entry asks a stand-in controller that answers from a script.
static unsigned int scripted_irq;
static unsigned int scripted_get_irq(void) { return scripted_irq; }

static void irq_entry_answers(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "entry-pic", IRQ_HOST_MAP_LINEAR, 16);
    XT_ASSERT(t, h);
    unsigned int v = irq_create_mapping(h, 9);
    XT_ASSERT(t, v);
    int hits = 0;
    XT_ASSERT(t, request_irq(v, count_handler, 0, "entry", &hits) == 0);

    // Both 0 and a number past the descriptors raise the BAD count by one, while NO_IRQ_IGNORE
    // leaves it alone. None of them may reach the handler of the mapped line.
    static const struct {
        unsigned int answer;
        int spurious; // added to the BAD count
        int hits;
    } cases[] = {
        { 0, 1, 0 },            // nothing pending
        { NO_IRQ_IGNORE, 0, 0 }, // ignored, not counted
        { 0, 1, 0 },
        { NR_IRQS + 5, 1, 0 },  // past the descriptors
    };
    auto saved = ppc_md.get_irq;
    ppc_md.get_irq = scripted_get_irq;
    exception_frame frame = {};
    s32 pc = current_thread_info()->preempt_count;
    for (auto &c : cases) {
        // The counter is not reset, so each row looks at the difference; earlier spurious
        // interrupts do not matter.
        unsigned int before = irq_spurious_count;
        hits = 0;
        scripted_irq = c.answer;
        {
            // The guard's own block covers just the entry call, so the checks run after it has
            // ended.
            irq_off_guard g;
            do_IRQ(&frame);
        }
        XT_EXPECT_EQ(t, irq_spurious_count - before, (unsigned int)c.spurious);
        XT_EXPECT_EQ(t, hits, c.hits);
    }
    // Now the script names the mapped line, and the handler has to run exactly once.
    scripted_irq = v;
    {
        irq_off_guard g;
        do_IRQ(&frame);
    }
    XT_EXPECT_EQ(t, hits, 1);
    // Five entries have run by now, and each must leave the preemption count as it found it; one
    // missed decrement would show here.
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count, pc);
    // The register pointer must be put back on the way out, or it would go on pointing at this
    // function's frame variable.
    XT_EXPECT(t, get_irq_regs() == nullptr);
    // The board's hook comes back before the line is freed, so that later interrupts are put to
    // the real controller again.
    ppc_md.get_irq = saved;
    free_irq(v, &hits);
    irq_dispose_mapping(v);
}

static void irq_proc_text(xtest *t) {
    static fake_ctrl_node n;
    irq_controller_host *h = test_host(&n, "show-pic", IRQ_HOST_MAP_LINEAR, 16);
    XT_ASSERT(t, h);
    unsigned int v = irq_create_mapping(h, 5);
    XT_ASSERT(t, v);
    // tp_set_type records a level trigger in the descriptor, which is where the word Level in the
    // expected line comes from.
    set_irq_type(v, IRQ_TYPE_LEVEL_LOW);
    int x = 0, y = 0;
    XT_ASSERT(t, request_irq(v, count_handler, IRQF_SHARABLE, "first", &x) == 0);
    XT_ASSERT(t, request_irq(v, count_handler, IRQF_SHARABLE, "second", &y) == 0);
    // The virtual number may have been used by an earlier mapping, so its count need not start at
    // 0.
    unsigned int count = kstat_irqs_cpu(v, 0);
    generic_handle_irq(v);
    generic_handle_irq(v);
    XT_EXPECT_EQ(t, kstat_irqs_cpu(v, 0), count + 2);

    static char buf[512];
    seq_file m;
    seq_buffer_init(&m, buf, sizeof(buf));
    // Each call rewinds the sequence buffer and clears the text, so the result is terminated and
    // holds one position only. pos is the lambda's own copy, whose address interrupts_show takes.
    auto show = [&](loff_t pos) {
        m.count = 0;
        memset(buf, 0, sizeof(buf));
        interrupts_show(&m, &pos);
        return (const char *)buf;
    };
    char want[96];
    // The names appear in the order of the requests, separated by a comma.
    snprintf(want, sizeof(want), "%3u: %10u  test-pic Level     first, second\n", v, count + 2);
    XT_EXPECT_STREQ(t, show(v), want);
    // Position 0 gives the CPU heading and position NR_IRQS the BAD line; one further gives
    // nothing, and neither does v + 1, a number without a handler.
    XT_EXPECT_STREQ(t, show(0), "           CPU0       \n");
    char bad[32];
    snprintf(bad, sizeof(bad), "BAD: %10u\n", irq_spurious_count);
    XT_EXPECT_STREQ(t, show(NR_IRQS), bad);
    XT_EXPECT_STREQ(t, show(NR_IRQS + 1), "");
    XT_EXPECT_STREQ(t, show(v + 1), "");

    m.count = 0;
    memset(buf, 0, sizeof(buf));
    virq_mapping_show(&m, nullptr);
    // 43 is the length of the whole heading with its newline; the rows follow it in the same
    // buffer.
    XT_EXPECT(t, !strncmp(buf, "virq   hwirq    chip name        host name\n", 43));
    // Hardware number 5 is printed as five hexadecimal digits. The row is searched for, as other
    // hosts' mappings may stand before it.
    snprintf(want, sizeof(want), "%5u  0x00005  test-pic         show-pic\n", v);
    XT_EXPECT(t, strstr(buf, want) != nullptr);

    // x and y are locals serving as cookies, so both actions go before the mapping and before the
    // return.
    free_irq(v, &x);
    free_irq(v, &y);
    irq_dispose_mapping(v);
}

XTEST_SUITE(irq_map,
            XTEST_CASE(irq_map_legacy),
            XTEST_CASE(irq_map_linear),
            XTEST_CASE(irq_map_range_limits),
            XTEST_CASE(irq_map_tree),
            XTEST_CASE(irq_map_nomap_and_specifiers),
            XTEST_CASE(irq_requests_and_bad_input),
            XTEST_CASE(irq_entry_answers),
            XTEST_CASE(irq_proc_text));
