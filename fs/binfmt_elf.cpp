// The ELF loader for 32-bit big-endian PowerPC programs: the program and
// its interpreter mapped from the file, the heap after the data, the vDSO,
// and the initial stack with the arguments, the environment and the
// auxiliary vector; uselib's loader of old-style libraries.
#include <asm/cache.h>
#include <asm/cputable.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>
#include <xumel/binfmts.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/cryptohash.h>
#include <xumel/elf.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/namei.h>
#include <xumel/personality.h>
#include <xumel/random.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include "fs_internal.h"

#define ELF_MIN_ALIGN PAGE_SIZE
#define ELF_PAGESTART(v) ((v) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((v) + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1))
// Where randomised position-independent programs go.
#define ELF_ET_DYN_BASE 0x20000000UL
#define ELF_MAX_PHNUM 2048
// The interpreter's headers fit one page.
#define ELF_INTERP_PH_MAX 4096

static bool bad_addr(unsigned long x) { return x >= TASK_SIZE; }

// The magic compared as one big-endian word.
static bool elf_header_ok(const Elf32_Ehdr *h) {
    static_assert(SELFMAG == 4);
    u32 magic;
    __builtin_memcpy(&magic, h->e_ident, sizeof(magic));
    return magic == 0x7f454c46 && // ELFMAG
           (h->e_type == ET_EXEC || h->e_type == ET_DYN) &&
           h->e_machine == EM_PPC && h->e_phentsize == sizeof(Elf32_Phdr) && h->e_phnum >= 1 &&
           h->e_phnum <= ELF_MAX_PHNUM;
}

// The protection of each of the eight combinations of the three flags, a
// nibble each, looked up with one shift.
static constexpr u32 segment_prot_table = [] {
    u32 table = 0;
    for (u32 f = 0; f < 8; f++) {
        u32 prot = ((f & PF_R) ? PROT_READ : 0) | ((f & PF_W) ? PROT_WRITE : 0) |
                   ((f & PF_X) ? PROT_EXEC : 0);
        table |= prot << (4 * f);
    }
    return table;
}();
static_assert(((PF_R | PF_W | PF_X) & ~7u) == 0 && ((PROT_READ | PROT_WRITE | PROT_EXEC) & ~7u) == 0,
              "the flags and protections fit a nibble");

static unsigned long segment_prot(const Elf32_Phdr *ph) {
    return (segment_prot_table >> (4 * (ph->p_flags & 7))) & 7;
}

// Maps a segment's file part at addr, the mapping lock held for writing;
// with total the mapping first takes the room of the whole image and gives
// back what lies past the segment.
// In line in the loader's loop.
__attribute__((always_inline)) static inline unsigned long
elf_map_locked(mm_struct *mm, file *f, unsigned long addr, const Elf32_Phdr *ph,
               unsigned long prot, unsigned long type, unsigned long total)
    REQUIRES(mm->mmap_sem) {
    unsigned long size = ph->p_filesz + ELF_PAGEOFFSET(ph->p_vaddr);
    unsigned long off = ph->p_offset - ELF_PAGEOFFSET(ph->p_vaddr);
    addr = ELF_PAGESTART(addr);
    size = ELF_PAGEALIGN(size);
    if (!size)
        return addr;
    if (ELF_PAGEOFFSET(ph->p_offset - ph->p_vaddr))
        return (unsigned long)-EINVAL;
    if (!total)
        return do_mmap_pgoff(f, addr, size, prot, type, off >> PAGE_SHIFT);
    total = ELF_PAGEALIGN(total);
    unsigned long map = do_mmap_pgoff(f, addr, total, prot, type, off >> PAGE_SHIFT);
    if (!IS_ERR_VALUE(map) && total > size)
        do_munmap(mm, map + size, total - size);
    return map;
}

static unsigned long elf_map(file *f, unsigned long addr, const Elf32_Phdr *ph,
                             unsigned long prot, unsigned long type, unsigned long total) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    unsigned long map = elf_map_locked(mm, f, addr, ph, prot, type, total);
    anon_up_write(&mm->mmap_sem);
    return map;
}

// Anonymous memory over [start, end) after the data, as the heap's start;
// the mapping lock held for writing.
static __noinline int set_brk_map(mm_struct *mm, unsigned long start, unsigned long end) {
    unsigned long addr = do_brk(start, end - start);
    if (bad_addr(addr))
        return IS_ERR_VALUE(addr) ? (int)addr : -ENOMEM;
    mm->heap_start = mm->heap_end = end;
    return 0;
}

