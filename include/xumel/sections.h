// Boundaries of the image's sections, placed by the linker script.
#pragma once

extern "C" {
extern char _stext[], _etext[];
extern char _sdata[], _edata[];
extern char __bss_start[], __bss_stop[];
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
extern char _end[];
// Lock entry points, and scheduler and sleeping-primitive code.
extern char __lock_text_start[], __lock_text_end[];
extern char __sched_text_start[], __sched_text_end[];
// The build note.
extern char __start_notes[], __stop_notes[];
}
