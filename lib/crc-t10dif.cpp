// CRC-16 of the T10 data-integrity field, table driven.
#include <xumel/crc-t10dif.h>
#include <xumel/export.h>

namespace {

struct t10dif_table {
    u16 v[256];
};

constexpr t10dif_table make_table() {
    t10dif_table t{};
    for (unsigned int i = 0; i < 256; i++) {
        u16 crc = (u16)(i << 8);
        for (int j = 0; j < 8; j++)
            crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x8bb7 : 0));
        t.v[i] = crc;
    }
    return t;
}

constexpr t10dif_table t10_dif_crc_table = make_table();
static_assert(t10_dif_crc_table.v[1] == 0x8bb7);

} // namespace

extern "C" u16 crc_t10dif(const unsigned char *buffer, size_t len) {
    u16 crc = 0;
    for (size_t i = 0; i < len; i++)
        crc = (u16)((crc << 8) ^ t10_dif_crc_table.v[((crc >> 8) ^ buffer[i]) & 0xff]);
    return crc;
}
EXPORT_KSYM(crc_t10dif);
