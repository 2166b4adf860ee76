// The export marker: a symbol marked here is part of the interface that
// loadable modules link against. Each mark places an 8-byte record {value,
// name} in __ksymtab (or __ksymtab_gpl) and the name in __ksymtab_strings.
#pragma once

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
