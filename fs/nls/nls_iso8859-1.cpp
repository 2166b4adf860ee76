// "iso8859-1": bytes 1 to 0xFF are U+0001 to U+00FF.
#include "nls_internal.h"

static u16 latin1_to_uni[256];
static unsigned char latin1_lower[256], latin1_upper[256];

NLS_BUILTIN(nls_iso8859_1, "iso8859-1", latin1_to_uni, latin1_lower, latin1_upper, 1);

static int __init init_nls_iso8859_1(void) {
    for (int c = 1; c < 256; c++)
        latin1_to_uni[c] = (u16)c;
    nls_ascii_case_fill(latin1_lower, latin1_upper, 256);
    for (int c = 0xC0; c <= 0xDE; c++) {
        if (c == 0xD7)
            continue;
        latin1_lower[c] = (unsigned char)(c + 0x20);
        latin1_upper[c + 0x20] = (unsigned char)c;
    }
    latin1_upper[0xB5] = 0;
    latin1_upper[0xFF] = 0;
    return nls_builtin_register(&nls_iso8859_1);
}
device_initcall_ranked(init_nls_iso8859_1, 161);
