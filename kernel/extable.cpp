// Exception-table lookup over the kernel's table (and, with modules, theirs).
#include <xumel/extable.h>

extern "C" const ex_table_entry *exception_fixup_lookup(unsigned long addr) {
    const ex_table_entry *first = __start___ex_table, *end = __stop___ex_table;
    if (first == end)
        return nullptr;
    return exception_table_search(first, end - 1, addr);
}
