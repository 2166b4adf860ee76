// Kernel text: the core text always, the start-up text while the system
// starts (the check form always), and nothing else.
#include <xumel/extable.h>
#include <xumel/kernel.h>
#include <xumel/sections.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/kernel_internal.h>

// Asks both text checks about addresses at and around the section bounds under a forced
// system_state, then tries the exception table lookup. The start-up text tells the two checks
// apart: for init the core check gives 1 while booting and 0 once running, the other 1 both times.
static void kernel_text_addresses(xtest *t) {
    const unsigned long text = (unsigned long)_stext, etext = (unsigned long)_etext;
    const unsigned long init = (unsigned long)_sinittext;
    int saved = system_state;
    const struct {
        unsigned long addr;
        int state, core, check;
    } rows[] = {
        { text, SYSTEM_RUNNING, 1, 1 },
        { etext, SYSTEM_RUNNING, 1, 1 }, // the end is included
        { text - 4, SYSTEM_RUNNING, 0, 0 },
        { init, SYSTEM_BOOTING, 1, 1 },
        { init, SYSTEM_RUNNING, 0, 1 },
        { (unsigned long)&saved, SYSTEM_RUNNING, 0, 0 },
        { 0x1000, SYSTEM_BOOTING, 0, 0 },
    };
    for (const auto &r : rows) {
        system_state = r.state;
        int core = kernel_text_core_contains(r.addr), check = kernel_text_address_check(r.addr);
        // Put back before the expectations, so that a failed one is reported under the real state.
        system_state = saved;
        XT_EXPECT_EQ(t, core, r.core);
        XT_EXPECT_EQ(t, check, r.check);
    }
    XT_EXPECT(t, exception_fixup_lookup(text) == nullptr);
    const ex_table_entry *first = __start___ex_table;
    // With an empty table, first->insn would be read past its end.
    XT_ASSERT(t, first != __stop___ex_table);
    XT_EXPECT(t, exception_fixup_lookup(first->insn) == first);
}

XTEST_SUITE(kernel_text, XTEST_CASE(kernel_text_addresses));
