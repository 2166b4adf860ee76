// Half-MD4: three shortened MD4 rounds over eight words, the transform of
// the 32-bit directory-index hashes.
#include <xumel/cryptohash.h>

extern "C" u32 half_md4_transform(u32 buf[4], const u32 in[8]) { return half_md4_rounds(buf, in); }
