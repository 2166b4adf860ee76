// Program execution: the loading record of one exec, the dumpable mode of
// address spaces, and the core-dump entry (fs/exec.cpp).
#pragma once

#include <xumel/types.h>

struct cred;
struct file;
struct mm_struct;
struct vm_area_struct;
struct exception_frame;

#define BINPRM_BUF_SIZE 128
#define PER_CLEAR_ON_SETID 0x00740000

// Why a privilege change at exec is unsafe.
enum : u32 {
    LSM_UNSAFE_SHARE = 0x1,
    LSM_UNSAFE_PTRACE = 0x2,
    LSM_UNSAFE_PTRACE_CAP = 0x4,
};

struct binprm {
    char header[BINPRM_BUF_SIZE];
    vm_area_struct *stack_map;
    unsigned long stack_pages_charged;
    mm_struct *new_mm;
    unsigned long str_top;
    u32 creds_ready; // most significant bit
    u32 loader_depth;
    file *program_file;
    cred *new_cred;
    u32 unsafe_bits;
    u32 persona_clear;
    int cap_effective; // the new effective set is the permitted set
    int arg_count, env_count;
    const char *given_name;
    const char *run_name;
    unsigned int loader_flags;
    unsigned int loader_fd;
    unsigned long loader_data_addr, name_addr;
};

extern "C" {
// "suid_dumpable": the dumpable mode of a process that changed privileges.
extern int suid_dumpable;
void mm_set_dumpable(mm_struct *mm, int mode);
int mm_dumpable_mode(mm_struct *mm);
void do_coredump(long signr, int exit_code, exception_frame *regs);
}
