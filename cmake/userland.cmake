# The board's user space: dash and busybox from their Debian source packages
# (fetched by tools/setup-host.sh), each built once per build tree with their
# own build systems, statically against the build's musl through the
# compiler driver user-cc. Neither sees any kernel's headers: busybox is
# configured without the commands that need them (usr/busybox/config), and
# the target defines no other system's macros, so the sources take their
# portable paths. A change of configuration rebuilds; otherwise the steps are
# cached.
set(XUMEL_BUSYBOX_DIR /var/cache/xumel/busybox/busybox-1.35.0 CACHE PATH "busybox source tree")
set(XUMEL_DASH_DIR /var/cache/xumel/dash/dash-0.5.12 CACHE PATH "dash source tree")
foreach(dir ${XUMEL_BUSYBOX_DIR}/Makefile ${XUMEL_DASH_DIR}/configure.ac)
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "${dir} not found: run tools/setup-host.sh")
  endif()
endforeach()
find_program(XUMEL_AUTORECONF autoreconf REQUIRED)
find_program(XUMEL_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)
find_program(XUMEL_HOST_CC NAMES clang cc REQUIRED)

set(XUMEL_USER_RT ${CMAKE_CURRENT_BINARY_DIR}/libxumel_user_rt.a)
set(XUMEL_USER_CC ${CMAKE_CURRENT_BINARY_DIR}/user-cc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/user-cc.in ${XUMEL_USER_CC}
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# busybox: an out-of-tree build; allnoconfig, then the board's options.
set(bb_config ${CMAKE_CURRENT_SOURCE_DIR}/usr/busybox/config)
set(bb_bin ${CMAKE_CURRENT_BINARY_DIR}/busybox-build)
# clang keeps a pointer busybox declares constant in a register across the
# store that sets it: the build's own libbb.h, found before the source's,
# declares ptr_to_globals as busybox's other such pointers are, under
# BB_GLOBAL_CONST (turned off in the configuration).
file(READ ${XUMEL_BUSYBOX_DIR}/include/libbb.h bb_libbb_h)
string(REPLACE "extern struct globals *const ptr_to_globals;"
  "extern struct globals *BB_GLOBAL_CONST ptr_to_globals;" bb_fixed_h "${bb_libbb_h}")
if(bb_fixed_h STREQUAL bb_libbb_h)
  message(FATAL_ERROR "busybox's libbb.h no longer declares ptr_to_globals as expected")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/busybox-libbb.h "${bb_fixed_h}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/busybox-libbb.h ${bb_bin}/include/libbb.h COPYONLY)
set(bb_make ${XUMEL_MAKE} -s -C ${XUMEL_BUSYBOX_DIR} O=${bb_bin} HOSTCC=${XUMEL_HOST_CC})
ExternalProject_Add(busybox
  SOURCE_DIR ${XUMEL_BUSYBOX_DIR}
  BINARY_DIR ${bb_bin}
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  CONFIGURE_COMMAND ${bb_make} allnoconfig
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/kconfig_merge.py
          ${bb_bin}/.config ${bb_config}
  COMMAND sh -c "${bb_make} oldconfig </dev/null >/dev/null"
  # Linked again whenever the C library or the helpers change.
  BUILD_COMMAND ${CMAKE_COMMAND} -E rm -f ${bb_bin}/busybox_unstripped ${bb_bin}/busybox
  COMMAND ${XUMEL_MAKE} -s -C ${bb_bin} -j${XUMEL_HOST_CPUS} HOSTCC=${XUMEL_HOST_CC}
    CC=${XUMEL_USER_CC} LD=${XUMEL_LLD} AR=${CMAKE_AR} STRIP=${XUMEL_STRIP} CROSS_COMPILE=
    KCONFIG_NOSILENTUPDATE=1
  COMMAND ${XUMEL_MAKE} -s -C ${bb_bin} busybox.links
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${bb_bin}/busybox ${bb_bin}/busybox.links ${bb_bin}/.config
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
add_dependencies(busybox musl xumel_user_rt)
ExternalProject_Add_StepDependencies(busybox build ${XUMEL_MUSL}/lib/libc.a ${XUMEL_USER_RT})
ExternalProject_Add_StepDependencies(busybox configure ${bb_config}
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/kconfig_merge.py ${CMAKE_CURRENT_SOURCE_DIR}/cmake/user-cc.in)
set(XUMEL_BUSYBOX ${bb_bin}/busybox)
set(XUMEL_BUSYBOX_LINKS ${bb_bin}/busybox.links)
set(XUMEL_BUSYBOX_CONFIG ${bb_bin}/.config)

# dash: Debian's patches change its automake files, so it is configured
# from a copy of the source remade by autoreconf, as Debian builds it.
set(dash_src ${CMAKE_CURRENT_BINARY_DIR}/dash-src)
ExternalProject_Add(dash
  SOURCE_DIR ${dash_src}
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/dash-build
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf ${dash_src}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${XUMEL_DASH_DIR} ${dash_src}
  COMMAND sh -c "cd ${dash_src} && ${XUMEL_AUTORECONF} -fi >/dev/null 2>&1"
  UPDATE_COMMAND ""
  CONFIGURE_COMMAND ${dash_src}/configure -q --host=powerpc-unknown-elf CC=${XUMEL_USER_CC}
    CC_FOR_BUILD=${XUMEL_HOST_CC} CFLAGS=-O2\ -w
  BUILD_COMMAND ${CMAKE_COMMAND} -E rm -f src/dash
  COMMAND ${XUMEL_MAKE} -s -j${XUMEL_HOST_CPUS}
  COMMAND ${XUMEL_STRIP} -o dash src/dash
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/dash-build/dash
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
add_dependencies(dash musl xumel_user_rt)
ExternalProject_Add_StepDependencies(dash configure ${CMAKE_CURRENT_SOURCE_DIR}/cmake/user-cc.in)
ExternalProject_Add_StepDependencies(dash build ${XUMEL_MUSL}/lib/libc.a ${XUMEL_USER_RT})
set(XUMEL_DASH ${CMAKE_CURRENT_BINARY_DIR}/dash-build/dash)
