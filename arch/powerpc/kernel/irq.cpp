// External interrupt entry and the virtual-IRQ map: controller hosts, their
// reverse maps (linear table or radix tree) from hardware to virtual numbers,
// device-tree interrupt specifiers, the /proc/interrupts lines and the
// exception-level stacks.
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/prom.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/debugfs.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/of.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "setup_internal.h"
#include "irq_internal.h"
#include "../lib/alloc_internal.h"


// Routes external interrupts to their flow handlers and keeps the table that ties each virtual
// number to a controller host and its hardware number. A device-tree specifier goes through its
// host's xlate to a hardware number, then to an existing slot or a newly reserved one that the
// host's map hook sets up. This table is the authority; the linear and radix reverse maps only
// speed up the way back and fall through to a scan of it. Slots are reserved and released under
// irq_host_lock but scanned without it, so writers store the hardware number before the host.
irq_map_entry virq_map[NR_IRQS];
// Exclusive upper bound for allocation and scans. It stays between NUM_ISA_INTERRUPTS and NR_IRQS.
unsigned int virq_limit = NR_IRQS;
irq_controller_host *irq_default_host;
unsigned int irq_spurious_count;
// 0: the radix trees are not in use. 1: inserts and deletes are accepted, but lookups still scan.
// 2: the trees are filled and lookups use them.
int irq_tree_state;

static LIST_HEAD(irq_hosts);
// Covers the host list and the reservation and release of slots. It is not held while a host's
// map, unmap or remap hook runs.
static DEFINE_SPINLOCK(irq_host_lock);
// Serialises changes to the radix trees; irq_tree_lookup does not take it.
static DEFINE_MUTEX(irq_tree_mutex);

// The frame of the interrupt being handled, for code that wants the
// interrupted registers.
static exception_frame *irq_regs;

extern "C" exception_frame *get_irq_regs(void) { return irq_regs; }

// Installs the frame of an interrupt entered elsewhere (the decrementer);
// returns the one it replaces.
extern "C" exception_frame *set_irq_regs(exception_frame *frame) {
    exception_frame *old = irq_regs;
    irq_regs = frame;
    return old;
}

// The previous frame is kept on the stack and put back at the end, so a nested interrupt leaves
// the outer one's registers visible again when it returns.
extern "C" void do_IRQ(exception_frame *frame) {
    exception_frame *old = set_irq_regs(frame);
    __irq_enter_account();
    unsigned int irq = ppc_md.get_irq ? ppc_md.get_irq() : NO_IRQ;
    // The unsigned subtraction checks both bounds at once: 0 wraps to the largest value and fails,
    // 1 gives 0 and passes, NR_IRQS gives NR_IRQS - 1 and fails.
    if (likely(irq - 1 < NR_IRQS - 1)) { // a descriptor's number other than 0
        irq_descriptor *d = &irq_desc[irq];
        if (likely(d->flow_handler))
            d->flow_handler(irq, d);
        else
            irq_spurious_count++; // a line without a flow
    } else if (irq != NO_IRQ_IGNORE) {
        // NO_IRQ_IGNORE is the controller's way to report nothing to handle without raising the
        // count.
        irq_spurious_count++; // none, or past the descriptors
    }
    // Pending softirqs run here while this interrupt's frame is still installed, so the frame is
    // restored only afterwards.
    __irq_exit_run_softirqs();
    set_irq_regs(old);
}
EXPORT_KSYM(do_IRQ);

static const char *host_name(const irq_controller_host *h) {
    return h && h->of_node ? h->of_node->full_name : "null";
}

// The default for hosts whose operations give no match hook. A host without a node matches
// nothing, not even a null node.
extern "C" int irq_host_match_node(irq_controller_host *h, of_node *node) {
    return h->of_node != nullptr && h->of_node == node;
}

