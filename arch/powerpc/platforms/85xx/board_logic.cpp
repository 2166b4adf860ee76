// Access to the board logic, and the model that stands in for it on a
// board without one (the emulated board): the board code reads the model's
// register file and configuration pins, and each write is kept in order.
#include <asm/io.h>
#include <asm/reg.h>
#include <xumel/of.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "board_internal.h"

extern "C" {
board_logic_model *board_model;
}

static volatile u32 *cpld_reg(u32 offset) {
    return (volatile u32 *)((volatile u8 *)brov_cpldp + offset);
}

extern "C" u32 board_cpld_read(u32 offset) { return in_be32(cpld_reg(offset)); }

extern "C" void board_cpld_write(u32 offset, u32 value) {
    out_be32(cpld_reg(offset), value);
    board_logic_record(offset, value);
}

extern "C" void board_cpld_update(u32 offset, u32 clear, u32 set) {
    board_cpld_update_in_line(offset, clear, set);
}

extern "C" u32 board_por_config(void) {
    if (board_model)
        return board_model->por;
    return in_be32(brov_guts + GUTS_PORPLLSR / 4);
}

extern "C" bool board_logic_model_probe(board_logic_model *m) {
    of_node *np = of_find_compatible_node(nullptr, nullptr, "xumel,board-logic-model");
    if (!np)
        return false;
    memset(m, 0, sizeof(*m));
    int len;
    const u32 *por = (const u32 *)of_get_property(np, "xumel,por-config", &len);
    if (por && len >= 4)
        m->por = of_read_cell(por);
    const u32 *regs = (const u32 *)of_get_property(np, "xumel,registers", &len);
    for (int i = 0; regs && i + 1 < len / 4; i += 2) {
        u32 off = of_read_cell(regs + i);
        if (off % 4 || off >= BOARD_CPLD_SIZE) {
            printk(KERN_WARNING "board logic model: no register at 0x%x\n", off);
            continue;
        }
        // Stored in the board logic's byte order.
        out_be32(&m->regs[off / 4], of_read_cell(regs + i + 1));
    }
    of_node_put(np);
    return true;
}

extern "C" void board_logic_model_use(board_logic_model *m) {
    board_model = m;
    if (m)
        brov_cpldp = m->regs;
}
