// The recording controller of the interrupt suites.
#include "irq_test_chip.h"

#include <xumel/string.h>

#include <tests/kernel/framework/log_text.h>
#include <kernel/irq/irq_internal.h>

// Every chip callback here appends its letter to one shared log, and the resend, trigger and wake
// callbacks also answer with a result field of that log. A test can thus check the order of
// controller calls and make an operation fail. Results must be set after test_line_setup, which
// puts them back to their defaults.
test_chip_log tc_log;

static void log_call(char c) {
    // One byte stays reserved for the terminator: the 64-byte text holds 63 letters, and later
    // calls are dropped.
    if (tc_log.len < sizeof(tc_log.text) - 1) {
        tc_log.text[tc_log.len++] = c;
        tc_log.text[tc_log.len] = '\0';
    }
}

static void tc_ack(unsigned int) { log_call('A'); }
static void tc_mask(unsigned int) { log_call('M'); }
static void tc_mask_ack(unsigned int) { log_call('K'); }
static void tc_unmask(unsigned int) { log_call('U'); }
static void tc_eoi(unsigned int) { log_call('E'); }
static int tc_route(unsigned int, const unsigned long *) {
    log_call('C');
    return 0;
}
static int tc_resend(unsigned int) {
    log_call('R');
    return tc_log.resend_result;
}
static int tc_set_trigger(unsigned int, unsigned int) {
    log_call('T');
    return tc_log.trigger_result;
}
static int tc_set_wake(unsigned int, unsigned int) {
    log_call('W');
    return tc_log.wake_result;
}

static const irq_chip plain_template = {
    .name = "test-plain",
    .acknowledge = tc_ack,
    .mask_line = tc_mask,
    .unmask_line = tc_unmask,
    .end_of_interrupt = tc_eoi,
};

static const irq_chip full_template = {
    .name = "test-full",
    .acknowledge = tc_ack,
    .mask_line = tc_mask,
    .mask_acknowledge = tc_mask_ack,
    .unmask_line = tc_unmask,
    .end_of_interrupt = tc_eoi,
    .route_cpus = tc_route,
    .resend_line = tc_resend,
    .set_trigger = tc_set_trigger,
    .set_wake_source = tc_set_wake,
};

// The layer fills empty slots in place: a fresh copy for every line set-up.
static irq_chip plain_chip, full_chip;

irq_chip *test_chip_plain(void) {
    // Copying also undoes slots a test has overridden. Lines given this chip share one object, so
    // another call resets it for all of them.
    plain_chip = plain_template;
    return &plain_chip;
}

irq_chip *test_chip_full(void) {
    full_chip = full_template;
    return &full_chip;
}

void irq_test_init(void) {
    if (irq_desc[1].irq != 1)
        irq_descriptors_early_init();
}

void test_line_setup(unsigned int irq, irq_chip *chip, irq_flow_handler_t flow) {
    irq_test_init();
    irq_descriptor_reset(irq, 0);
    irq_set_chip_and_flow_handler(irq, chip, flow);
    // Cleared last, so calls made during set-up stay out of the log; clear() leaves the results
    // alone.
    tc_log.clear();
    tc_log.trigger_result = 0;
    tc_log.wake_result = 0;
    tc_log.resend_result = 1;
}

unsigned int log_count(unsigned int mark, const char *text) {
    // Static keeps 4 KB off the stack, but overlapping calls would share it.
    static char buf[4096];
    return (unsigned int)count_substr(log_since(mark, buf, sizeof(buf)), text);
}
