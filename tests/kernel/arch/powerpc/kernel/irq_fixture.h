// Shared pieces of the interrupt suites (start-up has brought up the
// descriptors and the board's interrupt controller).
#pragma once

#include <asm/irq.h>
#include <asm/mpic.h>
#include <xumel/of.h>

// A controller node of its own for a test host, so that lookups by node
// never reach the board's controller.
struct fake_ctrl_node {
    of_node node;
    char name[32];
    void init(const char *n) {
        __builtin_memset(&node, 0, sizeof(node));
        __builtin_strcpy(name, n);
        node.name = name;
        node.type = "<NULL>";
        node.full_name = name;
        node.refcount.counter = 1;
    }
};
