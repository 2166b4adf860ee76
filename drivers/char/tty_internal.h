// What the files of the tty core share: the open-file operation sets, the
// discipline life cycle, the flip-buffer feeder, the settings path and the
// control calls of the core.
#pragma once

#include <xumel/atomic.h>
#include <xumel/bitops.h>
#include <xumel/dcache.h>
#include <xumel/device.h>
#include <xumel/fs.h>
#include <xumel/irqflags.h>
#include <xumel/spinlock.h>
#include <xumel/tty.h>
#include <xumel/wait.h>
#include <xumel/vt_kern.h>

struct seq_file;

extern "C" {
// The open-file sets: normal, /dev/console (redirecting write) and hung up.
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;
extern device_class *tty_class;

ssize_t tty_write(file *f, const char *buf, size_t count, loff_t *pos);
ssize_t tty_read(file *f, char *buf, size_t count, loff_t *pos);
ssize_t redirected_tty_write(file *f, const char *buf, size_t count, loff_t *pos);
int tty_paranoia_check(tty *t, inode *ino, const char *routine);
void tty_count_check(tty *t, const char *routine);
int tty_fasync(int fd, file *f, int on);
// A new record for a line of the driver, before its install; and its
// release when the install fails.
tty *tty_record_new(tty_driver *d, int idx);
void tty_record_discard(tty *t);

// Discipline life cycle (tty_ldisc.cpp).
void ldisc_attach_default(tty *t);
int ldisc_first_open(tty *t, tty *peer);
void ldisc_last_close(tty *t, tty *peer);
void ldisc_on_hangup(tty *t);
// The hang-up's last step: the discipline is enabled again unless a switch
// in progress or a release took it.
void ldisc_hangup_end(tty *t);
// The terminal's discipline number, read under ldisc_mutex.
int tty_ldisc_number(tty *t);
void ldisc_enable(tty *t);
int ldisc_switch(tty *t, int disc);

// Discipline references (tty_ldisc.cpp). The registry lock guards the
// table, each discipline's refcount and the taking of instance references
// against a halt; the idle queue is woken when an instance's user count
// drops without reaching 0.
extern spinlock_t tty_ldisc_lock;
extern wait_queue_head_t tty_ldisc_idle;
// Gives the operations back and frees an instance whose last user left.
void ldisc_instance_free(ldisc_instance *ld);

// Flip buffers (tty_buffer.cpp).
void flip_init(tty *t);
void flip_free_all(tty *t);
void flip_flush(tty *t);
void flip_wait_fed(tty *t);
// tty_insert_flip_string and, when anything was taken, tty_flip_buffer_push,
// with one hold of the buffer lock.
int flip_insert_push(tty *t, const u8 *chars, size_t size);

// Settings (tty_ioctl.cpp).
void termios_change(tty *t, ktermios *n);
int termios_set_from_user(tty *t, const void *arg, int opt);
int tty_send_flow_char(tty *t, u8 ch);
void tty_reset_termios(tty *t);

// Control (tty_ctrl.cpp).
void tty_hangup_run(work_item *w);
void tty_sak_item_run(work_item *w);
void tty_sak_run(tty *t);
int tty_set_winsize(tty *t, winsize *ws);
// Makes t the controlling terminal of the caller's session; tty_mutex and
// the caller's signal lock held.
void tty_ctty_acquire(task_struct *tsk, tty *t);
// Detaches every task of a session; task-list lock held.
void tty_session_clear(pid *session);
}

enum : int {
    TERMIOS_FLUSH = 1,
    TERMIOS_WAIT = 2,
    TERMIOS_TERMIO = 4,
    TERMIOS_OLD = 8,
};

// tty_ldisc_ref, inline on the read, write and feed paths.
static inline ldisc_instance *ldisc_ref(tty *t) {
    irq_spin_guard g(&tty_ldisc_lock);
    if (!test_bit(TTYF_LDISC, &t->flags))
        return nullptr;
    ldisc_instance *ld = t->ldisc;
    atomic_inc(&ld->users);
    return ld;
}

// tty_ldisc_ref_wait: a discipline being switched is waited for out of line.
static __always_inline ldisc_instance *ldisc_ref_wait(tty *t) {
    ldisc_instance *ld = ldisc_ref(t);
    return ld ? ld : tty_ldisc_ref_wait(t);
}

// The put of a reference known to exist. The registry lock is needed only
// by the last put: while the terminal's own reference stands, the count
// cannot fall to 0 under a taker.
static inline void ldisc_put(ldisc_instance *ld) {
    bool last;
    {
        irq_off_guard g;
        last = atomic_dec_and_test(&ld->users);
    }
    if (last) {
        ldisc_instance_free(ld);
        return;
    }
    // The count's update is ordered before the look at the queue by the
    // atomic operation's barriers; a switch waiting queues itself first.
    if (waitqueue_active(&tty_ldisc_idle))
        wake_up(&tty_ldisc_idle);
}

// Whether the signal is blocked or ignored by the running task.
bool tty_signal_ignored(int sig);

static inline tty *file_tty(file *f) { return (tty *)f->private_data; }

// Calls this directory's files make of each other, beside those of <xumel/tty.h>.
extern "C" {
// Registers the /dev/tty and /dev/console devices (start-up).
int tty_console_devices_init(void);
// Registers N_TTY in slot 0 (start-up, before any console).
void ldisc_register_default(void);
}

// Calls this directory's files make of each other, beside those of <xumel/vt_kern.h>.
extern "C" {
// Sets up the virtual-terminal side of the terminal start-up.
void vt_tty_driver_init(void);
}
