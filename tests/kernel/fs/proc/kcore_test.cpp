// /proc/kcore: the ELF header with its program headers and notes, kernel
// memory behind the header (also across its end and from the vmalloc
// area), the zeros of the gaps, the end of the file and the open check.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <fs/proc/kcore_internal.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/elf.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

static ssize_t read_at(void *buf, size_t n, loff_t pos) { return kcore_read((char *)buf, n, &pos); }

static void kcore_elf_header(xtest *t) {
    size_t h = kcore_header_size();
    XT_EXPECT_EQ(t, h % PAGE_SIZE, 0u);
    char *hdr = (char *)kzalloc(h, GFP_KERNEL);
    XT_ASSERT(t, hdr && read_at(hdr, h, 0) == (ssize_t)h);
    const Elf32_Ehdr *e = (const Elf32_Ehdr *)hdr;
    XT_EXPECT(t, !memcmp(e->e_ident, "\x7f" "ELF\x01\x02\x01\x00", 8));
    XT_EXPECT(t, e->e_type == ET_CORE && e->e_machine == EM_PPC && e->e_version == 1);
    XT_EXPECT(t, e->e_phoff == 52 && e->e_ehsize == 52 && e->e_phentsize == 32);
    XT_EXPECT_EQ(t, e->e_phnum, 3); // the notes, the vmalloc area, RAM
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(hdr + 52);
    XT_EXPECT(t, ph[0].p_type == PT_NOTE && ph[0].p_offset == 148);
    size_t task = (sizeof(task_struct) + 3) & ~3u;
    XT_EXPECT_EQ(t, ph[0].p_filesz, 20 + 268 + 20 + 128 + 20 + task);
    struct {
        unsigned long vaddr, size;
    } loads[] = {{VMALLOC_START, VMALLOC_END - VMALLOC_START},
                 {0xc0000000ul, max_low_frame << PAGE_SHIFT}};
    for (int i = 0; i < 2; i++) {
        const Elf32_Phdr &p = ph[1 + i];
        XT_EXPECT(t, p.p_type == PT_LOAD && p.p_flags == 7 && p.p_align == PAGE_SIZE);
        XT_EXPECT_EQ(t, p.p_vaddr, loads[i].vaddr);
        XT_EXPECT(t, p.p_filesz == loads[i].size && p.p_memsz == loads[i].size);
        XT_EXPECT_EQ(t, p.p_offset, loads[i].vaddr - 0xc0000000ul + h);
    }
    XT_EXPECT_EQ(t, kcore_file_size(), (u64)h + VMALLOC_END - 0xc0000000ul);

    // The three notes, all named CORE.
    const char *n = hdr + ph[0].p_offset;
    static const Elf32_Word types[] = {NT_PRSTATUS, NT_PRPSINFO, NT_TASKSTRUCT};
    size_t sizes[] = {268, 128, sizeof(task_struct)};
    for (int i = 0; i < 3; i++) {
        const Elf32_Nhdr *nh = (const Elf32_Nhdr *)n;
        XT_EXPECT(t, nh->n_namesz == 5 && nh->n_type == types[i] && nh->n_descsz == sizes[i]);
        XT_EXPECT(t, !memcmp(n + 12, "CORE\0\0\0\0", 8));
        const char *desc = n + 20;
        if (i == 0) {
            bool zero = true;
            for (int k = 0; k < 268; k++)
                zero &= desc[k] == 0;
            XT_EXPECT(t, zero);
        } else if (i == 1) {
            XT_EXPECT(t, desc[0] == 0 && desc[1] == 'R');
            XT_EXPECT(t, !memcmp(desc + 32, "vmxumel\0\0\0\0\0\0\0\0", 16));
            XT_EXPECT(t, !strncmp(desc + 48, boot_command_line, 80));
        }
        n += 20 + ((nh->n_descsz + 3) & ~3u);
    }
    kfree(hdr);
}

static void kcore_memory(xtest *t) {
    size_t h = kcore_header_size();
    u8 buf[64];
    XT_EXPECT_EQ(t, read_at(buf, 64, h), 64);
    XT_EXPECT(t, !memcmp(buf, (void *)0xc0000000ul, 64));
    // Across the end of the header: its padding, then memory.
    XT_EXPECT_EQ(t, read_at(buf, 32, h - 16), 32);
    static const u8 zeros[16] = {};
    XT_EXPECT(t, !memcmp(buf, zeros, 16) && !memcmp(buf + 16, (void *)0xc0000000ul, 16));

    // The gap between low memory and the vmalloc area reads as zeros.
    unsigned long gap = 0xc0000000ul + (max_low_frame << PAGE_SHIFT);
    XT_ASSERT(t, gap < VMALLOC_START);
    memset(buf, 0xff, sizeof(buf));
    XT_EXPECT_EQ(t, read_at(buf, 64, h + gap - 0xc0000000ul), 64);
    XT_EXPECT(t, !memcmp(buf, zeros, 16));

    // The vmalloc area through its own mapping.
    u8 *v = (u8 *)vmalloc(2 * PAGE_SIZE);
    XT_ASSERT(t, v);
    for (unsigned i = 0; i < 2 * PAGE_SIZE; i++)
        v[i] = (u8)(i * 7);
    u8 *back = (u8 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    XT_EXPECT_EQ(t, read_at(back, 2 * PAGE_SIZE, h + (unsigned long)v - 0xc0000000ul),
                 (ssize_t)(2 * PAGE_SIZE));
    XT_EXPECT(t, !memcmp(back, v, 2 * PAGE_SIZE));
    kfree(back);
    vfree(v);

    u64 end = kcore_file_size();
    XT_EXPECT_EQ(t, read_at(buf, 64, end), 0);
    XT_EXPECT_EQ(t, read_at(buf, 64, end - 8), 8);
    XT_EXPECT_EQ(t, read_at(buf, 0, h), 0);
}

// The entry in /proc, sized as the file.
static void kcore_proc_entry(xtest *t) {
    proc_dir_entry *de = proc_root_entry.subdir;
    while (de && strcmp(de->name, "kcore"))
        de = de->next;
    XT_ASSERT(t, de);
    XT_EXPECT_EQ(t, de->mode, 0100400u);
    XT_EXPECT_EQ(t, (u64)de->size, kcore_file_size());
}

static void kcore_open_rights(xtest *t) {
    run_in_thread([t] {
        XT_EXPECT_EQ(t, kcore_open_check(), 0);
        XT_ASSERT(t, become(ident_user(0)) == 0); // root without capabilities
        XT_EXPECT_EQ(t, kcore_open_check(), -EPERM);
        XT_ASSERT(t, become(ident_root) == 0);
    });
}

XTEST_SUITE(kcore, XTEST_CASE(kcore_elf_header), XTEST_CASE(kcore_memory),
            XTEST_CASE(kcore_proc_entry), XTEST_CASE(kcore_open_rights));
