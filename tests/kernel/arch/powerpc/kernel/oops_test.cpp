// Deliberate kernel-mode exceptions: a BUG and an illegal instruction each
// end in the oops report and, with panic_on_oops at its initial 1, in the
// panic. Each suite acts only when named, so that "xtest=all" goes on.
#include <asm/traps.h>
#include <xumel/bug.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>


static bool named(const char *option) { return strstr(boot_command_line, option); }

static void deliberate_bug(xtest *t) {
    if (!named("xtest=traps_bug"))
        return;
    XT_EXPECT_EQ(t, panic_on_oops, 1);
    BUG();
}

static void deliberate_illegal_instruction(xtest *t) {
    if (!named("xtest=traps_illegal"))
        return;
    asm volatile(".long 0" ::: "memory"); // primary opcode 0 does not exist
    xtest_fail(t, __FILE__, __LINE__, "an illegal instruction returned");
}

XTEST_SUITE(traps_bug, XTEST_CASE(deliberate_bug));
XTEST_SUITE(traps_illegal, XTEST_CASE(deliberate_illegal_instruction));