// Returns null when memory runs out or when a second legacy host is asked for. The host holds its
// own reference to the node, which is dropped again on refusal.
extern "C" irq_controller_host *irq_host_create(of_node *node, unsigned int revmap_type,
                                                unsigned int revmap_arg, irq_host_ops *ops,
                                                irq_hw_number_t inval_irq) {
    unsigned long size = sizeof(irq_controller_host);
    if (revmap_type == IRQ_HOST_MAP_LINEAR)
        size += revmap_arg * sizeof(unsigned int);
    // A linear host's table sits directly behind the record in the same block: 64 hardware numbers
    // add 64 * 4 = 256 bytes.
    irq_controller_host *host = (irq_controller_host *)zalloc_maybe_early(size, GFP_KERNEL);
    if (!host)
        return nullptr;
    host->revmap_type = revmap_type;
    host->inval_irq = inval_irq;
    host->ops = ops;
    host->of_node = node ? of_node_get(node) : nullptr;
    // This writes into the caller's operations, so they must be writable; hosts that share them
    // share the default too.
    if (!ops->match)
        ops->match = irq_host_match_node;

    bool refused = false;
    {
        irq_spin_guard g(&irq_host_lock);
        // Slot 0 is never handed out as an interrupt, so its host field serves as the claim of the
        // single legacy host. Testing and setting it under the lock lets only one caller win.
        if (revmap_type == IRQ_HOST_MAP_LEGACY) {
            if (virq_map[0].host)
                refused = true;
            else
                virq_map[0].host = host;
        }
        if (!refused)
            list_add(&host->link, &irq_hosts);
    }
    if (refused) {
        of_node_put(host->of_node);
        // A boot-time record cannot be given back; it is simply dropped.
        if (slab_allocator_ready())
            kfree(host);
        return nullptr;
    }

    if (revmap_type == IRQ_HOST_MAP_LEGACY) {
        // Legacy numbers map one to one, with 0 as the invalid one whatever the caller passed.
        // Slot 0 only carries the claim, so the loop starts at 1. A failing map hook is ignored,
        // and the slot stays bound.
        host->inval_irq = 0;
        for (unsigned int i = 1; i < NUM_ISA_INTERRUPTS; i++) {
            virq_map[i].hwirq = i;
            barrier();
            virq_map[i].host = host;
            irq_desc[i].status &= ~IRQ_NOREQUEST;
            (void)ops->map(host, i, i);
        }
    } else if (revmap_type == IRQ_HOST_MAP_LINEAR) {
        unsigned int *rmap = (unsigned int *)(host + 1);
        // irq_linear_lookup takes NO_IRQ to mean not cached yet, so the table must hold it
        // everywhere before the table is published.
        for (unsigned int i = 0; i < revmap_arg; i++)
            rmap[i] = NO_IRQ;
        host->revmap_data.linear.size = revmap_arg;
        barrier();
        host->revmap_data.linear.revmap = rmap;
    }
    return host;
}

extern "C" void irq_default_host_set(irq_controller_host *host) {
    irq_default_host = host;
}

// A null node means the default host, but a node that no host claims gives null, not the default.
// The match hooks run under irq_host_lock and must not create hosts or allocate numbers.
extern "C" irq_controller_host *irq_find_host(of_node *node) {
    if (!node)
        return irq_default_host;
    irq_spin_guard g(&irq_host_lock);
    irq_controller_host *h;
    list_for_each_entry(h, &irq_hosts, link) {
        if (h->ops->match(h, node))
            return h;
    }
    return nullptr;
}
EXPORT_KSYM(irq_find_host);

extern "C" void virq_limit_set(unsigned int count) {
    // A smaller limit would make virq_limit - NUM_ISA_INTERRUPTS wrap in virq_range_alloc. A count
    // of NR_IRQS or more leaves the limit as it was.
    if (count < NUM_ISA_INTERRUPTS)
        panic("virq_limit_set: %u virtual IRQs are too few", count);
    if (count < NR_IRQS)
        virq_limit = count;
}

