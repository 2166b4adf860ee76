// Lines nobody claims: the accounting after every run of a line's actions,
// the report of stuck lines and bogus handler results, disabling a stuck
// line and polling it from a timer, the misrouted-interrupt fixups that
// poll the other lines, and the text of /proc/irq/<n>/spurious.
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/timer.h>

#include "irq_internal.h"

// Decides from handler results whether a line is stuck, and keeps such a line working by polling.
// irq_note_result is fed after runs of a line's actions and judges the unclaimed count once per
// window; a line over the limit is switched off and left to the timer. The timer and the
// misrouting fixups both go through irq_poll_one, which runs handlers without an interrupt from
// that line. The boot options at the end set the mode variables that steer all this.
#define IRQ_WINDOW 100000 // interrupts per accounting window
#define IRQ_STUCK 99900   // unclaimed ones a window tolerates
#define IRQ_POLL_JIFFIES 100

int irq_debug_off;  // "noirqdebug"
int irq_fixup_mode; // "irqfixup", "irqpoll"
int irq_bad_report_budget = 100;

static void irq_poll_stuck_lines(unsigned long data);
DEFINE_TIMER(irq_stuck_poll_timer, irq_poll_stuck_lines, 0, 0);

// Prints the cause, the stack and the line's handlers. A result that is neither claimed nor
// unclaimed selects the bogus-value message, even when the call comes from the stuck-line check.
static void irq_report_bad(unsigned int irq, irq_descriptor *desc, int result) {
    if (result == IRQ_UNCLAIMED || result == IRQ_CLAIMED)
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    else
        printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, result);
    dump_stack();
    printk(KERN_ERR "handlers:\n");
    for (irq_action *a = desc->action; a; a = a->next)
        printk(KERN_ERR "[<%p>] (%ps)\n", (void *)a->primary_handler, (void *)a->primary_handler);
}

extern "C" int irq_poll_one(unsigned int irq, irq_descriptor *desc) {
    spin_guard g(&desc->lock);
    if (desc->status & IRQ_INPROGRESS) {
        // Being handled: a sharable line runs once more when that ends.
        if (desc->action && (desc->action->flags & IRQF_SHARABLE))
            desc->status |= IRQ_PENDING;
        return 0;
    }
    // Marks the line busy while the lock is dropped for the handlers, so synchronize_irq waits for
    // this run and another poll of the line backs off.
    desc->status |= IRQ_INPROGRESS;
    irq_action *action = desc->action;
    g.unlock();

    int claimed = 0;
    for (irq_action *a = action; a; a = a->next)
        if ((a->flags & IRQF_SHARABLE) && a->primary_handler((int)irq, a->cookie) == IRQ_CLAIMED)
            claimed = 1;

    g.relock();
    // An interrupt noted as pending during the poll gets one full run of all actions, not just the
    // sharable ones. Its result does not change the return value.
    if ((desc->status & IRQ_PENDING) && desc->action) {
        g.unlock();
        irq_actions_run(irq, desc->action);
        g.relock();
        desc->status &= ~(IRQ_PENDING | IRQ_INPROGRESS);
        if (desc->controller->finish)
            desc->controller->finish(irq);
    } else {
        desc->status &= ~IRQ_INPROGRESS;
    }
    return claimed;
}

// Offers the interrupt to every other line's sharable handlers.
static int irq_poll_others(unsigned int irq) {
    int claimed = 0;
    for (unsigned int i = 1; i < NR_IRQS; i++)
        if (i != irq)
            claimed |= irq_poll_one(i, &irq_desc[i]);
    return claimed;
}

extern "C" void irq_note_result(unsigned int irq, irq_descriptor *desc, int result) {
    if (result != IRQ_CLAIMED) {
        if ((long)(jiffies - (desc->last_unhandled_at + IRQ_POLL_JIFFIES)) > 0)
            desc->unhandled_count = 1;
        else
            desc->unhandled_count++;
        desc->last_unhandled_at = (unsigned int)jiffies;
        if (result != IRQ_UNCLAIMED && irq_bad_report_budget > 0) {
            irq_bad_report_budget--;
            irq_report_bad(irq, desc, result);
        }
    }
    if (irq_fixup_mode) {
        if (result == IRQ_UNCLAIMED) {
            // irq_poll_others gives 1 when some other line's handler claimed the interrupt, which
            // takes back the count just added; with 0 the interrupt stays unclaimed.
            desc->unhandled_count -= irq_poll_others(irq);
        } else if (irq_fixup_mode == 2 &&
                   (irq == 0 || (desc->action && (desc->action->flags & IRQF_POLL_ON_FIXUP)))) {
            irq_poll_others(irq);
        }
    }
    // irq_note counts claimed interrupts itself up to 99999. The next one comes here, makes the
    // count 100000 and closes the window.
    if (++desc->event_count < IRQ_WINDOW)
        return;
    desc->event_count = 0;
    // 99900 unclaimed interrupts are still tolerated; 99901 switch the line off.
    if (desc->unhandled_count > IRQ_STUCK) {
        irq_report_bad(irq, desc, result);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        desc->status |= IRQ_SPURIOUS_OFF | IRQ_DISABLED;
        // Counts as one disable, which irq_action_install takes back when a further action joins
        // the line.
        desc->disable_nesting++;
        desc->controller->line_off(irq);
        mod_timer(&irq_stuck_poll_timer, jiffies + IRQ_POLL_JIFFIES);
    }
    desc->unhandled_count = 0;
}

static void irq_poll_stuck_lines(unsigned long data) {
    for (unsigned int i = 1; i < NR_IRQS; i++) {
        irq_descriptor *desc = &irq_desc[i];
        if (!(desc->status & IRQ_SPURIOUS_OFF))
            continue;
        // irq_poll_one takes the lock without disabling interrupts itself. The guard lasts for one
        // line, so interrupts can come in between lines.
        irq_off_guard g;
        irq_poll_one(i, desc);
    }
    // Once a line was disabled as stuck, polling goes on for good.
    mod_timer(&irq_stuck_poll_timer, jiffies + IRQ_POLL_JIFFIES);
}

// /proc/irq/<n>/spurious; the line number is the file's private data.
extern "C" int irq_spurious_proc_show(seq_file *m, void *v) {
    irq_descriptor *desc = irq_to_desc((unsigned int)(unsigned long)m->private_data);
    if (!desc)
        return 0;
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->event_count,
               desc->unhandled_count, jiffies_to_msecs(desc->last_unhandled_at));
    return 0;
}

static int __init irq_debug_off_setup(char *str) {
    // irq_note returns at once when this is set, so the misrouting fixups, which run from
    // irq_note_result, are off as well.
    irq_debug_off = 1;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", irq_debug_off_setup);

static int __init irq_fixup_setup(char *str) {
    irq_fixup_mode = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irq_fixup_setup);

static int __init irq_poll_setup(char *str) {
    irq_fixup_mode = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irq_poll_setup);
