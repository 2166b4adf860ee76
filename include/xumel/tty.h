// Terminals: the tty record of an open line, terminal drivers and their
// operations, line disciplines, flip buffers, tty ports, the termios record
// and the terminal ioctls (drivers/char/tty_*.cpp, n_tty.cpp, pty.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/cdev.h>
#include <xumel/ioctl.h>
#include <xumel/kref.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/termios.h>
#include <xumel/types.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

struct device;
struct fasync_struct;
struct file;
struct file_operations;
struct inode;
struct module;
struct pid;
struct poll_wait_table;
struct proc_dir_entry;
struct task_struct;
struct tty;
struct tty_driver;
struct tty_port;

// The terminal ioctls of this processor.
enum : unsigned {
    TIOCINQ = FIONREAD,
    TIOCOUTQ = 0x40047473,
    TIOCGETP = 0x40067408,
    TIOCSETP = 0x80067409,
    TIOCSETN = 0x8006740a,
    TIOCGETC = 0x40067412,
    TIOCSETC = 0x80067411,
    TIOCGLTC = 0x40067474,
    TIOCSLTC = 0x80067475,
    TCGETS = 0x402c7413,
    TCSETS = 0x802c7414,
    TCSETSW = 0x802c7415,
    TCSETSF = 0x802c7416,
    TCGETA = 0x40147417,
    TCSETA = 0x80147418,
    TCSETAW = 0x80147419,
    TCSETAF = 0x8014741c,
    TCSBRK = 0x2000741d,
    TCXONC = 0x2000741e,
    TCFLSH = 0x2000741f,
    TIOCGWINSZ = 0x40087468,
    TIOCSWINSZ = 0x80087467,
    TIOCGPGRP = 0x40047477,
    TIOCSPGRP = 0x80047476,
    TIOCEXCL = 0x540c,
    TIOCNXCL = 0x540d,
    TIOCSCTTY = 0x540e,
    TIOCSTI = 0x5412,
    TIOCMGET = 0x5415,
    TIOCMBIS = 0x5416,
    TIOCMBIC = 0x5417,
    TIOCMSET = 0x5418,
    TIOCGSOFTCAR = 0x5419,
    TIOCSSOFTCAR = 0x541a,
    TIOCCONS = 0x541d,
    TIOCPKT = 0x5420,
    TIOCNOTTY = 0x5422,
    TIOCSETD = 0x5423,
    TIOCGETD = 0x5424,
    TCSBRKP = 0x5425,
    TIOCSBRK = 0x5427,
    TIOCCBRK = 0x5428,
    TIOCGSID = 0x5429,
    TIOCGPTN = 0x40045430,
    TIOCSPTLCK = 0x80045431,
    TIOCGLCKTRMIOS = 0x5456,
    TIOCSLCKTRMIOS = 0x5457,
    TIOCGICOUNT = 0x545d,
};

// TCXONC and TCFLSH arguments.
enum : int { TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3 };
enum : int { TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2 };

// Modem lines (TIOCMGET and friends); TIOCMSET and its kin change only
// the output lines of TIOCM_OUTPUTS.
enum : unsigned {
    TIOCM_LE = 0x001,
    TIOCM_DTR = 0x002,
    TIOCM_RTS = 0x004,
    TIOCM_ST = 0x008,
    TIOCM_SR = 0x010,
    TIOCM_CTS = 0x020,
    TIOCM_CAR = 0x040,
    TIOCM_RNG = 0x080,
    TIOCM_DSR = 0x100,
    TIOCM_OUT1 = 0x2000,
    TIOCM_OUT2 = 0x4000,
    TIOCM_LOOP = 0x8000,
    TIOCM_OUTPUTS = 0xe006,
};

// Packet-mode status bits of a pseudo-terminal side.
enum : u8 {
    TIOCPKT_DATA = 0,
    TIOCPKT_FLUSHREAD = 0x01,
    TIOCPKT_FLUSHWRITE = 0x02,
    TIOCPKT_STOP = 0x04,
    TIOCPKT_START = 0x08,
    TIOCPKT_NOSTOP = 0x10,
    TIOCPKT_DOSTOP = 0x20,
};