// Reserves consecutive free slots above the ISA numbers and returns the first, or NO_IRQ. The
// slots belong to the host from then on but carry its invalid hardware number until virq_bind
// fills them in.
extern "C" unsigned int virq_range_alloc(irq_controller_host *host, unsigned int count,
                                         unsigned int hint) {
    if (count == 0 || count > virq_limit - NUM_ISA_INTERRUPTS)
        return NO_IRQ;
    irq_spin_guard g(&irq_host_lock);
    unsigned int first = NO_IRQ;
    // The hint is honoured for a single number only, and only if that slot is free; otherwise the
    // lowest fitting run is taken.
    if (count == 1 && hint >= NUM_ISA_INTERRUPTS && hint < virq_limit && !virq_map[hint].host) {
        first = hint;
    } else {
        unsigned int found = 0;
        for (unsigned int i = NUM_ISA_INTERRUPTS; i < virq_limit; i++) {
            if (virq_map[i].host)
                found = 0;
            else
                found++;
            // With count 3 and slots 20 to 22 free, the run is complete at i = 22 and starts at 22
            // - 3 + 1 = 20.
            if (found == count) {
                first = i - count + 1;
                break;
            }
        }
    }
    if (first == NO_IRQ)
        return NO_IRQ;
    for (unsigned int i = first; i < first + count; i++) {
        // The invalid number goes in first, so a scan that already sees the new host cannot match
        // a hardware number left from the slot's last use.
        virq_map[i].hwirq = host->inval_irq;
        barrier();
        virq_map[i].host = host;
    }
    return first;
}

extern "C" void virq_range_free(unsigned int virq, unsigned int count) {
    WARN_ON(virq < NUM_ISA_INTERRUPTS);
    WARN_ON(count == 0 || virq + count > virq_limit);
    irq_spin_guard g(&irq_host_lock);
    for (unsigned int i = virq; i < virq + count; i++) {
        // ISA slots are skipped one by one, but a range that runs past the limit is left alone
        // entirely.
        if (i < NUM_ISA_INTERRUPTS || virq + count > virq_limit)
            continue;
        irq_controller_host *h = virq_map[i].host;
        virq_map[i].hwirq = h ? h->inval_irq : 0;
        barrier();
        virq_map[i].host = nullptr;
    }
}

// Expects a slot already reserved for this host. The hardware number is stored before the map hook
// runs, so the hook can look it up. If the hook fails, the line is closed to requests again and
// the slot is released, so the caller has nothing to undo.
static int virq_bind(irq_controller_host *host, unsigned int virq, irq_hw_number_t hwirq) {
    irq_desc[virq].status &= ~IRQ_NOREQUEST;
    virq_map[virq].hwirq = hwirq;
    barrier();
    if (host->ops->map(host, virq, hwirq)) {
        printk(KERN_DEBUG "irq: -> mapping failed, freeing\n");
        irq_desc[virq].status |= IRQ_NOREQUEST;
        virq_range_free(virq, 1);
        return -1;
    }
    return 0;
}

extern "C" unsigned int irq_nomap_create(irq_controller_host *host) {
    if (!host)
        host = irq_default_host;
    BUG_ON(!host);
    WARN_ON(host->revmap_type != IRQ_HOST_MAP_NOMAP);
    unsigned int virq = virq_range_alloc(host, 1, 0);
    if (virq == NO_IRQ)
        return NO_IRQ;
    // Without a reverse map the virtual number doubles as the hardware number, so the controller
    // can report it directly.
    if (virq_bind(host, virq, virq))
        return NO_IRQ;
    return virq;
}

