// The system page: its set-up, the tick's writes of the uptime and the
// current task's times, the 127 task time slots, the exiting_bays bits,
// its mapping into a new program image, and the copy-in of its sysctl keys.
#include <asm/time.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/sysctl.h>
#include <asm/uaccess.h>
#include <xumel/timer.h>

extern "C" {
// Keeps one zeroed kernel page filled with figures that readers can take straight from memory.
// syspage_init builds the page and publishes it through sys_page, which stays null if the
// allocation fails. The tick-side writers take no lock and store through volatile pointers, while
// slots and bay bits each have a mutex. A task joins by start_export_task_ustime, which records a
// slot number in the task; the tick update follows that number until stop_export_task_ustime
// clears it. The sysctl functions first change the kernel variable behind a key and then mirror it
// into the page.
syspage *sys_page;
page *syspage_pages[2];
u32 syspage_uaddr[2];
char syspage_tz_string[SYSPAGE_TZ_LEN];
int syspage_log_level;
int syspage_chassis_type;
}

static mutex syspage_mutex;             // taking and freeing slots
static mutex syspage_exiting_bays_mutex; // the read-modify-write of exiting_bays

// The mutexes are set up before the allocation, so they are usable even when no page could be had.
// sys_page is assigned last, after the magic and the timebase are in place, because the updates
// take a non-null pointer as leave to write.
extern "C" void syspage_init(void) {
    mutex_init(&syspage_mutex);
    mutex_init(&syspage_exiting_bays_mutex);
    unsigned long addr = __get_free_pages(GFP_KERNEL, 0);
    if (!addr) {
        printk(KERN_ERR "syspage init failed\n");
        return;
    }
    syspage *sp = (syspage *)addr;
    memset(sp, 0, PAGE_SIZE);
    sp->magic = SYSPAGE_MAGIC;
    // Never freed, reclaimed or swapped.
    page *p = virt_to_page(sp);
    page_flag_set(p, pgf_reserved);
    get_page(p);
    // Only the first of the two entries is filled here; the other keeps the null of static
    // storage.
    syspage_pages[0] = p;
    sp->timebase_hz = timebase_freq;
    sys_page = sp;
}

// The uptime is two words, high first: a reader reads until two reads agree.
extern "C" void syspage_uptime_update(void) {
    syspage *sp = sys_page;
    if (!sp)
        return;
    u64 ticks = jiffies_64 - SYSPAGE_JIFFIES_BASE;
    // volatile keeps the compiler from merging or swapping the two stores. A count of 0x100000005
    // is stored as 1 and then 5; a reader that falls between the stores gets a mixed pair, which
    // its next read does not confirm.
    volatile u32 *w = sp->uptime_ticks;
    w[0] = (u32)(ticks >> 32);
    w[1] = (u32)ticks;
}

// Slot numbers start at 1, so the 0 that stop_export_task_ustime leaves in a task means no slot.
// slot_times subtracts one for that reason: slot 1 is task_times[0] and slot 127 is
// task_times[126].
static inline bool slot_valid(int slot) { return slot >= 1 && slot <= SYSPAGE_SLOTS; }

static inline syspage_task_times *slot_times(int slot) { return &sys_page->task_times[slot - 1]; }

// Only the slot of the task the tick interrupted, and only while the task
// names it: freeing clears syspage_slot first, taking sets it last. The
// figures include the group's exited threads.
extern "C" void syspage_task_times_update(task_struct *t) {
    if (!sys_page || !slot_valid(t->syspage_slot))
        return;
    // The times are cut to 32 bits and added up as they are, so each figure is converted to
    // milliseconds once, after the group's share is in.
    u32 user = (u32)t->user_time, sys = (u32)t->sys_time;
    if (thread_group_signal *sig = t->group_sig) {
        user += (u32)sig->utime;
        sys += (u32)sig->stime;
    }
    volatile syspage_task_times *st = slot_times(t->syspage_slot);
    st->user_ms = jiffies_to_msecs(user);
    st->system_ms = jiffies_to_msecs(sys);
}