// Flip-buffer flag bytes.
enum : u8 { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

// Terminal flag bits (tty::flags), changed with atomic bit operations.
enum : int {
    TTYF_THROTTLED = 0,
    TTYF_IO_ERROR = 1,
    TTYF_PEER_CLOSED = 2,
    TTYF_EXCLUSIVE = 3,
    TTYF_WRITE_WAKEUP = 5,
    TTYF_PUSH = 6,
    TTYF_CLOSING = 7,
    TTYF_LDISC = 9,
    TTYF_LDISC_CHANGING = 10,
    TTYF_LDISC_OPEN = 11,
    TTYF_HW_COOK_OUT = 14,
    TTYF_HW_COOK_IN = 15,
    TTYF_PTY_LOCK = 16,
    TTYF_NO_WRITE_SPLIT = 17,
    TTYF_HUNG_UP = 18,
    TTYF_FLUSHING = 19,
    TTYF_FLUSHPENDING = 20,
};

// The terminal majors and the auxiliary minors of major 5: /dev/tty,
// /dev/console and /dev/ptmx.
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5
#define TTY_MINOR 0
#define CONSOLE_MINOR 1
#define PTMX_MINOR 2

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

// Driver types and subtypes.
enum : u16 {
    TTY_DRIVER_TYPE_SYSTEM = 1,
    TTY_DRIVER_TYPE_CONSOLE = 2,
    TTY_DRIVER_TYPE_SERIAL = 3,
    TTY_DRIVER_TYPE_PTY = 4,
    SERIAL_TYPE_NORMAL = 1,
    PTY_TYPE_MASTER = 1,
    PTY_TYPE_SLAVE = 2,
};

// Driver flags.
enum : int {
    TTYDRV_INSTALLED = 0x01,
    TTYDRV_RESET_TERMIOS = 0x02,
    TTYDRV_REAL_RAW = 0x04,
    TTYDRV_DYNAMIC_DEV = 0x08,
    TTYDRV_DEVPTS_MEM = 0x10,
    TTYDRV_HARDWARE_BREAK = 0x20,
};

// The operations of a terminal driver: 31 slots in this order, each may be
// empty.
struct tty_driver_ops {
    tty *(*lookup)(tty_driver *driver, inode *ino, int index);
    int (*install)(tty_driver *driver, tty *t);
    void (*remove)(tty_driver *driver, tty *t);
    int (*open)(tty *t, file *f);
    void (*close)(tty *t, file *f);
    void (*shutdown)(tty *t);
    void (*cleanup)(tty *t);
    int (*write)(tty *t, const u8 *buf, int count);
    int (*put_char)(tty *t, u8 ch);
    void (*flush_chars)(tty *t);
    int (*write_room)(tty *t);
    int (*chars_in_buffer)(tty *t);
    int (*ioctl)(tty *t, file *f, unsigned cmd, unsigned long arg);
    long (*compat_ioctl)(tty *t, file *f, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty *t, ktermios *old);
    void (*throttle)(tty *t);
    void (*unthrottle)(tty *t);
    void (*stop)(tty *t);
    void (*start)(tty *t);
    void (*hangup)(tty *t);
    int (*break_ctl)(tty *t, int state);
    void (*flush_buffer)(tty *t);
    void (*set_ldisc)(tty *t);
    void (*wait_until_sent)(tty *t, int timeout);
    void (*send_xchar)(tty *t, char ch);
    int (*tiocmget)(tty *t, file *f);
    int (*tiocmset)(tty *t, file *f, unsigned set, unsigned clear);
    int (*resize)(tty *t, winsize *ws);
    int (*set_termiox)(tty *t, void *tnew);
    int (*get_icount)(tty *t, void *counters);
    const file_operations *proc_fops;
};

// One terminal driver.
struct tty_driver {
    int magic;
    kref kref;
    cdev cdev;
    module *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    int num;
    u16 type;
    u16 subtype;
    ktermios init_termios;
    int flags;
    proc_dir_entry *proc_entry;
    tty_driver *other;
    tty **table;
    ktermios **termios;
    void *driver_state;
    const tty_driver_ops *ops;
    list_head tty_drivers;
};

// A flip buffer: the header, then size characters, then size flag bytes.
struct flip_buffer {
    flip_buffer *next;
    u8 *chars;
    u8 *flag_bytes; // null while every byte is normal
    int used;
    int size;
    int commit;
    int read;
    unsigned long data[];
};
static_assert(sizeof(flip_buffer) == 28);

// The receive buffering of a terminal.
struct tty_bufhead {
    delayed_work work; // the feeder
    spinlock_t lock;
    flip_buffer *head GUARDED_BY(lock), *tail GUARDED_BY(lock);
    flip_buffer *free_list GUARDED_BY(lock);
    int memory_used GUARDED_BY(lock);
};

// A line discipline.
struct ldisc_ops {
    int magic;
    const char *name;
    int num;
    int flags;
    int (*open)(tty *t);
    void (*close)(tty *t);
    void (*flush_buffer)(tty *t);
    ssize_t (*chars_in_buffer)(tty *t);
    ssize_t (*read)(tty *t, file *f, u8 *buf, size_t count);
    ssize_t (*write)(tty *t, file *f, const u8 *buf, size_t count);
    int (*ioctl)(tty *t, file *f, unsigned cmd, unsigned long arg);
    long (*compat_ioctl)(tty *t, file *f, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty *t, ktermios *old);
    unsigned (*poll)(tty *t, file *f, poll_wait_table *wait);
    int (*hangup)(tty *t);
    void (*receive_buf)(tty *t, const u8 *cp, const u8 *fp, int count);
    void (*write_wakeup)(tty *t);
    module *owner;
    int refcount;
};

// One terminal's counted use of a discipline.
struct ldisc_instance {
    ldisc_ops *ops;
    atomic_t users;
};

#define NR_LDISCS 20
enum : int { N_TTY = 0 };

#define N_TTY_BUF_SIZE 4096

// One terminal line.
struct tty {
    int magic;
    kref kref;
    tty_driver *driver;
    const tty_driver_ops *ops;
    int index;
    mutex ldisc_mutex;
    ldisc_instance *ldisc;
    // Under ldisc_mutex: a switch is between its halt and its end; a
    // hang-up that came meanwhile left its discipline steps to the switch.
    u8 ldisc_switching GUARDED_BY(ldisc_mutex), ldisc_hangup_pending GUARDED_BY(ldisc_mutex);
    mutex termios_mutex;
    spinlock_t ctrl_lock;
    ktermios *termios, *termios_locked;
    char name[64];
    // Written under ctrl_lock; read without it only to test or compare
    // (the walks of the session run under tasklist_lock).
    pid *pgrp;
    pid *session;
    unsigned long flags;
    int count;
    winsize winsize;
    // One byte each: they change under different locks.
    u8 stopped, hw_stopped, flow_stopped, packet;
    u8 low_latency, alt_warned;
    u8 ctrl_status;
    unsigned ldisc_room;
    tty *peer;
    fasync_struct *async_list;
    tty_bufhead buf;
    int alt_baud;
    wait_queue_head_t write_waitq, read_waitq;
    work_item hangup_item;
    void *ldisc_data;
    void *drv_data;
    list_head open_files;