// In line: a bss that ends in the data's last page maps nothing.
static inline int set_brk_locked(mm_struct *mm, unsigned long start, unsigned long end) {
    start = ELF_PAGEALIGN(start);
    end = ELF_PAGEALIGN(end);
    if (end > start)
        return set_brk_map(mm, start, end);
    mm->heap_start = mm->heap_end = end;
    return 0;
}

// Zeroes the rest of the page that holds the end of the file data through
// the mapping, the mapping lock not held.
static int padzero_clear(unsigned long elf_bss) {
    unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
    if (nbyte && clear_user((void *)elf_bss, ELF_MIN_ALIGN - nbyte))
        return -EFAULT;
    return 0;
}

// The same, the page's private copy, when it has none yet, made with that
// rest zeroed.
static int padzero(unsigned long elf_bss) {
    if (fault_in_private_head(elf_bss))
        return 0;
    return padzero_clear(elf_bss);
}

static unsigned long total_mapping_size(const Elf32_Phdr *ph, int n) {
    int first = -1, last = -1;
    for (int i = 0; i < n; i++) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        if (first < 0)
            first = i;
        last = i;
    }
    if (first < 0)
        return 0;
    return ph[last].p_vaddr + ph[last].p_memsz - ELF_PAGESTART(ph[first].p_vaddr);
}

// Up to this many program headers are read into the caller's buffer, more
// into an allocated one.
static constexpr int phdrs_local_max = 8;

// A table in the loader's own buffer, or none (already freed), is not
// passed to kfree.
static void phdrs_free(Elf32_Phdr *ph, Elf32_Phdr *local) {
    if (ph != local && ph)
        kfree(ph);
}

// Reads n program headers at offset; 0 or an error.
static int phdrs_read(file *f, const Elf32_Ehdr *h, Elf32_Phdr *local, Elf32_Phdr **out) {
    unsigned size = h->e_phnum * sizeof(Elf32_Phdr);
    Elf32_Phdr *ph = h->e_phnum <= phdrs_local_max ? local : (Elf32_Phdr *)kmalloc(size, GFP_KERNEL);
    if (!ph)
        return -ENOMEM;
    int n = kernel_read_in_line(f, h->e_phoff, (char *)ph, size);
    if (n != (int)size) {
        phdrs_free(ph, local);
        return n < 0 ? n : -EIO;
    }
    *out = ph;
    return 0;
}

// Maps the program interpreter; its load address or an error value.
static unsigned long interp_load(const Elf32_Ehdr *h, file *f) {
    if ((h->e_type != ET_EXEC && h->e_type != ET_DYN) || h->e_machine != EM_PPC ||
        !f->f_op || !f->f_op->mmap || h->e_phentsize != sizeof(Elf32_Phdr) || h->e_phnum < 1 ||
        h->e_phnum * sizeof(Elf32_Phdr) > ELF_INTERP_PH_MAX)
        return (unsigned long)-ENOEXEC;
    Elf32_Phdr local[phdrs_local_max], *ph;
    int err = phdrs_read(f, h, local, &ph);
    if (err)
        return (unsigned long)err;
    unsigned long total = total_mapping_size(ph, h->e_phnum);
    unsigned long load_addr = 0, elf_bss = 0, last_bss = 0, result;
    bool load_addr_set = false;
    if (!total) {
        result = (unsigned long)-EINVAL;
        goto out;
    }
    for (int i = 0; i < h->e_phnum; i++) {
        const Elf32_Phdr *p = &ph[i];
        if (p->p_type != PT_LOAD)
            continue;
        unsigned long type = MAP_PRIVATE | MAP_DENYWRITE;
        if (h->e_type == ET_EXEC || load_addr_set)
            type |= MAP_FIXED;
        unsigned long map = elf_map(f, load_addr + p->p_vaddr, p, segment_prot(p), type, total);
        total = 0;
        if (bad_addr(map)) {
            result = IS_ERR_VALUE(map) ? map : (unsigned long)-ENOMEM;
            goto out;
        }
        if (!load_addr_set && h->e_type == ET_DYN) {
            load_addr = map - ELF_PAGESTART(p->p_vaddr);
            load_addr_set = true;
        }
        unsigned long k = load_addr + p->p_vaddr;
        if (bad_addr(k) || p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE ||
            TASK_SIZE - p->p_memsz < k) {
            result = (unsigned long)-ENOMEM;
            goto out;
        }
        k = load_addr + p->p_vaddr + p->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + p->p_vaddr + p->p_memsz;
        if (k > last_bss)
            last_bss = k;
    }
    if (padzero(elf_bss)) {
        result = (unsigned long)-EFAULT;
        goto out;
    }
    elf_bss = ELF_PAGEALIGN(elf_bss);
    if (last_bss > elf_bss) {
        mm_struct *mm = current->addr_space;
        anon_down_write(&mm->mmap_sem);
        unsigned long addr = do_brk(elf_bss, last_bss - elf_bss);
        anon_up_write(&mm->mmap_sem);
        if (bad_addr(addr)) {
            result = IS_ERR_VALUE(addr) ? addr : (unsigned long)-ENOMEM;
            goto out;
        }
    }
    result = load_addr;
out:
    phdrs_free(ph, local);
    return result;
}

