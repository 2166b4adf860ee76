// ELF records of 32-bit objects: the file header and section headers that
// the module loader and its helpers read.
#pragma once

#include <xumel/types.h>

typedef u32 Elf32_Addr;
typedef u16 Elf32_Half;
typedef u32 Elf32_Off;
typedef u32 Elf32_Word;

#define EI_NIDENT 16

struct Elf32_Ehdr {
    unsigned char e_ident[EI_NIDENT];
    Elf32_Half e_type;
    Elf32_Half e_machine;
    Elf32_Word e_version;
    Elf32_Addr e_entry;
    Elf32_Off e_phoff;
    Elf32_Off e_shoff;
    Elf32_Word e_flags;
    Elf32_Half e_ehsize;
    Elf32_Half e_phentsize;
    Elf32_Half e_phnum;
    Elf32_Half e_shentsize;
    Elf32_Half e_shnum;
    Elf32_Half e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);

struct Elf32_Shdr {
    Elf32_Word sh_name;
    Elf32_Word sh_type;
    Elf32_Word sh_flags;
    Elf32_Addr sh_addr;
    Elf32_Off sh_offset;
    Elf32_Word sh_size;
    Elf32_Word sh_link;
    Elf32_Word sh_info;
    Elf32_Word sh_addralign;
    Elf32_Word sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);

#define SHN_UNDEF 0

// A symbol-table entry (the vDSO set-up reads and edits its own).
struct Elf32_Sym {
    Elf32_Word st_name;
    Elf32_Addr st_value;
    Elf32_Word st_size;
    unsigned char st_info;
    unsigned char st_other;
    Elf32_Half st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16);

// Program headers and notes, as core files use them.
struct Elf32_Phdr {
    Elf32_Word p_type;
    Elf32_Off p_offset;
    Elf32_Addr p_vaddr;
    Elf32_Addr p_paddr;
    Elf32_Word p_filesz;
    Elf32_Word p_memsz;
    Elf32_Word p_flags;
    Elf32_Word p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

struct Elf32_Nhdr {
    Elf32_Word n_namesz;
    Elf32_Word n_descsz;
    Elf32_Word n_type;
};
static_assert(sizeof(Elf32_Nhdr) == 12);

enum : unsigned char {
    EI_CLASS = 4,
    EI_DATA = 5,
    EI_VERSION = 6,
    EI_OSABI = 7,
    ELFCLASS32 = 1,
    ELFDATA2MSB = 2,
    EV_CURRENT = 1,
    ELFOSABI_NONE = 0,
};

enum : Elf32_Half { ET_CORE = 4, EM_PPC = 20 };
enum : Elf32_Word { PT_LOAD = 1, PT_NOTE = 4, PF_X = 1, PF_W = 2, PF_R = 4 };
enum : Elf32_Word { NT_PRSTATUS = 1, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4 };
