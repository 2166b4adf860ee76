// The export marker: a symbol marked here is part of the interface that
// loadable modules link against. Each mark places an 8-byte record {value,
// name} in __ksymtab (or __ksymtab_gpl) and the name in __ksymtab_strings.
// The mark follows the definition, in C++ and in assembly alike.
#pragma once

#ifdef __ASSEMBLY__

#define __EXPORT_KSYM(sym, sec)                 \
    .pushsection __ksymtab_strings, "a";        \
__kstrtab_##sym:                                \
    .asciz #sym;                                \
    .popsection;                                \
    .pushsection __ksymtab##sec, "a";           \
    .balign 4;                                  \
__ksymtab_##sym:                                \
    .long sym, __kstrtab_##sym;                 \
    .popsection

#define EXPORT_KSYM(sym) __EXPORT_KSYM(sym, )
#define EXPORT_KSYM_GPL(sym) __EXPORT_KSYM(sym, _gpl)

#else

struct kernel_symbol {
    unsigned long value;
    const char *name;
};

#define __EXPORT_KSYM(sym, sec)                                                  \
    extern "C++" {                                                               \
    static const char __kstrtab_##sym[]                                          \
        __attribute__((section("__ksymtab_strings"), used, aligned(1))) = #sym;  \
    static const kernel_symbol __ksymtab_##sym                                   \
        __attribute__((section("__ksymtab" sec), used, aligned(4))) = {          \
            (unsigned long)&sym, __kstrtab_##sym};                               \
    }

#define EXPORT_KSYM(sym) __EXPORT_KSYM(sym, "")
#define EXPORT_KSYM_GPL(sym) __EXPORT_KSYM(sym, "_gpl")

// The kernel's export tables, bounded by the linker script.
extern "C" {
extern const kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
}

#endif
