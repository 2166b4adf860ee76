# The floor arguments beside the benchmarks: each itemised sum equals the
# floor its benchmark states, and no item is priced by a measurement.
add_test(NAME tools_bench_floors
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/check_floors.py ${CMAKE_SOURCE_DIR})

# The tree's conventions (tools/check_tree.py): no boot; the sources, and the
# build's objects for where each function is called.
add_test(NAME tools_check_tree
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_tree.py ${CMAKE_SOURCE_DIR}
  ${CMAKE_BINARY_DIR})

# The tree check itself, on small trees that each hold one break of a rule.
add_test(NAME tools_check_tree_rules
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/check_tree_test.py
  ${CMAKE_SOURCE_DIR})

# The save-multiple rewrite of the kernel's compiled functions, on small
# functions that have its plain shape or break one of its conditions.
add_test(NAME tools_save_multiple
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/save_multiple_test.py
  ${CMAKE_SOURCE_DIR})

# Functions that leave by an inline-asm branch keep no frame in the image;
# the check itself finds the frame of a function that has one.
find_program(XUMEL_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
add_test(NAME tools_frameless_branch
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/frameless_branch_test.py
  ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/xumel.elf ${XUMEL_OBJDUMP})
add_test(NAME tools_frameless_branch_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/frameless_branch_test.py
  ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/xumel.elf ${XUMEL_OBJDUMP} kmem_cache_free mod_timer)
set_tests_properties(tools_frameless_branch_check PROPERTIES
  PASS_REGULAR_EXPRESSION "mod_timer: keeps a frame")
