// Functions of known sizes for the symbol-lookup tests (kallsyms_asm.S).
#pragma once

extern "C" {
extern const char ksym_fixture_small[];   // 0x40 bytes
extern const char ksym_fixture_alias_a[]; // 0x20 bytes, also named ksym_fixture_alias_b
extern const char ksym_fixture_alias_b[];
extern const char ksym_fixture_end[];
}
