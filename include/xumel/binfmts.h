// Program execution: the loading record of one exec, the registry of
// executable formats, the dumpable mode of address spaces, and the
// core-dump entry (fs/exec.cpp, fs/binfmt_script.cpp, fs/binfmt_elf.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct cred;
struct file;
struct module;
struct mm_struct;
struct page;
struct vm_area_struct;
struct exception_frame;
struct task_struct;

#define BINPRM_BUF_SIZE 128
#define PER_CLEAR_ON_SETID 0x00740000

// Each argument or environment string, with its NUL.
#define MAX_ARG_STRLEN 131072
#define MAX_ARG_STRINGS 0x7fffffff
// The argument area may always reach this much.
#define ARG_AREA_MIN (128 * 1024)

// The top of a new program's stack, and its first page.
#define EXEC_STACK_TOP 0xbfffe000UL

// Why a privilege change at exec is unsafe.
enum : u32 {
    LSM_UNSAFE_SHARE = 0x1,
    LSM_UNSAFE_PTRACE = 0x2,
    LSM_UNSAFE_PTRACE_CAP = 0x4,
};

// creds_ready
#define BINPRM_CREDS_READY 0x80000000u

// loader_flags
enum : unsigned {
    BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1,
    BINPRM_FLAGS_EXECFD = 0x2,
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
    unsigned int given_name_len; // without its NUL
    const char *run_name;
    unsigned int loader_flags;
    unsigned int loader_fd;
    unsigned long loader_data_addr, name_addr;
    // The stack page the string copies last wrote, kept mapped from one
    // list of strings to the next (the name, the environment, the arguments).
    page *str_page;
    char *str_kaddr;
    unsigned long str_page_pos;
};

// A registered executable format.
struct binfmt {
    list_head link;
    module *owner;
    int (*load_program)(binprm *bprm, exception_frame *regs);
    int (*load_library)(file *f);
    int (*dump_core)(long signr, exception_frame *regs, file *f, unsigned long limit);
    unsigned long core_limit_min;
    int maps_vdso;
};

extern "C" {
// "suid_dumpable": the dumpable mode of a process that changed privileges.
extern int suid_dumpable;
void mm_set_dumpable(mm_struct *mm, int mode);
int mm_dumpable_mode(mm_struct *mm);
void do_coredump(long signr, int exit_code, exception_frame *regs);

// The loaders' interface.
int search_binary_handler(binprm *bprm, exception_frame *regs);
int prepare_binprm(binprm *bprm);
file *open_exec(const char *name);
// Releases what open_exec took: the write denial and the file.
void close_exec(file *f);
int kernel_read(file *f, unsigned long offset, char *addr, unsigned long count);
int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm);
int remove_arg_zero(binprm *bprm);
int flush_old_exec(binprm *bprm);
void setup_new_exec(binprm *bprm);
int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(binprm *bprm);
void set_binfmt(binfmt *fmt);

int __register_binfmt(binfmt *fmt, int insert);
void unregister_binfmt(binfmt *fmt);

long sys_uselib(const char *library);

void task_comm_set(task_struct *tsk, const char *name);
char *task_comm_copy(char *buf, task_struct *tsk);
}

static inline int register_binfmt(binfmt *fmt) { return __register_binfmt(fmt, 0); }
static inline int insert_binfmt(binfmt *fmt) { return __register_binfmt(fmt, 1); }

// Executable-stack modes of setup_arg_pages.
enum : int {
    EXSTACK_DEFAULT = 0,
    EXSTACK_DISABLE_X = 1,
    EXSTACK_ENABLE_X = 2,
};
