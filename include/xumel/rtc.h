// Real-time clocks: the calendar records and arithmetic (drivers/rtc/rtc-lib.cpp),
// the class of clock devices and the calls chip drivers and users make on
// them (drivers/rtc/class.cpp, interface.cpp), and the user formats of the
// character device (drivers/rtc/rtc-dev.cpp).
#pragma once

#include <xumel/cdev.h>
#include <xumel/device.h>
#include <xumel/fcntl.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

// A broken-down time: month 0-11, years since 1900. User space exchanges
// the same 36 bytes.
struct rtc_calendar_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
    int tm_wday; // 0 = Sunday
    int tm_yday;
    int tm_isdst;
};
static_assert(sizeof(rtc_calendar_time) == 36);

// An alarm; a chip may report a field it cannot store as -1.
struct rtc_alarm_request {
    u8 enabled;
    u8 pending;
    u8 padding[2];
    rtc_calendar_time time;
};
static_assert(sizeof(rtc_alarm_request) == 40);

struct seq_file;
struct module;

// A chip driver's operations; every slot may be empty. dev is the chip's
// own device, the parent of the clock device.
struct rtc_ops {
    int (*open)(device *dev);
    void (*release)(device *dev);
    int (*ioctl)(device *dev, unsigned int cmd, unsigned long arg);
    int (*read_time)(device *dev, rtc_calendar_time *tm);
    int (*set_time)(device *dev, rtc_calendar_time *tm);
    int (*read_alarm)(device *dev, rtc_alarm_request *alrm);
    int (*set_alarm)(device *dev, rtc_alarm_request *alrm);
    int (*proc)(device *dev, seq_file *m);
    int (*set_mmss)(device *dev, unsigned long secs);
    int (*irq_set_state)(device *dev, int enabled);
    int (*irq_set_freq)(device *dev, int freq);
    int (*read_callback)(device *dev, int data);
    int (*alarm_irq_enable)(device *dev, unsigned int enabled);
    int (*update_irq_enable)(device *dev, unsigned int enabled);
};

// A kernel user's callback on every interrupt of a clock.
struct rtc_callback_task {
    void (*func)(void *private_data);
    void *private_data;
};

// Interrupt report flags.
enum : u32 {
    RTC_IRQF = 0x80, // any interrupt
    RTC_PF = 0x40,   // periodic
    RTC_AF = 0x20,   // alarm
    RTC_UF = 0x10,   // update
};

#define RTC_DEV_BUSY 0
#define RTC_DEVICE_NAME_SIZE 20

struct rtc_device {
    device dev;
    module *owner;
    int id;
    char name[RTC_DEVICE_NAME_SIZE];
    const rtc_ops *ops;
    mutex ops_lock;
    cdev char_dev;
    unsigned long flags;
    unsigned long irq_data;
    spinlock_t irq_lock;
    wait_queue_head_t irq_queue;
    fasync_struct *async_queue;
    rtc_callback_task *irq_task;
    spinlock_t irq_task_lock;
    int irq_freq;
    int max_user_freq;
};

static inline rtc_device *to_rtc_device(device *d) { return container_of(d, rtc_device, dev); }

// Ioctl commands of the character device (PowerPC encoding: direction in
// bits 29-31, size in bits 16-28, type 'p', number).
enum : unsigned int {
    RTC_AIE_ON = 0x20007001,
    RTC_AIE_OFF = 0x20007002,
    RTC_UIE_ON = 0x20007003,
    RTC_UIE_OFF = 0x20007004,
    RTC_PIE_ON = 0x20007005,
    RTC_PIE_OFF = 0x20007006,
    RTC_ALM_SET = 0x80247007,
    RTC_ALM_READ = 0x40247008,
    RTC_RD_TIME = 0x40247009,
    RTC_SET_TIME = 0x8024700a,
    RTC_IRQP_READ = 0x4004700b,
    RTC_IRQP_SET = 0x8004700c,
    RTC_EPOCH_SET = 0x8004700e,
    RTC_WKALM_SET = 0x8028700f,
    RTC_WKALM_RD = 0x40287010,
};

extern "C" {
extern device_class *rtc_class;

// Clock devices.
rtc_device *rtc_device_register(const char *name, device *dev, const rtc_ops *ops, module *owner);
void rtc_device_unregister(rtc_device *rtc);
// By name ("rtc0"), with a device and a module reference; null when none.
rtc_device *rtc_class_open(const char *name);
void rtc_class_close(rtc_device *rtc);

// Calendar.
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time_to_tm(unsigned long time, rtc_calendar_time *tm);
int rtc_tm_to_time(const rtc_calendar_time *tm, unsigned long *time);
int rtc_valid_tm(const rtc_calendar_time *tm);

// Time and alarm; each serialised by the device's ops_lock.
int rtc_read_time(rtc_device *rtc, rtc_calendar_time *tm);
int rtc_set_time(rtc_device *rtc, rtc_calendar_time *tm);
int rtc_set_mmss(rtc_device *rtc, unsigned long secs);
int rtc_read_alarm(rtc_device *rtc, rtc_alarm_request *alrm);
int rtc_set_alarm(rtc_device *rtc, rtc_alarm_request *alrm);
int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(rtc_device *rtc, unsigned int enabled);
// From a chip's interrupt work: count interrupts with these event flags.
void rtc_update_irq(rtc_device *rtc, unsigned long num, unsigned long events);
int rtc_irq_register(rtc_device *rtc, rtc_callback_task *task);
void rtc_irq_unregister(rtc_device *rtc, rtc_callback_task *task);
int rtc_irq_set_state(rtc_device *rtc, rtc_callback_task *task, int enabled);
int rtc_irq_set_freq(rtc_device *rtc, rtc_callback_task *task, int freq);
}