// The slow but authoritative way from hardware to virtual number. For a legacy host the answer is
// the hardware number itself, without a check that it is bound.
extern "C" unsigned int irq_find_mapping(irq_controller_host *host, irq_hw_number_t hwirq) {
    if (!host)
        host = irq_default_host;
    if (!host)
        return NO_IRQ;
    if (host->revmap_type == IRQ_HOST_MAP_LEGACY)
        return (unsigned int)hwirq;
    // The same starting point that irq_create_mapping passes as its allocation hint, so a mapping
    // that got its hint is found at the first probe. With a limit of 512, hardware number 600
    // starts at 88. From there the scan wraps round to the first number above the ISA range and
    // stops when it is back at the start.
    unsigned int hint = (unsigned int)(hwirq % virq_limit);
    if (hint < NUM_ISA_INTERRUPTS)
        hint = NUM_ISA_INTERRUPTS;
    unsigned int i = hint;
    do {
        if (virq_map[i].host == host && virq_map[i].hwirq == hwirq)
            return i;
        i++;
        if (i >= virq_limit)
            i = NUM_ISA_INTERRUPTS;
    } while (i != hint);
    return NO_IRQ;
}
EXPORT_KSYM(irq_find_mapping);

// Calling this again for the same pair returns the existing number, after giving the host's remap
// hook a chance to refresh the hardware. A new number is made only for hosts that are not legacy.
extern "C" unsigned int irq_create_mapping(irq_controller_host *host, irq_hw_number_t hwirq) {
    if (!host)
        host = irq_default_host;
    if (!host) {
        printk(KERN_WARNING "irq_create_mapping called for NULL host, hwirq=%lx\n", hwirq);
        WARN_ON(1);
        return NO_IRQ;
    }
    unsigned int virq = irq_find_mapping(host, hwirq);
    // The legacy host answers hwirq itself; only a bound entry counts.
    if (virq != NO_IRQ && (host->revmap_type != IRQ_HOST_MAP_LEGACY ||
                           (virq < NUM_ISA_INTERRUPTS && virq_map[virq].host == host))) {
        if (host->ops->remap)
            host->ops->remap(host, virq, hwirq);
        return virq;
    }
    // Legacy slots are all bound when the host is created, so a number not found there cannot be
    // added later.
    if (host->revmap_type == IRQ_HOST_MAP_LEGACY)
        return NO_IRQ;
    virq = virq_range_alloc(host, 1, (unsigned int)(hwirq % virq_limit));
    if (virq == NO_IRQ)
        return NO_IRQ;
    if (virq_bind(host, virq, hwirq))
        return NO_IRQ;
    printk(KERN_DEBUG "irq: irq %lu on host %s mapped to virtual irq %u\n", hwirq,
           host_name(host), virq);
    return virq;
}
EXPORT_KSYM(irq_create_mapping);

extern "C" unsigned int irq_create_of_mapping(of_node *controller, const u32 *intspec,
                                              unsigned int intsize) {
    irq_controller_host *host = irq_find_host(controller);
    if (!host) {
        if (controller)
            printk(KERN_WARNING "irq: no irq host found for %s !\n", controller->full_name);
        return NO_IRQ;
    }
    irq_hw_number_t hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (host->ops->xlate) {
        // A nonzero result from xlate means it rejected the specifier; hwirq may then be unset, so
        // it must not be used.
        if (host->ops->xlate(host, controller, intspec, intsize, &hwirq, &type))
            return NO_IRQ;
    } else {
        if (intsize < 1)
            return NO_IRQ;
        // Without a translator the first cell is the hardware number, and the trigger type stays
        // unspecified.
        hwirq = intspec[0];
    }
    unsigned int virq = irq_create_mapping(host, hwirq);
    if (virq == NO_IRQ)
        return NO_IRQ;
    type &= IRQ_TYPE_SENSE_MASK;
    // The trigger is changed only if the specifier names one and it differs from the current one,
    // so an already configured line is not reprogrammed.
    if (type != IRQ_TYPE_NONE && type != (irq_desc[virq].status & IRQ_TYPE_SENSE_MASK))
        set_irq_type(virq, type);
    return virq;
}
EXPORT_KSYM(irq_create_of_mapping);

