// The character-class table behind <xumel/ctype.h>: ASCII in the lower half,
// Latin-1 in the upper half.
#include <xumel/ctype.h>

struct ctype_table {
    unsigned char c[256];
};

static constexpr ctype_table build_ctype() {
    ctype_table t{};
    for (int i = 0; i < 256; i++) {
        unsigned char v = 0;
        if (i < 0x20 || (i >= 0x7f && i < 0xa0))
            v = _C;
        else if (i == ' ' || i == 0xa0)
            v = _S | _SP;
        else if (i >= '0' && i <= '9')
            v = _D;
        else if ((i >= 'A' && i <= 'F') || (i >= 'a' && i <= 'f'))
            v = (i < 'a' ? _U : _L) | _X;
        else if ((i >= 'G' && i <= 'Z') || (i >= 0xc0 && i <= 0xde && i != 0xd7))
            v = _U;
        else if ((i >= 'g' && i <= 'z') || (i >= 0xdf && i != 0xf7))
            v = _L;
        else
            v = _P;
        if (i >= '\t' && i <= '\r')
            v |= _S;
        t.c[i] = v;
    }
    return t;
}

static constexpr ctype_table ctype_classes = build_ctype();

extern "C" const unsigned char _ctype[256] = {
#define C4(i) ctype_classes.c[i], ctype_classes.c[i + 1], ctype_classes.c[i + 2], ctype_classes.c[i + 3]
#define C16(i) C4(i), C4(i + 4), C4(i + 8), C4(i + 12)
#define C64(i) C16(i), C16(i + 16), C16(i + 32), C16(i + 48)
    C64(0), C64(64), C64(128), C64(192)
#undef C64
#undef C16
#undef C4
};
static_assert(sizeof(_ctype) == 256);
