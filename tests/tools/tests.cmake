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

# The check's reading of a leaf's callers, on leaves called from their own
# file, built with the kernel's flags: it names the call taken as never
# returning and the value taken as known, and neither of the others.
set(FRAMELESS_FIXTURE ${CMAKE_SOURCE_DIR}/tests/tools/frameless_fixture)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/frameless_fixture.elf
  COMMAND ${CMAKE_CXX_COMPILER} --target=powerpc-unknown-elf ${XUMEL_COMMON_FLAGS} ${XUMEL_CXX_FLAGS}
          ${XUMEL_INCLUDE_FLAGS} -c ${FRAMELESS_FIXTURE}/fs/leaf.cpp
          -o ${CMAKE_BINARY_DIR}/frameless_fixture.o
  COMMAND ${CMAKE_LINKER} --unresolved-symbols=ignore-all -e 0 ${CMAKE_BINARY_DIR}/frameless_fixture.o
          -o ${CMAKE_BINARY_DIR}/frameless_fixture.elf
  DEPENDS ${FRAMELESS_FIXTURE}/fs/leaf.cpp ${CMAKE_SOURCE_DIR}/arch/powerpc/include/asm/leaf_branch.h
  VERBATIM)
add_custom_target(frameless_fixture ALL DEPENDS ${CMAKE_BINARY_DIR}/frameless_fixture.elf)
add_test(NAME tools_frameless_branch_calls
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/frameless_branch_test.py
  ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/frameless_fixture.elf ${XUMEL_OBJDUMP} --tree ${FRAMELESS_FIXTURE})
set_tests_properties(tools_frameless_branch_calls PROPERTIES
  PASS_REGULAR_EXPRESSION "leaf_take: its value in use_leaves.*leaf_drop: its call in use_leaves"
  FAIL_REGULAR_EXPRESSION "ok_drop: its|ok_take: its|keeps a frame")