// Takes a mapping down from the outside in: handler, hardware, reverse map, slot. It waits for
// running handlers and may take a mutex, so the caller must be able to sleep. Legacy mappings are
// permanent and stay untouched.
extern "C" void irq_dispose_mapping(unsigned int virq) {
    if (virq == NO_IRQ || virq >= NR_IRQS)
        return;
    irq_controller_host *host = virq_map[virq].host;
    if (WARN_ON(!host))
        return;
    if (host->revmap_type == IRQ_HOST_MAP_LEGACY)
        return;

    // The handlers go first so that no new one can start; synchronize_irq then waits for one still
    // running before the host's unmap hook is called.
    irq_set_chip_and_flow_handler(virq, nullptr, nullptr);
    synchronize_irq(virq);
    if (host->ops->unmap)
        host->ops->unmap(host, virq);
    barrier();

    // Read before the slot is reset, since both reverse maps are keyed by it. Their entry must go
    // before the slot is released, or a lookup could return a number that by then belongs to
    // another source.
    irq_hw_number_t hwirq = virq_map[virq].hwirq;
    if (host->revmap_type == IRQ_HOST_MAP_LINEAR) {
        if (hwirq < host->revmap_data.linear.size)
            host->revmap_data.linear.revmap[hwirq] = NO_IRQ;
    } else if (host->revmap_type == IRQ_HOST_MAP_TREE && irq_tree_state) {
        mutex_lock(&irq_tree_mutex);
        radix_tree_delete(&host->revmap_data.tree, hwirq);
        mutex_unlock(&irq_tree_mutex);
    }
    barrier();
    virq_map[virq].hwirq = host->inval_irq;
    irq_desc[virq].status |= IRQ_NOREQUEST;
    virq_range_free(virq, 1);
}
EXPORT_KSYM(irq_dispose_mapping);

extern "C" irq_hw_number_t virq_to_hw(unsigned int virq) {
    // An out-of-range number gives 0, which can also be a real hardware number, so the result
    // alone does not prove that a mapping exists.
    return virq < NR_IRQS ? virq_map[virq].hwirq : 0;
}
EXPORT_KSYM(virq_to_hw);

// Fills the host's table on demand: the first lookup of a hardware number scans, later ones read
// the entry.
extern "C" unsigned int irq_linear_lookup(irq_controller_host *host, irq_hw_number_t hwirq) {
    if (!host)
        host = irq_default_host;
    if (!host)
        return NO_IRQ;
    if (WARN_ON(host->revmap_type != IRQ_HOST_MAP_LINEAR))
        return irq_find_mapping(host, hwirq);
    // Numbers past the table are still found, but by a full scan each time.
    if (hwirq >= host->revmap_data.linear.size)
        return irq_find_mapping(host, hwirq);
    unsigned int *rmap = host->revmap_data.linear.revmap;
    // A failed scan stores NO_IRQ again, which counts as not cached, so a mapping created later is
    // found by the next call.
    if (rmap[hwirq] == NO_IRQ)
        rmap[hwirq] = irq_find_mapping(host, hwirq);
    return rmap[hwirq];
}
EXPORT_KSYM(irq_linear_lookup);

extern "C" void irq_tree_insert(irq_controller_host *host, unsigned int virq,
                                irq_hw_number_t hwirq) {
    WARN_ON(host->revmap_type != IRQ_HOST_MAP_TREE);
    // Inserts made before the trees are ready may be dropped, because irq_tree_revmap_init picks
    // those mappings up from virq_map.
    if (irq_tree_state == 0 || virq == NO_IRQ || virq >= NR_IRQS)
        return;
    mutex_lock(&irq_tree_mutex);
    // The tree stores the address of the slot, not its number. A failed insert costs only speed,
    // as the lookup then scans.
    if (radix_tree_insert(&host->revmap_data.tree, hwirq, &virq_map[virq]))
        printk(KERN_WARNING "irq: cannot insert hwirq %lu of host %s in its tree\n", hwirq,
               host_name(host));
    mutex_unlock(&irq_tree_mutex);
}

