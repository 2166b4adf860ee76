// /proc/irq: a directory per line with its "spurious" file, and one per
// named action of the line. The numbered directories stay once made.
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include "irq_internal.h"

// Builds the /proc/irq tree: the root and the directories of known lines at boot, then further
// ones as actions are installed. Both paths go through irq_proc_entry_create, which does nothing
// for a line that already has its directory. An action's directory hangs below its line's, and
// action->dir records whether it has one, which removal relies on.
proc_dir_entry *irq_proc_root;

static int irq_spurious_proc_open(inode *ino, file *f) {
    // The line number stored as the entry's data becomes the seq_file's private data, from which
    // the show function finds the descriptor.
    return single_open(f, irq_spurious_proc_show, PDE(ino)->data);
}

static const file_operations irq_spurious_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = irq_spurious_proc_open,
    .release = single_release,
};

extern "C" void irq_proc_entry_create(unsigned int irq, irq_descriptor *desc) {
    // Before the root exists this returns quietly; irq_proc_tree_create later comes back for such
    // lines.
    if (!irq_proc_root || desc->controller == &irq_chip_none || desc->dir)
        return;
    // Room for the longest "%d" output, 11 characters with the sign, and the terminating zero.
    char name[12];
    snprintf(name, sizeof(name), "%d", irq);
    desc->dir = proc_mkdir(name, irq_proc_root);
    if (desc->dir)
        proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops,
                         (void *)(unsigned long)irq);
}

extern "C" void irq_action_proc_create(unsigned int irq, irq_action *action) {
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || !desc->dir || action->dir || !action->name)
        return;
    {
        // The lock protects the list walk only. It is released before proc_mkdir, which can sleep.
        irq_spin_guard g(&desc->lock);
        for (irq_action *a = desc->action; a; a = a->next)
            if (a != action && a->name && !strcmp(a->name, action->name))
                return; // one directory per name
    }
    char name[128] = {};
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

extern "C" void irq_action_proc_remove(unsigned int irq, irq_action *action) {
    irq_descriptor *desc = irq_to_desc(irq);
    // An action that shares its name with an earlier one has no directory of its own and leaves
    // the other's alone.
    if (desc && action->dir)
        remove_proc_entry(action->dir->name, desc->dir);
    action->dir = nullptr;
}

extern "C" void irq_proc_tree_create(void) {
    irq_proc_root = proc_mkdir("irq", nullptr);
    if (!irq_proc_root)
        return;
    for (unsigned int irq = 0; irq < NR_IRQS; irq++)
        irq_proc_entry_create(irq, &irq_desc[irq]);
}

static int __init irq_proc_init(void) {
    irq_proc_tree_create();
    return 0;
}
core_initcall(irq_proc_init);
