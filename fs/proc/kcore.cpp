// /proc/kcore: the kernel's memory as an ELF core file. The header (ELF
// header, one program header per range of memory, and three notes) is
// built on each read; the rest of the file is kernel memory from
// 0xc0000000 on, zeros between the ranges.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/elf.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

#include "kcore_internal.h"
#include "proc_internal.h"

#define KCORE_BASE 0xc0000000ul
#define PRSTATUS_SIZE 268
#define PRPSINFO_SIZE 128
#define PRARGS_SIZE 80

static LIST_HEAD(kcore_areas);
static DEFINE_RWLOCK(kcore_areas_lock);
static int kcore_need_update = 1;
static proc_dir_entry *proc_kcore_entry;

extern "C" void kcore_area_add(kcore_area *m, void *addr, size_t size, int type) {
    m->addr = (unsigned long)addr;
    m->size = size;
    m->type = type;
    write_guard g(&kcore_areas_lock);
    list_add_tail(&m->list, &kcore_areas);
}

static size_t round4(size_t n) { return (n + 3) & ~3u; }

static size_t note_size(size_t namesz, size_t datasz) {
    return sizeof(Elf32_Nhdr) + round4(namesz) + round4(datasz);
}

// Under the lock: the number of program headers, the header's size and
// the file's.
static u64 kcore_size_compute(int *nphdr, size_t *elf_buflen) {
    *nphdr = 1;
    u64 size = 0;
    kcore_area *m;
    list_for_each_entry(m, &kcore_areas, list) {
        u64 end = (u64)m->addr + m->size - KCORE_BASE;
        if (end > size)
            size = end;
        ++*nphdr;
    }
    // Room for two spare program headers.
    size_t len = sizeof(Elf32_Ehdr) + (*nphdr + 2) * sizeof(Elf32_Phdr) + 3 * note_size(5, 0) +
                 PRSTATUS_SIZE + PRPSINFO_SIZE + round4(sizeof(task_struct));
    *elf_buflen = (len + PAGE_SIZE - 1) & PAGE_MASK;
    return size + *elf_buflen;
}

extern "C" size_t kcore_header_size(void) {
    int nphdr;
    size_t len;
    read_guard g(&kcore_areas_lock);
    kcore_size_compute(&nphdr, &len);
    return len;
}

extern "C" u64 kcore_file_size(void) {
    int nphdr;
    size_t len;
    read_guard g(&kcore_areas_lock);
    return kcore_size_compute(&nphdr, &len);
}

static char *kcore_note_store(char *bufp, Elf32_Word type, const void *data, size_t datasz) {
    Elf32_Nhdr en = {5, (Elf32_Word)datasz, type};
    memcpy(bufp, &en, sizeof(en));
    bufp += sizeof(en);
    memcpy(bufp, "CORE", 5);
    bufp += round4(5);
    memcpy(bufp, data, datasz);
    return bufp + round4(datasz);
}

static void kcore_header_build(char *bufp, int nphdr, size_t dataoff) {
    Elf32_Ehdr *elf = (Elf32_Ehdr *)bufp;
    memcpy(elf->e_ident, "\x7f" "ELF", 4);
    elf->e_ident[EI_CLASS] = ELFCLASS32;
    elf->e_ident[EI_DATA] = ELFDATA2MSB;
    elf->e_ident[EI_VERSION] = EV_CURRENT;
    elf->e_ident[EI_OSABI] = ELFOSABI_NONE;
    elf->e_type = ET_CORE;
    elf->e_machine = EM_PPC;
    elf->e_version = EV_CURRENT;
    elf->e_phoff = sizeof(Elf32_Ehdr);
    elf->e_ehsize = sizeof(Elf32_Ehdr);
    elf->e_phentsize = sizeof(Elf32_Phdr);
    elf->e_phnum = nphdr;
    size_t offset = sizeof(Elf32_Ehdr);

    Elf32_Phdr *nhdr = (Elf32_Phdr *)(bufp + offset);
    nhdr->p_type = PT_NOTE;
    offset += sizeof(Elf32_Phdr);

    kcore_area *m;
    list_for_each_entry(m, &kcore_areas, list) {
        Elf32_Phdr *phdr = (Elf32_Phdr *)(bufp + offset);
        offset += sizeof(Elf32_Phdr);
        phdr->p_type = PT_LOAD;
        phdr->p_flags = PF_R | PF_W | PF_X;
        phdr->p_offset = m->addr - KCORE_BASE + dataoff;
        phdr->p_vaddr = m->addr;
        phdr->p_filesz = phdr->p_memsz = m->size;
        phdr->p_align = PAGE_SIZE;
    }
    nhdr->p_offset = offset;

    // The notes: status, process information and the reader's task record.
    static const char prstatus[PRSTATUS_SIZE] = {};
    char prpsinfo[PRPSINFO_SIZE] = {};
    prpsinfo[1] = 'R';
    strcpy(prpsinfo + 32, "vmxumel");
    strncpy(prpsinfo + 48, boot_command_line, PRARGS_SIZE);
    char *p = bufp + offset, *start = p;
    p = kcore_note_store(p, NT_PRSTATUS, prstatus, sizeof(prstatus));
    p = kcore_note_store(p, NT_PRPSINFO, prpsinfo, sizeof(prpsinfo));
    p = kcore_note_store(p, NT_TASKSTRUCT, current, sizeof(task_struct));
    nhdr->p_filesz = p - start;
}

