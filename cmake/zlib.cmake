# zlib, a dependency: Debian's source package (fetched by tools/setup-host.sh)
# compiled with the kernel's cross flags into an object library that both
# images link. Z_SOLO leaves out everything that needs a C library; Z_PREFIX
# keeps zlib's names (z_inflate, z_crc32, ...) apart from the kernel's own.
set(XUMEL_ZLIB_DIR /var/cache/xumel/zlib/zlib-1.2.13.dfsg CACHE PATH "zlib source tree")
if(NOT EXISTS ${XUMEL_ZLIB_DIR}/inflate.c)
  message(FATAL_ERROR "zlib source not found in ${XUMEL_ZLIB_DIR}: run tools/setup-host.sh")
endif()

add_library(xumel_zlib OBJECT
  ${XUMEL_ZLIB_DIR}/inflate.c ${XUMEL_ZLIB_DIR}/inftrees.c ${XUMEL_ZLIB_DIR}/inffast.c
  ${XUMEL_ZLIB_DIR}/adler32.c ${XUMEL_ZLIB_DIR}/crc32.c ${XUMEL_ZLIB_DIR}/zutil.c
  ${XUMEL_ZLIB_DIR}/deflate.c ${XUMEL_ZLIB_DIR}/trees.c)
target_compile_definitions(xumel_zlib PRIVATE Z_SOLO Z_PREFIX)
# Z_SOLO also leaves out memcpy and memset, for zlib's byte loops; the
# kernel's own, reached through the compiler's built-ins, take their place.
target_compile_definitions(xumel_zlib PRIVATE HAVE_MEMCPY memcpy=__builtin_memcpy
  memset=__builtin_memset memcmp=__builtin_memcmp)
# Its own code, built as its authors wrote it: no kernel warning policy.
# Its loops start where the code before them ends, as the kernel's do.
target_compile_options(xumel_zlib PRIVATE ${XUMEL_CPU_FLAGS}
  -ffreestanding -nostdinc -fno-builtin -fno-common -fno-pic -fno-pie -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections
  -O2 -g -w -falign-loops=1)

foreach(t xumel_core xumel_tests)
  target_include_directories(${t} SYSTEM PRIVATE ${XUMEL_ZLIB_DIR})
  target_compile_definitions(${t} PRIVATE Z_SOLO Z_PREFIX)
endforeach()
foreach(image xumel xumel-test)
  target_sources(${image} PRIVATE $<TARGET_OBJECTS:xumel_zlib>)
endforeach()
