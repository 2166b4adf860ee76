# The 32-bit vDSO: a small shared object of its own, assembled from
# arch/powerpc/kernel/vdso32/*.S with the kernel's compiler, linked with lld
# at its link base and embedded into the kernel by vdso32_wrapper.S.
set(VDSO32_SRC_DIR ${CMAKE_CURRENT_SOURCE_DIR}/arch/powerpc/kernel/vdso32)
set(VDSO32_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/vdso32)
set(VDSO32_IMAGE ${VDSO32_OUT_DIR}/vdso32.so)
set(VDSO32_LDS ${VDSO32_OUT_DIR}/vdso32.lds)
set(VDSO32_WRAPPER ${VDSO32_SRC_DIR}/vdso32_wrapper.S)

file(GLOB VDSO32_SOURCES CONFIGURE_DEPENDS ${VDSO32_SRC_DIR}/*.S)
list(FILTER VDSO32_SOURCES EXCLUDE REGEX "\\.lds\\.S$|/vdso32_wrapper\\.S$")

# Only the wrapper belongs to the kernel image.
list(FILTER XUMEL_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/vdso32/")
list(APPEND XUMEL_SOURCES ${VDSO32_WRAPPER})

set(VDSO32_CFLAGS --target=powerpc-unknown-elf ${XUMEL_CPU_FLAGS} -nostdinc -fPIC
  -D__ASSEMBLY__ -D__VDSO32__ -I${CMAKE_CURRENT_SOURCE_DIR}/include
  -I${CMAKE_CURRENT_SOURCE_DIR}/arch/powerpc/include)

set(VDSO32_OBJECTS)
foreach(src ${VDSO32_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  set(obj ${VDSO32_OUT_DIR}/${stem}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VDSO32_OUT_DIR}
    COMMAND ${CMAKE_C_COMPILER} ${VDSO32_CFLAGS} -MD -MT ${obj} -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src} DEPFILE ${obj}.d VERBATIM)
  list(APPEND VDSO32_OBJECTS ${obj})
endforeach()

add_custom_command(OUTPUT ${VDSO32_LDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VDSO32_OUT_DIR}
  COMMAND ${CMAKE_C_COMPILER} --target=powerpc-unknown-elf -E -P -x c -nostdinc
          -D__ASSEMBLY__ -D__LINKER__ -I${CMAKE_CURRENT_SOURCE_DIR}/include
          -I${CMAKE_CURRENT_SOURCE_DIR}/arch/powerpc/include ${VDSO32_SRC_DIR}/vdso32.lds.S
          -o ${VDSO32_LDS} -MD -MT ${VDSO32_LDS} -MF ${VDSO32_LDS}.d
  DEPENDS ${VDSO32_SRC_DIR}/vdso32.lds.S DEPFILE ${VDSO32_LDS}.d VERBATIM)

# Symbols bind inside the object, nothing is relocated, only the dynamic
# symbol table is kept.
add_custom_command(OUTPUT ${VDSO32_IMAGE}
  COMMAND ${CMAKE_LINKER} -shared -T ${VDSO32_LDS} -soname=xumel-vdso32.so.1
          -Bsymbolic --hash-style=sysv --no-undefined --build-id=none -z max-page-size=4096
          -z norelro --strip-all -o ${VDSO32_IMAGE} ${VDSO32_OBJECTS}
  DEPENDS ${VDSO32_OBJECTS} ${VDSO32_LDS} VERBATIM)
add_custom_target(vdso32_image DEPENDS ${VDSO32_IMAGE})

set_source_files_properties(${VDSO32_WRAPPER} PROPERTIES
  OBJECT_DEPENDS ${VDSO32_IMAGE}
  COMPILE_DEFINITIONS "VDSO32_IMAGE=\"${VDSO32_IMAGE}\"")