extern "C" int kcore_ram_update(void) {
    kcore_area *ram = (kcore_area *)kzalloc(sizeof(*ram), GFP_KERNEL);
    if (!ram)
        return -ENOMEM;
    ram->addr = KCORE_BASE;
    ram->size = (size_t)max_low_frame << PAGE_SHIFT;
    ram->type = KCORE_RAM;
    LIST_HEAD(garbage);
    {
        write_guard g(&kcore_areas_lock);
        if (kcore_need_update) {
            kcore_area *m, *tmp;
            list_for_each_entry_safe(m, tmp, &kcore_areas, list) {
                if (m->type == KCORE_RAM || m->type == KCORE_VMEMMAP) {
                    list_del(&m->list);
                    list_add_tail(&m->list, &garbage);
                }
            }
            list_add_tail(&ram->list, &kcore_areas);
            ram = nullptr;
        }
        kcore_need_update = 0;
        int nphdr;
        size_t len;
        u64 size = kcore_size_compute(&nphdr, &len);
        if (proc_kcore_entry)
            proc_kcore_entry->size = size;
    }
    kfree(ram);
    kcore_area *m, *tmp;
    list_for_each_entry_safe(m, tmp, &garbage, list)
        kfree(m);
    return 0;
}

static kcore_area kcore_vmalloc_area;

extern "C" int kcore_ranges_setup(void) {
    kcore_area_add(&kcore_vmalloc_area, (void *)VMALLOC_START, VMALLOC_END - VMALLOC_START,
                   KCORE_VMALLOC);
    return kcore_ram_update();
}

extern "C" int kcore_open_check(void) {
    if (!capable(PRIV_RAW_IO))
        return -EPERM;
    if (kcore_need_update)
        kcore_ram_update();
    return 0;
}

static bool kcore_in_vmalloc(unsigned long addr) {
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}

extern "C" ssize_t kcore_read(char *buffer, size_t buflen, loff_t *fpos) {
    ssize_t acc = 0;
    int nphdr;
    size_t elf_buflen;
    read_guard lg(&kcore_areas_lock);
    u64 size = kcore_size_compute(&nphdr, &elf_buflen);
    if (buflen == 0 || (u64)*fpos >= size)
        return 0;
    if (buflen > size - *fpos)
        buflen = size - *fpos;

    if ((u64)*fpos < elf_buflen) {
        size_t tsz = min(elf_buflen - (size_t)*fpos, buflen);
        // The lock is held: the buffer is taken without sleeping.
        char *elf_buf = (char *)kzalloc(elf_buflen, GFP_ATOMIC);
        if (!elf_buf)
            return -ENOMEM;
        kcore_header_build(elf_buf, nphdr, elf_buflen);
        lg.unlock();
        unsigned long left = copy_to_user(buffer, elf_buf + *fpos, tsz);
        kfree(elf_buf);
        if (left)
            return -EFAULT;
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        if (buflen == 0)
            return acc;
    } else {
        lg.unlock();
    }

    unsigned long start = *fpos - elf_buflen + KCORE_BASE;
    size_t tsz = min(PAGE_SIZE - (start & ~PAGE_MASK), buflen);
    while (buflen) {
        bool covered = false;
        {
            read_guard g(&kcore_areas_lock);
            kcore_area *m;
            list_for_each_entry(m, &kcore_areas, list) {
                if (start >= m->addr && start < m->addr + m->size) {
                    covered = true;
                    break;
                }
            }
        }
        if (!covered) {
            if (clear_user(buffer, tsz))
                return -EFAULT;
        } else if (kcore_in_vmalloc(start)) {
            char *elf_buf = (char *)kzalloc(tsz, GFP_KERNEL);
            if (!elf_buf)
                return -ENOMEM;
            vmalloc_area_read(elf_buf, (char *)start, tsz);
            unsigned long left = copy_to_user(buffer, elf_buf, tsz);
            kfree(elf_buf);
            if (left)
                return -EFAULT;
        } else {
            unsigned long n = copy_to_user(buffer, (char *)start, tsz);
            if (n && clear_user(buffer + tsz - n, n))
                return -EFAULT;
        }
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        start += tsz;
        tsz = min(buflen, (size_t)PAGE_SIZE);
    }
    return acc;
}

static int proc_kcore_open(inode *ino, file *f) {
    int err = kcore_open_check();
    if (err)
        return err;
    if (ino->i_size != proc_kcore_entry->size) {
        mutex_guard g(&ino->i_mutex);
        i_size_write(ino, proc_kcore_entry->size);
    }
    return 0;
}

static ssize_t proc_kcore_read(file *f, char *buf, size_t count, loff_t *ppos) {
    return kcore_read(buf, count, ppos);
}

static const file_operations proc_kcore_operations = {
    .read = proc_kcore_read,
    .open = proc_kcore_open,
};

extern "C" int proc_kcore_setup(void) {
    proc_kcore_entry = proc_create("kcore", 0400, nullptr, &proc_kcore_operations);
    if (!proc_kcore_entry) {
        printk(KERN_ERR "couldn't create /proc/kcore\n");
        return 0;
    }
    return kcore_ranges_setup();
}
fs_initcall(proc_kcore_setup);
