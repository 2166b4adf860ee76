// The kernel log: printk and its levels (kernel/printk.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/stdarg.h>
#include <xumel/types.h>

// Carries kernel messages with their level as text at the head of the format string, not as a
// separate argument. The pr_ macros paste that prefix on at compile time and pass the result to
// printk, while the console thresholds sit in one shared array of four ints.
struct waitqueue_head;

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
#define KERN_DEFAULT "<d>"
#define KERN_CONT "<c>"

// console_printk: current console level, default message level, minimum
// console level, default console level.
extern "C" int console_printk[4];
// These names and the four after them are two sets of aliases for the same elements, so a write
// through console_loglevel also changes console_level_current.
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
#define console_level_current (console_printk[0])
#define message_level_default (console_printk[1])
#define console_level_minimum (console_printk[2])
#define console_level_default (console_printk[3])

extern "C" {
__printf(1, 2) int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);
int printk_ratelimit(void);
long sys_syslog(int type, char *buf, int len);
int syslog_do_action(int type, char *buf, int len);
// Where the syslog readers wait for new text.
extern waitqueue_head log_wait_queue;
extern int oops_in_progress;
}

// fmt must be a string literal, because the prefix joins it by literal concatenation: pr_err("x")
// becomes printk("<3>" "x"). The ## drops the comma when no arguments follow.
#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
// The arguments are discarded unevaluated, so they must not carry side effects the caller needs.
#define pr_debug(fmt, ...) ((void)0)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
