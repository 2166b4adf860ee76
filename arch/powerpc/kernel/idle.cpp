// The idle loop and the e500 power-save wait, with the "powersave=off"
// option and the powersave-nap setting.
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/sched.h>
#include <xumel/sysctl.h>
#include "cpu_setup_fsl_booke_internal.h"
#include "idle_internal.h"

#define CPU_FTR_CAN_NAP 0x00000400
#define CPU_FTR_L2CSR 0x00000480 // both bits: the e500mc's L2 control register
#define SPRN_L2CSR0 1017
#define L2CSR0_L2FL 0x00000800   // flush; clears when done

extern "C" {
int powersave_nap;
}

extern "C" void idle_caches_write_back(void) {
    if (!cpu_has_feature(CPU_FTR_CAN_NAP) || !powersave_nap)
        return;
    l1_dcache_flush_all();
    if ((cur_cpu_spec->cpu_features & CPU_FTR_L2CSR) == CPU_FTR_L2CSR) {
        mtspr(SPRN_L2CSR0, mfspr(SPRN_L2CSR0) | L2CSR0_L2FL);
        while (mfspr(SPRN_L2CSR0) & L2CSR0_L2FL)
            barrier();
    }
}

// The power-save hook, called with external interrupts off. It marks the
// thread as napping, enables interrupts and spins. The exception entry sees
// the mark and resumes at the saved link register: the interruption returns
// from this call. So the spin runs with the caller's stack pointer and link
// register, and no low-power state is entered. The mark is set last, once
// the frame is gone: a caller that left interrupts on (or a critical
// interruption) taken before it returns into the routine, after it to the
// caller, never with the routine's frame still pushed. The spin is a long
// straight run: a one-instruction loop makes the emulator's instruction
// counting crawl through idle time about fifty times slower.
asm(".pushsection .text.e500_idle_wait,\"ax\"\n"
    "\t.globl e500_idle_wait\n"
    "\t.type e500_idle_wait,@function\n"
    "\t.balign 4\n"
    "e500_idle_wait:\n"
    "\tmflr 0\n"
    "\tstwu 1,-16(1)\n"
    "\tstw 0,20(1)\n"
    "\tbl idle_caches_write_back\n"
    "\tlwz 0,20(1)\n"
    "\taddi 1,1,16\n"
    "\tmtlr 0\n"
    "\tmfspr 4," __stringify(SPRN_HID0) "\n"
    "\trlwinm 4,4,0,11,7\n" // doze, nap and sleep (0x00e00000) off
    "\tmtspr " __stringify(SPRN_HID0) ",4\n"
    "\tisync\n"
    "\trlwinm 3,1,0,0,31-" __stringify(THREAD_SHIFT) "\n"
    "\tlwz 4," __stringify(TI_LOCAL_FLAGS) "(3)\n"
    "\tori 4,4,1<<" __stringify(TLF_NAPPING) "\n"
    "\tstw 4," __stringify(TI_LOCAL_FLAGS) "(3)\n"
    "\twrteei 1\n"
    "1:\t.rept 63\n"
    "\tnop\n"
    "\t.endr\n"
    "\tb 1b\n"
    "\t.size e500_idle_wait,.-e500_idle_wait\n"
    ".popsection\n");

// Parsed with the other start-up options, after the machine set-up chose
// the hook: the idle loop then polls.
static int __init opt_powersave_off(char *arg) {
    ppc_md.power_save = nullptr;
    return 1;
}
__setup("powersave=off", opt_powersave_off);

static sysctl_table powersave_nap_table[] = {
    { .binary_id = 27, .name = "powersave-nap", .data = &powersave_nap,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec },
    {},
};

static sysctl_table powersave_kern_table[] = {
    { .binary_id = 1, .name = "kernel", .mode = 0555, .child = powersave_nap_table },
    {},
};

static int __init powersave_sysctl_register(void) {
    register_sysctl_table(powersave_kern_table);
    return 0;
}
device_initcall(powersave_sysctl_register);

// One round of the idle loop: wait until a reschedule is due, then switch.
extern "C" void idle_loop_pass(stack_thread_info *ti) {
    while (!ti_flags_test(ti, _TIF_NEED_RESCHED)) {
        void (*power_save)(void) = ppc_md.power_save;
        if (!power_save) {
            cpu_relax();
            continue;
        }
        ti_flags_clear(ti, _TIF_POLLING_NRFLAG);
        local_irq_disable();
        if (!ti_flags_test(ti, _TIF_NEED_RESCHED))
            power_save();
        local_irq_enable();
        ti_flags_set(ti, _TIF_POLLING_NRFLAG);
    }
    local_irq_disable();
    schedule_core_entry();
    local_irq_enable();
}

extern "C" __noreturn void idle_loop_run(void) {
    if (ppc_md.idle_loop)
        for (;;)
            ppc_md.idle_loop();
    stack_thread_info *ti = current_thread_info();
    ti_flags_set(ti, _TIF_POLLING_NRFLAG);
    for (;;)
        idle_loop_pass(ti);
}