// Gives the current task a slot and returns its number, or -1 when there is no page or no slot is
// free. A task that already holds a slot gets the same number back, so a second call takes nothing
// more.
extern "C" int start_export_task_ustime(void) {
    task_struct *t = current;
    if (slot_valid(t->syspage_slot)) {
        printk(KERN_INFO "Process %d, %s: duplicate task ustime index %d\n", t->pid, t->comm,
               t->syspage_slot);
        return t->syspage_slot;
    }
    if (!sys_page)
        return -1;
    int err = mutex_lock_interruptible(&syspage_mutex);
    if (err) {
        printk(KERN_ERR "Process %d, %s: couldn't lock syspage mutex %s, ret %d\n", t->pid,
               t->comm, "start_export_task_ustime", err);
        return t->syspage_slot;
    }
    // The guard takes over the mutex already locked above, so both the return inside the loop and
    // the one after it unlock it.
    mutex_guard g(&syspage_mutex, guard_adopt);
    for (int slot = 1; slot <= SYSPAGE_SLOTS; slot++) {
        volatile syspage_task_times *st = slot_times(slot);
        // A zero pid marks a free slot and the lowest free one wins: with slots 1 and 3 in use,
        // the next task gets 2.
        if (st->pid)
            continue;
        st->pid = t->pid;
        // These are the task's own times; the share of exited threads comes in with the first tick
        // update after syspage_slot is set.
        st->user_ms = jiffies_to_msecs((u32)t->user_time);
        st->system_ms = jiffies_to_msecs((u32)t->sys_time);
        t->syspage_slot = (short)slot;
        return slot;
    }
    printk(KERN_ERR "Process %d, %s: export task ustime failed\n", t->pid, t->comm);
    return -1;
}
EXPORT_KSYM(start_export_task_ustime);

// sys_page needs no test here, because slot numbers are handed out only once the page exists. A
// task without a slot returns at once, so calling this again does nothing.
extern "C" void stop_export_task_ustime(task_struct *t) {
    int slot = t->syspage_slot;
    if (!slot_valid(slot))
        return;
    mutex_lock(&syspage_mutex);
    t->syspage_slot = 0;
    // Keeps the compiler from moving the zeroing above the clearing of the slot number, where a
    // tick update could still write times into a slot being given back.
    barrier();
    volatile syspage_task_times *st = slot_times(slot);
    st->user_ms = 0;
    st->system_ms = 0;
    st->pid = 0;
    mutex_unlock(&syspage_mutex);
}
EXPORT_KSYM(stop_export_task_ustime);

extern "C" void set_syspage_exiting_bays(u8 value) {
    if (!sys_page)
        return;
    if (mutex_lock_interruptible(&syspage_exiting_bays_mutex)) {
        task_struct *t = current;
        printk(KERN_ERR "Process %d, %s: couldn't lock syspage mutex %s, ret %d\n", t->pid,
               t->comm, "set_syspage_exiting_bays", -EINTR);
        return;
    }
    // Bit 7 chooses between setting and clearing, and the low two bits say which bays: 0x82 sets
    // bit 1, 0x02 clears it, 0x80 changes nothing. Bits 2 to 6 are ignored.
    if (value & 0x80)
        sys_page->exiting_bays |= value & 3;
    else
        sys_page->exiting_bays &= ~(value & 3);
    mutex_unlock(&syspage_exiting_bays_mutex);
}
EXPORT_KSYM(set_syspage_exiting_bays);

// The sysctl keys: their values are copied into the page when written.

static int syspage_byte_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                loff_t *ppos, u8 *field) {
    if (!sys_page)
        return -EFAULT;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // The copy follows a write whatever ret is, so the byte reflects the int as it now stands.
    // Only the low 8 bits fit: 3 arrives as 3, but 256 as 0.
    if (write)
        *field = (u8) * (int *)table->data;
    return ret;
}