// A miss is not added to the tree here; the mapping has to be passed to irq_tree_insert for later
// lookups to be fast. Unlike irq_linear_lookup, this needs a real host, not null.
extern "C" unsigned int irq_tree_lookup(irq_controller_host *host, irq_hw_number_t hwirq) {
    WARN_ON(host->revmap_type != IRQ_HOST_MAP_TREE);
    if (irq_tree_state == 2) {
        irq_map_entry *e = (irq_map_entry *)radix_tree_lookup(&host->revmap_data.tree, hwirq);
        // Subtracting the table's start turns the stored slot address back into the virtual
        // number.
        if (e)
            return (unsigned int)(e - virq_map);
    }
    return irq_find_mapping(host, hwirq);
}

extern "C" int irq_tree_revmap_init(void) {
    irq_controller_host *h;
    // The host list only grows at boot; the radix roots are set up once.
    list_for_each_entry(h, &irq_hosts, link) {
        if (h->revmap_type == IRQ_HOST_MAP_TREE)
            INIT_RADIX_TREE(&h->revmap_data.tree, GFP_KERNEL);
    }
    // Set before the walk, so an irq_tree_insert that comes during it is accepted rather than
    // lost. Lookups wait for state 2, when the existing mappings are in.
    irq_tree_state = 1;
    barrier();
    mutex_lock(&irq_tree_mutex);
    for (unsigned int i = 0; i < virq_limit; i++) {
        irq_controller_host *host = virq_map[i].host;
        if (host && host->revmap_type == IRQ_HOST_MAP_TREE) {
            if (radix_tree_insert(&host->revmap_data.tree, virq_map[i].hwirq, &virq_map[i]))
                printk(KERN_WARNING "irq: cannot insert virq %u in its tree\n", i);
        }
    }
    mutex_unlock(&irq_tree_mutex);
    barrier();
    irq_tree_state = 2;
    return 0;
}
arch_initcall(irq_tree_revmap_init);

// The interrupt parent of a node: its "interrupt-parent" phandle, else its
// tree parent, followed until a node that gives "#interrupt-cells".
static of_node *irq_find_parent(of_node *child) {
    // The loop moves up before it tests, so the child is never its own parent. The result is null
    // if the chain ends without a controller; otherwise it carries a reference that the caller
    // must drop.
    of_node *p = of_node_get(child);
    do {
        int len;
        const u32 *ph = (const u32 *)of_get_property(p, "interrupt-parent", &len);
        // An explicit phandle wins over the tree parent; a property too short for one cell is
        // ignored.
        of_node *next = (ph && len >= 4) ? of_node_get(of_find_node_by_phandle(of_read_cell(ph)))
                                         : of_get_parent(p);
        of_node_put(p);
        p = next;
    } while (p && !of_get_property(p, "#interrupt-cells", nullptr));
    return p;
}

extern "C" unsigned int irq_of_parse_and_map(of_node *dev, int index) {
    if (!dev || index < 0)
        return NO_IRQ;
    int len;
    const u32 *intspec = (const u32 *)of_get_property(dev, "interrupts", &len);
    if (!intspec)
        return NO_IRQ;
    of_node *ctrl = irq_find_parent(dev);
    if (!ctrl)
        return NO_IRQ;
    const u32 *ic = (const u32 *)of_get_property(ctrl, "#interrupt-cells", nullptr);
    unsigned int intsize = of_read_cell(ic);
    unsigned int virq = NO_IRQ;
    // The cell count is capped by the size of the local array. With two cells per interrupt, index
    // 1 needs (1 + 1) * 2 * 4 = 16 bytes of property and reads cells 2 and 3.
    if (intsize >= 1 && intsize <= 4 &&
        (unsigned int)(index + 1) * intsize * 4 <= (unsigned int)len) {
        u32 cells[4];
        for (unsigned int i = 0; i < intsize; i++)
            cells[i] = of_read_cell(&intspec[index * intsize + i]);
        virq = irq_create_of_mapping(ctrl, cells, intsize);
    }
    of_node_put(ctrl);
    return virq;
}

