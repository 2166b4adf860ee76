// A controller for the interrupt suites that writes each call it gets into
// a log, one letter per call, and the lines it drives.
#pragma once

#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <tests/kernel/framework/xtest.h>

// Lines no controller of the board uses.
#define TEST_IRQ_A 505
#define TEST_IRQ_B 506

// Letters: P power_up, D power_down, O line_on, F line_off, A acknowledge,
// M mask_line, K mask_acknowledge, U unmask_line, E end_of_interrupt,
// C route_cpus, R resend_line, T set_trigger, W set_wake_source.
struct test_chip_log {
    char text[64];
    unsigned int len;
    int trigger_result; // what set_trigger answers
    int wake_result;
    int resend_result;
    void clear() {
        len = 0;
        text[0] = '\0';
    }
};
extern test_chip_log tc_log;

// Only the line operations: the descriptor layer fills the rest with its
// defaults.
irq_chip *test_chip_plain(void);
// With mask_acknowledge, route_cpus, resend_line, set_trigger and
// set_wake_source too.
irq_chip *test_chip_full(void);

// Puts a line back to unexpected, then gives it the chip and flow handler,
// with the log cleared.
void test_line_setup(unsigned int irq, irq_chip *chip, irq_flow_handler_t flow);

// Sets up the descriptors once a boot unless the start of the system did.
void irq_test_init(void);

// How often text was logged since mark.
unsigned int log_count(unsigned int mark, const char *text);
