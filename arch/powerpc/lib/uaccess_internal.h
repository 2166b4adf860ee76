// string_32.S's entries that only its own routines and their tests reach.
#pragma once

extern "C" {
// __strnlen_user for n != 0, without its test: the entry __strnlen_user
// branches to.
unsigned long __strnlen_user_nz(const char *s, unsigned long n, unsigned long top);
}
