// What the interrupt-descriptor files share among themselves.
#pragma once

#include <xumel/bug.h>
#include <xumel/compiler.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/printk.h>
#include <xumel/random.h>

// Calls this directory's files make of each other, beside those of <xumel/interrupt.h>.
extern "C" {
[[nodiscard]] int setup_irq(unsigned int irq, irq_action *action);
void remove_irq(unsigned int irq, irq_action *action);
int irq_can_request(unsigned int irq, unsigned long flags);
int irq_action_install(unsigned int irq, irq_descriptor *desc, irq_action *action);
irq_action *irq_action_remove(unsigned int irq, void *cookie);
// Lock held.
void irq_disable_locked(irq_descriptor *desc, unsigned int irq);
void irq_enable_locked(irq_descriptor *desc, unsigned int irq);
int irq_set_affinity(unsigned int irq, const unsigned long *cpumask);
// Called for every exiting task: an interrupt thread that ends on its own
// leaves its action marked gone.
void irq_thread_exit_notice(void);
// Runs an action list; the OR of the results.
irqreturn_t irq_actions_run(unsigned int irq, irq_action *action);
}

// Calls this directory's files make of each other, beside those of <xumel/irq.h>.
extern "C" {
void irq_chip_fill_defaults(irq_chip *chip);
int set_irq_chip(unsigned int irq, irq_chip *chip);
int set_irq_data(unsigned int irq, void *data);
int irq_install_msi_data(unsigned int irq, msi_desc *entry);
int irq_trigger_set_locked(irq_descriptor *desc, unsigned int irq, unsigned int mode);
void __set_irq_handler(unsigned int irq, irq_flow_handler_t flow, int is_chained,
                       const char *name);
void set_irq_chip_and_handler_named(unsigned int irq, irq_chip *chip, irq_flow_handler_t flow,
                                    const char *name);
void set_irq_nested_thread(unsigned int irq, int on);
void irq_descriptor_reset(unsigned int irq, int keep_chip_data);
void irq_descriptor_release(unsigned int irq, int keep_chip_data);
void irq_mark_probeable(unsigned int irq);
void irq_mark_unprobeable(unsigned int irq);
// Clears the flow handler of a line whose first action found it
// unexpected; the entry then skips the line.
void irq_unexpected_flow_drop(irq_descriptor *desc);
void handle_level_irq(unsigned int irq, irq_descriptor *desc);
void handle_edge_triggered_irq(unsigned int irq, irq_descriptor *desc);
void handle_cpu_local_irq(unsigned int irq, irq_descriptor *desc);
void handle_plain_flow_irq(unsigned int irq, irq_descriptor *desc);
void handle_nested_irq(unsigned int irq);
}


extern "C" {
// The report of a descriptor printed for unexpected interrupts.
void irq_descriptor_report(unsigned int irq, irq_descriptor *desc);

// Stuck-line accounting after a run of the actions, and the resend of a
// pending edge when a line is enabled again (lock held).
extern int irq_debug_off;
void irq_note_result(unsigned int irq, irq_descriptor *desc, int result);
void irq_resend_check(irq_descriptor *desc, unsigned int irq);
}

// A warning: the message, then the warning report; execution goes on.
#define irq_warn(...)         \
    do {                      \
        printk(__VA_ARGS__);  \
        __WARN();             \
    } while (0)

// Bit numbers of an action's thread state.
enum { IRQ_THREAD_RUN_BIT = 0, IRQ_THREAD_GONE_BIT = 1, IRQ_THREAD_WARNED_BIT = 2 };

// Misrouted-interrupt fixup mode: 0 off, 1 "irqfixup", 2 "irqpoll".
extern "C" int irq_fixup_mode;

struct seq_file;
struct timer_list;
extern "C" {
// Reports of bogus handler results still allowed, for all lines.
extern int irq_bad_report_budget;
// Polls the lines disabled as stuck every 100 jiffies.
extern timer_list irq_stuck_poll_timer;
// Runs one line's sharable handlers; 1 when one claimed the interrupt.
// Interrupts disabled.
int irq_poll_one(unsigned int irq, irq_descriptor *desc);
// The text of /proc/irq/<n>/spurious; n is the file's private data.
int irq_spurious_proc_show(seq_file *m, void *v);

// /proc/irq (kernel/irq/proc.cpp): its root, a line's directory with its
// "spurious" file, and the directories of named actions.
struct proc_dir_entry;
extern proc_dir_entry *irq_proc_root;
void irq_proc_tree_create(void);
void irq_proc_entry_create(unsigned int irq, irq_descriptor *desc);
void irq_action_proc_create(unsigned int irq, irq_action *action);
void irq_action_proc_remove(unsigned int irq, irq_action *action);
}

// The rare cases, out of line: a result other than unclaimed or claimed
// (what the run ORs in instead), and a whole run in forced-thread mode.
extern "C" irqreturn_t irq_action_result(unsigned int irq, irq_action *action, irqreturn_t r,
                                        unsigned long *flags);
extern "C" irqreturn_t irq_actions_run_forced(unsigned int irq, irq_descriptor *desc,
                                              irq_action *action);

// A handler's result r for action: the flags of an action that claimed the
// interrupt gather in *flags; other results as the run ORs them in.
static inline irqreturn_t irq_action_collect(unsigned int irq, irq_action *action,
                                             irqreturn_t r, unsigned long *flags) {
    if (likely(r == IRQ_CLAIMED))
        *flags |= action->flags;
    else if (unlikely(r > IRQ_CLAIMED))
        r = irq_action_result(irq, action, r, flags);
    return r;
}

// The run after the first action's handler gave r: that result, the other
// actions and the entropy input. Out of line: a line with one action that
// claimed the interrupt and feeds no entropy does not come here.
extern "C" irqreturn_t irq_actions_run_rest(unsigned int irq, irq_action *action, irqreturn_t r);

// The run of a line's actions outside forced-thread mode, which the flow
// handlers inline. Only the action stays live across the first handler:
// the number is the descriptor's own, read again after it.
static inline irqreturn_t irq_actions_run_plain(const irq_descriptor *desc, irq_action *action) {
    // IRQF_DISABLED counts on the first action only.
    if (!(action->flags & IRQF_DISABLED))
        local_irq_enable();
    irqreturn_t r = action->primary_handler((int)desc->irq, action->cookie);
    if (unlikely(r != IRQ_CLAIMED || action->next || (action->flags & IRQF_ENTROPY)))
        r = irq_actions_run_rest(desc->irq, action, r);
    local_irq_disable();
    return r;
}

// state: the descriptor's state bits as the flow handler last saw them.
static inline irqreturn_t irq_actions_run_inline(unsigned int irq, irq_descriptor *desc,
                                                 irq_action *action, u32 state) {
    if (unlikely(state & IRQ_FORCED_THREAD))
        return irq_actions_run_forced(irq, desc, action);
    return irq_actions_run_plain(desc, action);
}

// The accounting after a run; a claimed interrupt inside the window only
// counts.
static inline void irq_note(unsigned int irq, irq_descriptor *d, irqreturn_t ret) {
    if (irq_debug_off)
        return;
    if (likely(ret == IRQ_CLAIMED && d->event_count < 100000 - 1 && !irq_fixup_mode)) {
        d->event_count++;
        return;
    }
    irq_note_result(irq, d, ret);
}
