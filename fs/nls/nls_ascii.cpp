// "ascii": bytes 1 to 0x7F; the upper half converts to nothing.
#include "nls_internal.h"

static u16 ascii_to_uni[256];
static unsigned char ascii_lower[256], ascii_upper[256];

NLS_BUILTIN(nls_ascii, "ascii", ascii_to_uni, ascii_lower, ascii_upper, 1);

static int __init init_nls_ascii(void) {
    for (int c = 1; c < 0x80; c++)
        ascii_to_uni[c] = (u16)c;
    nls_ascii_case_fill(ascii_lower, ascii_upper, 0x80);
    return nls_builtin_register(&nls_ascii);
}
device_initcall_ranked(init_nls_ascii, 160);