// The base-platform and platform strings with their NULs, one after the
// other as the stack takes them, made once: the processor's names never
// change after its identification. An exec whose names are not these (one
// before the copy is made) measures and copies them itself.
static struct {
    const char *platform, *base_platform;
    u32 base_len, len; // bytes, the NULs included
    u32 words[12];
} elf_names;

static int __init elf_names_init(void) {
    const char *platform = cur_cpu_spec->platform;
    size_t blen = cpu_base_platform ? strlen(cpu_base_platform) + 1 : 0;
    size_t plen = platform ? strlen(platform) + 1 : 0;
    if (blen + plen > sizeof(elf_names.words))
        return 0;
    u8 *b = (u8 *)elf_names.words;
    if (blen)
        memcpy(b, cpu_base_platform, blen);
    if (plen)
        memcpy(b + blen, platform, plen);
    elf_names.base_len = blen;
    elf_names.len = blen + plen;
    // The names last: an exec that finds them finds the bytes.
    barrier();
    elf_names.platform = platform;
    elf_names.base_platform = cpu_base_platform;
    return 0;
}
core_initcall(elf_names_init);

// The initial stack: platform strings and random bytes below the copied
// strings, then the argument count, the two vectors and the auxiliary
// vector, 16-byte aligned. In line in the loader's one call, whose frame
// is there anyway.
__attribute__((always_inline)) static inline int
elf_tables_create(binprm *bprm, const Elf32_Ehdr *h, unsigned long load_addr,
                  unsigned long interp_load_addr, unsigned long entry) {
    task_struct *tsk = current;
    mm_struct *mm = tsk->addr_space;
    unsigned long p = stack_top_randomize_align_in_line(bprm->str_top);
    int argc = bprm->arg_count, envc = bprm->env_count;

    // The random bytes with the base-platform and platform strings above
    // them, built as one block and copied out at once.
    unsigned long u_platform = 0, u_base_platform = 0, u_rand;
    const char *platform = cur_cpu_spec->platform;
    u32 block[16];
    size_t blen;
    if (elf_names.platform == platform && elf_names.base_platform == cpu_base_platform) {
        blen = elf_names.base_len;
        size_t len = elf_names.len;
        // Names of up to 16 bytes (this processor's two) by four word moves
        // with no loop; the words past them are zero and not copied out.
        if (len <= 16) {
            __builtin_memcpy(&block[4], elf_names.words, 16);
        } else {
            for (size_t i = 0; i < (len + 3) / 4; i++)
                block[4 + i] = elf_names.words[i];
        }
        get_random_bytes(block, 16);
        p -= 16 + len;
        if (copy_to_user((void *)p, block, 16 + len))
            return -EFAULT;
        u_rand = p;
    } else {
        size_t plen = platform ? strlen(platform) + 1 : 0;
        blen = cpu_base_platform ? strlen(cpu_base_platform) + 1 : 0;
        p -= plen;
        if (plen && copy_to_user((void *)p, platform, plen))
            return -EFAULT;
        p -= blen;
        if (blen && copy_to_user((void *)p, cpu_base_platform, blen))
            return -EFAULT;
        get_random_bytes(block, 16);
        p -= 16;
        if (copy_to_user((void *)p, block, 16))
            return -EFAULT;
        u_rand = p;
    }
    if (platform)
        u_platform = u_rand + 16 + blen;
    if (cpu_base_platform)
        u_base_platform = u_rand + 16;

    const cred *c = current_cred();
    unsigned long *aux = mm->saved_auxv;
    int n = 0;
    auto ent = [&](u32 type, unsigned long val) {
        aux[n++] = type;
        aux[n++] = val;
    };
    ent(AT_IGNOREPPC, AT_IGNOREPPC);
    ent(AT_IGNOREPPC, AT_IGNOREPPC);
    ent(AT_DCACHEBSIZE, cur_cpu_spec->dcache_bsize);
    ent(AT_ICACHEBSIZE, cur_cpu_spec->icache_bsize);
    ent(AT_UCACHEBSIZE, 0);
    ent(AT_SYSINFO_EHDR, mm->context.vdso_base);
    ent(AT_HWCAP, cur_cpu_spec->cpu_user_features);
    ent(AT_PAGESZ, PAGE_SIZE);
    ent(AT_CLKTCK, 100);
    ent(AT_PHDR, load_addr + h->e_phoff);
    ent(AT_PHENT, sizeof(Elf32_Phdr));
    ent(AT_PHNUM, h->e_phnum);
    ent(AT_BASE, interp_load_addr);
    ent(AT_FLAGS, 0);
    ent(AT_ENTRY, entry);
    ent(AT_UID, c->uid);
    ent(AT_EUID, c->euid);
    ent(AT_GID, c->gid);
    ent(AT_EGID, c->egid);
    ent(AT_SECURE, cap_bprm_secureexec(bprm));
    ent(AT_RANDOM, u_rand);
    ent(AT_EXECFN, bprm->name_addr);
    // The words past the fixed pairs cleared before the optional ones go
    // in (their count known here, the clear needs no loop): the end pair
    // and the spare words are zero.
#pragma clang loop unroll(full)
    for (int i = n; i < AT_VECTOR_WORDS; i++)
        aux[i] = 0;
    if (u_platform)
        ent(AT_PLATFORM, u_platform);
    if (u_base_platform)
        ent(AT_BASE_PLATFORM, u_base_platform);
    if (bprm->loader_flags & BINPRM_FLAGS_EXECFD)
        ent(AT_EXECFD, bprm->loader_fd);
    n += 2;

    unsigned long *sp = (unsigned long *)p - n;
    int items = (argc + 1) + (envc + 1) + 1;
    sp = (unsigned long *)(((unsigned long)(sp - items)) & ~15UL);
    bprm->str_top = (unsigned long)sp;

    // The count, the two vectors and the auxiliary vector: one range, its
    // check made once for all their stores.
    const unsigned long limit = current->thread.addr_limit;
    if (!__access_ok((unsigned long)sp, (items + n) * sizeof(unsigned long), limit))
        return -EFAULT;
    if (__put_user((unsigned long)argc, sp++))
        return -EFAULT;
    unsigned long *argv = sp, *envp = argv + argc + 1;
    unsigned long s = mm->argv_start;
    // Each pointer stored and its string measured again: a string the scan
    // cannot finish (past the limit, a fault) or beyond the bound fails the
    // exec.
    static_assert(MAX_ARG_STRLEN == 131072, "the scan's bound");
    unsigned long end = __strings_point_user(argv, s, argc, limit);
    if (end <= 1)
        return end ? -EFAULT : -EINVAL;
    s = end;
    if (__put_user(0UL, argv + argc))
        return -EFAULT;
    mm->argv_end = mm->environ_start = s;
    // An empty environment has no strings to point at: no call.
    if (envc) {
        end = __strings_point_user(envp, s, envc, limit);
        if (end <= 1)
            return end ? -EFAULT : -EINVAL;
        s = end;
        envp += envc;
    }
    if (__put_user(0UL, envp++))
        return -EFAULT;
    mm->environ_end = s;
    if (__copy_tofrom_user(envp, aux, n * sizeof(unsigned long)))
        return -EFAULT;
    return 0;
}