    // N_TTY state (drivers/char/n_tty.cpp).
    unsigned out_col;
    u8 quote_next, erase_shown, raw_input, raw_copy, canon_on, port_closing, echo_lost;
    u8 nl_plain; // in canonical mode '\n' is no other control character
    u16 wake_threshold;
    unsigned long overrun_stamp;
    int overrun_count;
    unsigned long special_chars[256 / 32];
    u8 *rbuf;
    unsigned rhead GUARDED_BY(read_lock), rtail GUARDED_BY(read_lock), rcount GUARDED_BY(read_lock);
    unsigned rresets; // ring resets, so that a read copying meanwhile takes nothing
    unsigned long line_ends[N_TTY_BUF_SIZE / 32];
    u8 *ebuf;
    unsigned estart, ecount;
    int lines_ready;
    unsigned canon_end;
    unsigned canon_col;

    mutex atomic_read_lock, atomic_write_lock, output_lock, echo_lock;
    u8 *write_chunk;
    int write_chunk_size;
    spinlock_t read_lock;
    work_item sak_item;
    tty_port *port;
};

// The read ring's positions read without read_lock: by the side that alone
// writes them (the receive side its head, the reader its tail) or as a
// snapshot that may be stale by the time it is used. Writes take the lock.
static inline unsigned tty_ring_head(const tty *t) NO_THREAD_SAFETY_ANALYSIS {
    return t->rhead;
}
static inline unsigned tty_ring_tail(const tty *t) NO_THREAD_SAFETY_ANALYSIS {
    return t->rtail;
}
static inline unsigned tty_ring_count(const tty *t) NO_THREAD_SAFETY_ANALYSIS {
    return t->rcount;
}

// The receive chain's size read without its lock: a snapshot, for room
// estimates, that may be stale at once.
static inline int tty_buffer_used(const tty *t) NO_THREAD_SAFETY_ANALYSIS {
    return READ_ONCE(t->buf.memory_used);
}

// Port flags; the other bits belong to the driver.
enum : int {
    PORTF_HUP_NOTIFY = 0,
    PORTF_CLOSING = 27,
    PORTF_ACTIVE = 29,
    PORTF_INITIALIZED = 31,
};

struct tty_port_ops {
    int (*carrier_up)(tty_port *port);
    void (*set_dtr_rts)(tty_port *port, int on);
    void (*shutdown)(tty_port *port);
    void (*drop)(tty_port *port);
};

// The per-line state of a hardware terminal driver.
struct tty_port {
    tty *tty;
    const tty_port_ops *ops;
    spinlock_t lock;
    // Under lock in the port helpers; a driver that keeps its own open and
    // close under mutex (the serial core) uses that instead.
    int blocked_open;
    int count;
    wait_queue_head_t open_wait;
    wait_queue_head_t close_wait;
    wait_queue_head_t msr_wait;
    unsigned long flags;
    mutex mutex;
    u8 *tx_page;
    unsigned close_pause;
    unsigned drain_timeout;
    unsigned drain_pause;
};
#define PORT_DRAIN_FOREVER 65535

extern "C" {
extern mutex tty_mutex;
// The registered drivers, newest first, under tty_mutex.
extern list_head tty_drivers;
// The sequence of /proc/tty/ldiscs (drivers/char/tty_ldisc.cpp).
extern const file_operations tty_ldiscs_proc_fops;

// Drivers (drivers/char/tty_io.cpp).
tty_driver *alloc_tty_driver(int lines);
void tty_set_operations(tty_driver *driver, const tty_driver_ops *ops);
void put_tty_driver(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
device *tty_register_device(tty_driver *driver, unsigned index, device *parent);
void tty_unregister_device(tty_driver *driver, unsigned index);
void tty_wakeup(tty *t);
int tty_put_char(tty *t, u8 ch);
char *tty_name(tty *t, char *buf);
dev_t tty_devnum(tty *t);
void tty_kref_put(tty *t);
void tty_shutdown(tty *t);
void tty_free_termios(tty *t);
int tty_init_termios(tty *t);
tty *tty_pair_get_tty(tty *t);
tty *tty_pair_get_pty(tty *t);
tty *tty_init_dev(tty_driver *driver, int index, int first_ok);
void tty_release_dev(file *f);
// The writers' lock: 0 with atomic_write_lock held, else the error
// (-EAGAIN when nonblocking and taken, -ERESTARTSYS on a signal).
int tty_write_begin(tty *t, int nonblocking) TRY_ACQUIRE(0, t->atomic_write_lock);
void tty_write_end(tty *t) RELEASE(t->atomic_write_lock);
// Fills fops with the terminal file operations (the open slot for the
// caller to replace).
void tty_fill_fops(file_operations *fops);

// Settings (drivers/char/tty_ioctl.cpp).
void tty_encode_baud_rate(tty *t, u32 ibaud, u32 obaud);
u32 tty_get_baud_rate(tty *t);
int tty_chars_in_buffer(tty *t);
int tty_write_room(tty *t);
void tty_driver_flush_buffer(tty *t);
void tty_throttle(tty *t);
void tty_unthrottle(tty *t);
void tty_wait_until_sent(tty *t, long timeout);
int tty_perform_flush(tty *t, unsigned long how);
int tty_mode_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg);
int n_tty_ioctl_helper(tty *t, file *f, unsigned cmd, unsigned long arg);

// Control, sessions and hang-up (drivers/char/tty_ctrl.cpp).
void tty_hangup(tty *t);
void tty_vhangup(tty *t);
int tty_hung_up_p(file *f);
void do_SAK(tty *t);
void stop_tty(tty *t);
void start_tty(tty *t);
int tty_check_change(tty *t);
pid *tty_get_pgrp(tty *t);
tty *get_current_tty(void);
// What the process code asks of a task's controlling terminal: a new
// session or a daemon detaches, a session leader's exit disassociates,
// vhangup hangs up the caller's terminal.
void task_detach_tty(task_struct *task);
void tty_disassociate_session(int on_exit);
void tty_hangup_current(void);
long tty_ioctl(file *f, unsigned cmd, unsigned long arg);

// Line disciplines (drivers/char/tty_ldisc.cpp).
int tty_register_ldisc(int disc, ldisc_ops *ops);
int tty_unregister_ldisc(int disc);
ldisc_instance *tty_ldisc_ref(tty *t);
ldisc_instance *tty_ldisc_ref_wait(tty *t);
void tty_ldisc_deref(ldisc_instance *ld);
void tty_ldisc_flush(tty *t);
extern ldisc_ops tty_ldisc_N_TTY;

// Flip buffers (drivers/char/tty_buffer.cpp).
int tty_buffer_request_room(tty *t, size_t size);
int tty_insert_flip_string(tty *t, const u8 *chars, size_t size);
int tty_insert_flip_string_flags(tty *t, const u8 *chars, const u8 *flags, size_t size);
int tty_prepare_flip_string(tty *t, u8 **chars, size_t size);
int tty_prepare_flip_string_flags(tty *t, u8 **chars, u8 **flags, size_t size);
void tty_flip_buffer_push(tty *t);
void tty_schedule_flip(tty *t);

// Pseudo-terminals (drivers/char/pty.cpp): the Unix98 pair limit that the
// devpts index allocator enforces, and the pairs that exist.
extern int pty_limit;
extern int pty_count;

// Ports (drivers/char/tty_port.cpp).
void tty_port_init(tty_port *port);
int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
tty *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty *t);
int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_hangup(tty_port *port);
int tty_port_block_til_ready(tty_port *port, tty *t, file *f);
int tty_port_close_start(tty_port *port, tty *t, file *f);
void tty_port_close_end(tty_port *port, tty *t);
void tty_port_close(tty_port *port, tty *t, file *f);
}

static inline tty *tty_kref_get(tty *t) {
    if (t)
        kref_get(&t->kref);
    return t;
}

static inline tty_driver *tty_driver_kref_get(tty_driver *d) {
    kref_get(&d->kref);
    return d;
}

// One byte inserted with its flag, the common case of drivers.
static inline int tty_insert_flip_char(tty *t, u8 ch, u8 flag) {
    return tty_insert_flip_string_flags(t, &ch, &flag, 1);
}

static inline bool tty_is_pty_master(const tty *t) {
    return t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER;
}

// Settings tests.
static inline u8 tty_cc(const tty *t, int i) { return t->termios->c_cc[i]; }
static inline bool tty_iflag(const tty *t, u32 f) { return t->termios->c_iflag & f; }
static inline bool tty_oflag(const tty *t, u32 f) { return t->termios->c_oflag & f; }
static inline bool tty_cflag(const tty *t, u32 f) { return t->termios->c_cflag & f; }
static inline bool tty_lflag(const tty *t, u32 f) { return t->termios->c_lflag & f; }