extern "C" int interrupts_show(seq_file *p, void *v) {
    loff_t pos = *(loff_t *)v;
    if (pos == 0) {
        seq_puts(p, "           ");
        seq_printf(p, "CPU%d       ", 0);
        seq_putc(p, '\n');
    }
    if (pos >= 0 && pos < NR_IRQS) {
        irq_descriptor *d = &irq_desc[pos];
        // Keeps the chain of actions from changing while their names are printed; the early return
        // releases it as well.
        irq_spin_guard g(&d->lock);
        irq_action *a = d->action;
        if (!a || !a->primary_handler)
            return 0;
        seq_printf(p, "%3d: ", (int)pos);
        seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)pos, 0));
        if (d->controller)
            seq_printf(p, " %s ", d->controller->name);
        else
            seq_puts(p, "  None      ");
        seq_printf(p, "%s", (d->status & IRQ_LEVEL) ? "Level " : "Edge  ");
        seq_printf(p, "    %s", a->name);
        for (a = a->next; a; a = a->next)
            seq_printf(p, ", %s", a->name);
        seq_putc(p, '\n');
    } else if (pos == NR_IRQS) {
        seq_printf(p, "BAD: %10u\n", irq_spurious_count);
    }
    return 0;
}

// The text of the debugfs file "virq_mapping".
extern "C" int virq_mapping_show(seq_file *m, void *v) {
    seq_printf(m, "%-5s  %-7s  %-15s  %s\n", "virq", "hwirq", "chip name", "host name");
    for (unsigned int i = 1; i < NR_IRQS; i++) {
        irq_descriptor *d = &irq_desc[i];
        // Taken per line, so the listing as a whole is not one consistent snapshot.
        irq_spin_guard g(&d->lock);
        if (!d->action || !d->action->primary_handler)
            continue;
        seq_printf(m, "%5u  ", i);
        seq_printf(m, "0x%05lx  ", virq_map[i].hwirq);
        seq_printf(m, "%-15s  ", d->controller && d->controller->name ? d->controller->name : "none");
        seq_printf(m, "%s\n", virq_map[i].host && virq_map[i].host->of_node
                                  ? virq_map[i].host->of_node->full_name
                                  : "none");
    }
    return 0;
}

static int virq_mapping_open(inode *ino, file *f) { return single_open(f, virq_mapping_show, nullptr); }

static const file_operations virq_mapping_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = virq_mapping_open,
    .release = single_release,
};

static int __init irq_debugfs_init(void) {
    if (!debugfs_create_file("virq_mapping", 0444, powerpc_debugfs_root, nullptr,
                             &virq_mapping_fops))
        return -ENOMEM;
    return 0;
}
device_initcall(irq_debugfs_init);

static void exc_level_stack_init(void *stack, s32 preempt) {
    if (!stack)
        return;
    // Wipes the whole stack, so it must not be in use yet. The thread record lies at its lowest
    // address, where masking the stack pointer finds it.
    memset(stack, 0, THREAD_SIZE);
    stack_thread_info *ti = (stack_thread_info *)stack;
    ti->cpu = 0;
    ti->preempt_count = preempt;
}

extern "C" void exc_level_stacks_init(void) {
    exc_level_stack_init(exc_stack_critical, 0);
    exc_level_stack_init(exc_stack_debug, 0);
    // A machine check can strike anywhere, so its stack starts with the hard-interrupt count
    // raised and code running on it is seen as being in interrupt context.
    exc_level_stack_init(exc_stack_mcheck, PC_HARDIRQ_UNIT);
}

extern "C" void irq_arch_init(void) {
    if (ppc_md.init_IRQ)
        ppc_md.init_IRQ();
    exc_level_stacks_init();
}
