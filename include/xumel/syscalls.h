// System-call handlers: up to six register arguments, then the frame.
#pragma once

#include <xumel/types.h>

struct exception_frame;

typedef long (*syscall_fn)(long, long, long, long, long, long, exception_frame *);

extern "C" {
extern const syscall_fn sys_call_table[];
long sys_ni_syscall(void);
long sys_ni_syscall_224(void);
long sys_ni_syscall_325(void);
long sys_ni_syscall_326(void);
}
