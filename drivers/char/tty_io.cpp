// Terminals: the console start-up.
#include <xumel/console.h>
#include <xumel/init.h>
#include <xumel/tty.h>

// Runs the console initcalls: each console built in registers itself. The
// line-discipline table is set up here too once terminals exist.
extern "C" void __init console_init(void) {
    for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}

// Stand-in until terminals exist: no task has a controlling terminal, so
// there is nothing to hang up.
extern "C" void tty_hangup_current(void) {}
