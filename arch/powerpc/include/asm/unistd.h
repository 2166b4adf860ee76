// System-call numbering.
#pragma once

#define NR_SYSCALLS 327