// The program headers' pass of a fixed-address program: the first
// interpreter and stack headers, and the bounds the loader tracks.
struct elf_image_bounds {
    const Elf32_Phdr *interp, *stack;
    unsigned long bss, brk, start_code, end_code, start_data, load_addr;
};

// The rest of the headers' pass once the run is given up: the interpreter
// and stack headers alone.
static __noinline int elf_special_headers_scan(const Elf32_Phdr *p, const Elf32_Phdr *end,
                                               elf_image_bounds *b) {
    for (; p != end; p++) {
        if (p->p_type == PT_INTERP) {
            if (!b->interp)
                b->interp = p;
        } else if (p->p_type == PT_GNU_STACK) {
            if (!b->stack)
                b->stack = p;
        }
    }
    return -1;
}

// One pass over a fixed-address program's headers: the first interpreter
// and stack headers, and the load segments queued in one run as the
// loader's general pass queues them, with the bounds it tracks: the run's
// count. -1 for a program that pass must take from the start: a segment
// after one whose memory runs past its file data, more segments than the
// run holds, or a bad header. Nothing is mapped here; with few values
// live, the pass keeps them all in registers.
static __noinline int elf_fixed_run(const Elf32_Phdr *p, int phnum, image_segment *run,
                                    elf_image_bounds *b) {
    unsigned long bss = 0, brk = 0, start_code = ~0UL, end_code = 0, start_data = 0;
    unsigned long load_addr = 0;
    bool load_addr_set = false;
    const Elf32_Phdr *interp = nullptr, *stack = nullptr;
    image_segment *q = run, *const run_end = run + phdrs_local_max;
    const Elf32_Phdr *const end = p + phnum;
    for (; p != end; p++) {
        const unsigned long type = p->p_type;
        if (type != PT_LOAD) {
            if (type == PT_INTERP) [[unlikely]] {
                if (!interp)
                    interp = p;
            } else if (type == PT_GNU_STACK) {
                if (!stack)
                    stack = p;
            }
            continue;
        }
        const unsigned long vaddr = p->p_vaddr, filesz = p->p_filesz, memsz = p->p_memsz,
                            offset = p->p_offset, flags = p->p_flags;
        if (brk > bss)
            goto give_up;
        {
            unsigned long size = ELF_PAGEALIGN(filesz + ELF_PAGEOFFSET(vaddr));
            if (size) {
                if (ELF_PAGEOFFSET(offset - vaddr) || q == run_end)
                    goto give_up;
                *q++ = { ELF_PAGESTART(vaddr), size,
                         (segment_prot_table >> (4 * (flags & 7))) & 7,
                         (offset - ELF_PAGEOFFSET(vaddr)) >> PAGE_SHIFT };
            }
        }
        if (!load_addr_set) {
            load_addr_set = true;
            load_addr = vaddr - offset;
        }
        // The general pass's four range tests in three, one branch.
        if ((vaddr > TASK_SIZE) | (filesz > memsz) | (memsz > TASK_SIZE - vaddr))
            goto give_up;
        if (vaddr < start_code)
            start_code = vaddr;
        if (start_data < vaddr)
            start_data = vaddr;
        {
            unsigned long k = vaddr + filesz;
            if (k > bss)
                bss = k;
            if ((flags & PF_X) && end_code < k)
                end_code = k;
            k = vaddr + memsz;
            if (k > brk)
                brk = k;
        }
    }
    *b = { interp, stack, bss, brk, start_code, end_code, start_data, load_addr };
    return (int)(q - run);
give_up:
    b->interp = interp;
    b->stack = stack;
    return elf_special_headers_scan(p, end, b);
}