// Takes exactly one int from user space. A call without a new value leaves both the key and the
// page alone.
static int syspage_byte_strategy(sysctl_table *table, void *newval, size_t newlen, u8 *field) {
    if (!sys_page)
        return -EFAULT;
    if (!newval || !newlen)
        return 1;
    if (newlen != sizeof(int))
        return -EINVAL;
    int *key = (int *)table->data;
    if (get_user(*key, (int *)newval)) {
        *key = 0;
        return -EFAULT;
    }
    *field = (u8)*key;
    return 1;
}

extern "C" int syspage_log_level_handler(sysctl_table *table, int write, void *buffer,
                                         size_t *lenp, loff_t *ppos) {
    // The null field is not dereferenced: the helper tests sys_page itself and returns first.
    return syspage_byte_handler(table, write, buffer, lenp, ppos,
                                sys_page ? &sys_page->log_level : nullptr);
}

extern "C" int syspage_chassis_type_handler(sysctl_table *table, int write, void *buffer,
                                            size_t *lenp, loff_t *ppos) {
    return syspage_byte_handler(table, write, buffer, lenp, ppos,
                                sys_page ? &sys_page->chassis_type : nullptr);
}

extern "C" int syspage_log_level_strategy(sysctl_table *table, void *oldval, size_t *oldlenp,
                                          void *newval, size_t newlen) {
    return syspage_byte_strategy(table, newval, newlen, sys_page ? &sys_page->log_level : nullptr);
}

extern "C" int syspage_chassis_type_strategy(sysctl_table *table, void *oldval, size_t *oldlenp,
                                             void *newval, size_t newlen) {
    return syspage_byte_strategy(table, newval, newlen,
                                 sys_page ? &sys_page->chassis_type : nullptr);
}

// The whole 200-byte key goes to the page.
extern "C" int syspage_tz_string_handler(sysctl_table *table, int write, void *buffer,
                                         size_t *lenp, loff_t *ppos) {
    if (!sys_page)
        return -EFAULT;
    int ret = proc_dostring(table, write, buffer, lenp, ppos);
    // The copy has a fixed length and does not stop at the terminator, so it must come after
    // proc_dostring has stored the new string.
    if (write)
        memcpy(sys_page->tz_string, syspage_tz_string, SYSPAGE_TZ_LEN);
    return ret;
}

extern "C" int syspage_tz_string_strategy(sysctl_table *table, void *oldval, size_t *oldlenp,
                                          void *newval, size_t newlen) {
    if (!sys_page)
        return -EFAULT;
    int ret = sysctl_string(table, oldval, oldlenp, newval, newlen);
    if (newval && newlen)
        memcpy(sys_page->tz_string, syspage_tz_string, SYSPAGE_TZ_LEN);
    return ret;
}

// The page's user address as a 64-bit value: {0, 0xbfffe000}.
extern "C" int syspage_uaddr_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                     loff_t *ppos) {
    syspage_uaddr[0] = 0;
    syspage_uaddr[1] = SYSPAGE_UADDR;
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

extern "C" int syspage_uaddr_strategy(sysctl_table *table, void *oldval, size_t *oldlenp,
                                      void *newval, size_t newlen) {
    if (!oldval || !oldlenp)
        return -EINVAL;
    size_t len;
    if (get_user(len, oldlenp))
        return -EFAULT;
    // The caller's buffer must have exactly the key's length; a shorter or longer one is refused
    // before anything is copied out.
    if (len != (size_t)table->max_length)
        return -EINVAL;
    const u32 value[2] = { 0, SYSPAGE_UADDR };
    if (copy_to_user(oldval, value, sizeof(value)) || put_user(len, oldlenp))
        return -EFAULT;
    return 1;
}