// The new image's space, which no other task reaches yet: its free-area
// search starts again at the bottom, without the semaphore.
static void mm_search_restart(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    mm->search_start = mm->map_base;
}

extern "C" int elf_load(binprm *bprm, exception_frame *regs) {
    task_struct *tsk = current;
    // The header is read in place: the record keeps it, word-aligned,
    // until the exec ends.
    static_assert(__builtin_offsetof(binprm, header) == 0 && sizeof(bprm->header) >= sizeof(Elf32_Ehdr));
    const Elf32_Ehdr &hdr = *(const Elf32_Ehdr *)bprm->header;
    Elf32_Ehdr interp_hdr;
    if (!elf_header_ok(&hdr))
        return -ENOEXEC;
    file *f = bprm->program_file;
    if (!f->f_op || !f->f_op->mmap)
        return -ENOEXEC;

    Elf32_Phdr local[phdrs_local_max], *phdrs;
    int ret = phdrs_read(f, &hdr, local, &phdrs);
    if (ret)
        return ret;

    file *interp = nullptr;
    char *interp_name = nullptr;
    int exec_stack = EXSTACK_DEFAULT;
    unsigned long elf_bss = 0, elf_brk = 0, start_code = ~0UL, end_code = 0, start_data = 0,
                  load_addr = 0, load_bias = 0, entry, interp_load_addr = 0;
    bool load_addr_set = false;
    mm_struct *mm;
    bool static_image;
    bool tail_zeroed = false;
    int vdso_ret = 0;

    // One pass finds the interpreter's header and the stack's, the first
    // of each; a fixed program's also queues its load segments' run.
    const Elf32_Phdr *interp_ph = nullptr, *stack_ph = nullptr;
    // The count in a local: the loops' stores do not reload it.
    const int phnum = hdr.e_phnum;
    const bool fixed_type = hdr.e_type == ET_EXEC;
    image_segment run[phdrs_local_max];
    elf_image_bounds b;
    int nrun = -1;
    if (fixed_type) {
        nrun = elf_fixed_run(phdrs, phnum, run, &b);
        interp_ph = b.interp;
        stack_ph = b.stack;
    } else {
        for (int i = 0; i < phnum; i++) {
            const Elf32_Phdr *p = &phdrs[i];
            if (p->p_type == PT_INTERP) [[unlikely]] {
                if (!interp_ph)
                    interp_ph = p;
            } else if (p->p_type == PT_GNU_STACK) [[unlikely]] {
                if (!stack_ph)
                    stack_ph = p;
            }
        }
    }
    if (stack_ph)
        exec_stack = (stack_ph->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;

    if (const Elf32_Phdr *p = interp_ph) {
        ret = -ENOEXEC;
        if (p->p_filesz > 4096 || p->p_filesz < 2)
            goto out;
        ret = -ENOMEM;
        interp_name = (char *)kmalloc(p->p_filesz, GFP_KERNEL);
        if (!interp_name)
            goto out;
        ret = kernel_read(f, p->p_offset, interp_name, p->p_filesz);
        if (ret != (int)p->p_filesz) {
            if (ret >= 0)
                ret = -EIO;
            goto out;
        }
        ret = -ENOEXEC;
        if (interp_name[p->p_filesz - 1] != '\0')
            goto out;
        interp = open_exec(interp_name);
        if (IS_ERR(interp)) {
            ret = (int)PTR_ERR(interp);
            interp = nullptr;
            goto out;
        }
        // An interpreter the caller may not read makes the process
        // non-dumpable.
        if (file_permission(interp, PERM_READ) < 0)
            bprm->loader_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
        {
            char buf[BINPRM_BUF_SIZE];
            ret = kernel_read(interp, 0, buf, sizeof(buf));
            if (ret != (int)sizeof(buf)) {
                if (ret >= 0)
                    ret = -EIO;
                goto out;
            }
            memcpy(&interp_hdr, buf, sizeof(interp_hdr));
        }
    }

    if (interp && (memcmp(interp_hdr.e_ident, ELFMAG, SELFMAG) || interp_hdr.e_machine != EM_PPC)) {
        ret = -ELIBBAD;
        goto out;
    }

    static_image = !interp;
    // The point of no return: from here on a failure kills the task.
    ret = flush_old_exec_locked(bprm);
    if (ret)
        goto out;
    mm = tsk->addr_space;
    mm->default_vma_flags = 0;
    if (tsk->personality & PER_MASK)
        __set_personality(tsk->personality & ~PER_MASK);
    if (exec_stack == EXSTACK_DEFAULT)
        tsk->personality |= READ_IMPLIES_EXEC;
    if (!(tsk->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        tsk->task_flags |= PF_RANDOMIZE;

    // The new exec, the stack, the segments and the heap are set up under
    // the hold of the mapping lock that the strings' copy took, dropped
    // only where a gap's tail is zeroed through the user mapping.
    {
        lock_assert_held(&mm->mmap_sem);
        rwsem_write_guard mg(&mm->mmap_sem, guard_adopt);
        const unsigned long stack_top =
            EXEC_STACK_TOP -
            (tsk->task_flags & PF_RANDOMIZE ? (random32() & 0x7ff) * PAGE_SIZE : 0);
        ret = setup_new_exec_arg_pages_locked(bprm, stack_top, exec_stack);
        mm_search_restart(mm);
        if (ret) {
            mg.unlock();
            send_sig(SIGKILL, tsk, 0);
            goto out;
        }
        mm->stack_start = bprm->str_top;
        // The fixed segments are mapped a run at a time, in one call: a run
        // ends where a segment's memory goes past its file data, whose tail
        // is zeroed before the next segment is mapped.
        // A fixed program's segments usually make one run, found by the
        // headers' first pass; the general pass takes the others.
        int i = 0;
        if (nrun >= 0) {
            elf_bss = b.bss;
            elf_brk = b.brk;
            start_code = b.start_code;
            end_code = b.end_code;
            start_data = b.start_data;
            load_addr = b.load_addr;
            i = phnum;
        } else {
            nrun = 0;
        }
        for (; i < phnum; i++) {
            const Elf32_Phdr *p = &phdrs[i];
            if (p->p_type != PT_LOAD)
                continue;
            // The header's fields in locals: the run's stores do not
            // reload them.
            const unsigned long vaddr = p->p_vaddr, filesz = p->p_filesz, memsz = p->p_memsz,
                                offset = p->p_offset;
            if (elf_brk > elf_bss) {
                if (nrun) {
                    ret = (int)do_mmap_image_segments(f, run, nrun);
                    nrun = 0;
                    if (ret)
                        goto kill;
                }
                // The earlier segment's memory beyond its file data.
                ret = set_brk_locked(mm, elf_bss + load_bias, elf_brk + load_bias);
                if (ret)
                    goto kill;
                unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
                if (nbyte) {
                    nbyte = ELF_MIN_ALIGN - nbyte;
                    if (nbyte > elf_brk - elf_bss)
                        nbyte = elf_brk - elf_bss;
                    mg.unlock();
                    if (clear_user((void *)(elf_bss + load_bias), nbyte)) {
                        send_sig(SIGKILL, tsk, 0);
                        ret = -EFAULT;
                        goto out;
                    }
                    mg.relock();
                }
            }
            if (fixed_type || load_addr_set) {
                // elf_map_locked's fixed case, queued in the run.
                unsigned long size = ELF_PAGEALIGN(filesz + ELF_PAGEOFFSET(vaddr));
                if (size) {
                    ret = -EINVAL;
                    if (ELF_PAGEOFFSET(offset - vaddr))
                        goto kill;
                    if (nrun == phdrs_local_max) {
                        ret = (int)do_mmap_image_segments(f, run, nrun);
                        nrun = 0;
                        if (ret)
                            goto kill;
                    }
                    run[nrun++] = { ELF_PAGESTART(load_bias + vaddr), size, segment_prot(p),
                                    (offset - ELF_PAGEOFFSET(vaddr)) >> PAGE_SHIFT };
                }
            } else {
                // A position-independent program's first segment, placed
                // where the search finds room.
                unsigned long type = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
                if ((tsk->task_flags & PF_RANDOMIZE) && randomize_va_space > 1) {
                    unsigned long base = elf_dyn_base_randomize(ELF_ET_DYN_BASE);
                    load_bias = ELF_PAGESTART(base - (random32() & 0xffffff) - vaddr);
                }
                unsigned long map =
                    elf_map_locked(mm, f, load_bias + vaddr, p, segment_prot(p), type, 0);
                if (bad_addr(map)) {
                    ret = IS_ERR_VALUE(map) ? (int)map : -EINVAL;
                    goto kill;
                }
                load_bias += map - ELF_PAGESTART(load_bias + vaddr);
            }
            if (!load_addr_set) {
                load_addr_set = true;
                load_addr = vaddr - offset;
                if (hdr.e_type == ET_DYN)
                    load_addr += load_bias;
            }
            unsigned long k = vaddr;
            if (k < start_code)
                start_code = k;
            if (start_data < k)
                start_data = k;
            if (k > TASK_SIZE || filesz > memsz || memsz > TASK_SIZE || TASK_SIZE - memsz < k) {
                ret = -EINVAL;
                goto kill;
            }
            k = vaddr + filesz;
            if (k > elf_bss)
                elf_bss = k;
            if ((p->p_flags & PF_X) && end_code < k)
                end_code = k;
            k = vaddr + memsz;
            if (k > elf_brk)
                elf_brk = k;
        }
        if (nrun && (ret = (int)do_mmap_image_segments(f, run, nrun))) {
        kill:
            mg.unlock();
            send_sig(SIGKILL, tsk, 0);
            goto out;
        }

        entry = hdr.e_entry + load_bias;
        elf_bss += load_bias;
        elf_brk += load_bias;
        start_code += load_bias;
        end_code += load_bias;
        start_data += load_bias;

        ret = set_brk_locked(mm, elf_bss, elf_brk);
        // A static program's vDSO is placed under the same hold; with an
        // interpreter it waits until the interpreter has its place. The
        // data's tail page is made the process's own under it too, unless
        // it has to be cleared through the mapping.
        if (!ret && !interp)
            vdso_ret = vdso_map_into_process_locked(bprm, 0);
        if (!ret && elf_bss != elf_brk)
            tail_zeroed = fault_in_private_head_locked(mm, elf_bss);
    }
    if (ret) {
        send_sig(SIGKILL, tsk, 0);
        goto out;
    }
    if (elf_bss != elf_brk && !tail_zeroed && padzero_clear(elf_bss)) {
        send_sig(SIGSEGV, tsk, 0);
        ret = -EFAULT;
        goto out;
    }

    if (interp) {
        unsigned long base = interp_load(&interp_hdr, interp);
        if (!IS_ERR_VALUE(base)) {
            interp_load_addr = base;
            entry = base + interp_hdr.e_entry;
        } else {
            entry = base;
        }
        if (bad_addr(entry)) {
            force_sig(SIGSEGV, tsk);
            ret = IS_ERR_VALUE(entry) ? (int)entry : -EINVAL;
            goto out;
        }
        close_exec(interp);
        interp = nullptr;
    } else if (bad_addr(entry)) {
        force_sig(SIGSEGV, tsk);
        ret = -EINVAL;
        goto out;
    }
    phdrs_free(phdrs, local);
    phdrs = nullptr;

    set_binfmt(nullptr);
    ret = static_image ? vdso_ret : vdso_map_into_process(bprm, interp_load_addr != 0);
    if (ret < 0) {
        send_sig(SIGKILL, tsk, 0);
        goto out;
    }
    install_exec_creds_in_line(bprm);
    ret = elf_tables_create(bprm, &hdr, load_addr, interp_load_addr, entry);
    if (ret < 0) {
        send_sig(SIGKILL, tsk, 0);
        goto out;
    }
    mm->code_start = start_code;
    mm->code_end = end_code;
    mm->data_start = start_data;
    mm->data_end = elf_bss; // the highest file end, the data's end
    mm->stack_start = bprm->str_top;
    if ((tsk->task_flags & PF_RANDOMIZE) && randomize_va_space > 1)
        mm->heap_start = mm->heap_end = heap_break_randomize(mm);
    if (tsk->personality & MMAP_PAGE_ZERO) {
        anon_down_write(&mm->mmap_sem);
        do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
        anon_up_write(&mm->mmap_sem);
    }
    start_thread(regs, entry, bprm->str_top);
    ret = 0;
out:
    if (interp)
        close_exec(interp);
    if (interp_name)
        kfree(interp_name);
    phdrs_free(phdrs, local);
    return ret;
}

// uselib: one load segment mapped at its own address, its bss after it.
extern "C" int elf_load_library(file *f) {
    Elf32_Ehdr h;
    if (kernel_read(f, 0, (char *)&h, sizeof(h)) != (int)sizeof(h))
        return -ENOEXEC;
    if (memcmp(h.e_ident, ELFMAG, SELFMAG) || h.e_type != ET_EXEC || h.e_phnum > 2 ||
        h.e_machine != EM_PPC || !f->f_op || !f->f_op->mmap || h.e_phnum < 1 ||
        h.e_phentsize != sizeof(Elf32_Phdr))
        return -ENOEXEC;
    Elf32_Phdr local[phdrs_local_max], *ph;
    int err = phdrs_read(f, &h, local, &ph);
    if (err)
        return err == -ENOMEM ? err : -ENOEXEC;
    int loads = 0, which = 0;
    for (int i = 0; i < h.e_phnum; i++)
        if (ph[i].p_type == PT_LOAD) {
            loads++;
            which = i;
        }
    Elf32_Phdr *p = &ph[which];
    mm_struct *mm = current->addr_space;
    unsigned long addr, elf_bss, len, bss;
    if (loads != 1) {
        err = -ENOEXEC;
        goto out;
    }
    // Refused before the fixed mapping replaces what lies there.
    if (ELF_PAGEOFFSET(p->p_offset - p->p_vaddr)) {
        err = -EINVAL;
        goto out;
    }
    anon_down_write(&mm->mmap_sem);
    addr = do_mmap_pgoff(f, ELF_PAGESTART(p->p_vaddr),
                         p->p_filesz + ELF_PAGEOFFSET(p->p_vaddr),
                         PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                         (p->p_offset - ELF_PAGEOFFSET(p->p_vaddr)) >> PAGE_SHIFT);
    anon_up_write(&mm->mmap_sem);
    if (addr != ELF_PAGESTART(p->p_vaddr)) {
        err = IS_ERR_VALUE(addr) ? (int)addr : -EINVAL;
        goto out;
    }
    elf_bss = p->p_vaddr + p->p_filesz;
    if (padzero(elf_bss)) {
        err = -EFAULT;
        goto out;
    }
    // The bss runs from the page after the file's data to the segment's end.
    len = ELF_PAGEALIGN(p->p_filesz + p->p_vaddr);
    bss = p->p_memsz + p->p_vaddr;
    if (bss > len) {
        anon_down_write(&mm->mmap_sem);
        addr = do_brk(len, bss - len);
        anon_up_write(&mm->mmap_sem);
        if (IS_ERR_VALUE(addr)) {
            err = (int)addr;
            goto out;
        }
    }
    err = 0;
out:
    phdrs_free(ph, local);
    return err;
}

static binfmt elf_format = {
    .link = LIST_HEAD_INIT(elf_format.link),
    .owner = nullptr,
    .load_program = elf_load,
    .load_library = elf_load_library,
    .dump_core = nullptr,
    .core_limit_min = ELF_MIN_ALIGN,
    .maps_vdso = 1,
};

// After the script loader, which registers at the level before.
static int __init elf_format_init(void) { return register_binfmt(&elf_format); }
core_initcall_sync(elf_format_init);
