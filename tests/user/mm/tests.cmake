xumel_user_program(mm/map_test)
xumel_user_program(mm/mm_test)
# The mapping calls first; the last case of mm_test runs memory out: the
# killer names the program it ends.
xumel_user_test(user_mm PROGRAMS mm/map_test mm/mm_test TIMEOUT 60
  EXPECT "Out of memory: kill process [0-9]+ \\(mm_test\\) score [0-9]+ or a child")
# The address-space model: random calls checked against the maps, the
# status figures, the commitment, residency and the pages' contents, as
# root, unprivileged, under strict overcommit and under memory pressure
# (whose hogs the killer ends). A short run here; the long ones, on the
# board's 256 MB and on 1 GB with high memory, soak.
set(XUMEL_MM_MODEL_KILLS "Out of memory: kill process [0-9]+ \\(space_model\\) score [0-9]+ or a child")
xumel_user_program(mm/space_model)
xumel_user_test(user_mm_model PROGRAMS mm/space_model TIMEOUT 240 EXPECT ${XUMEL_MM_MODEL_KILLS})
xumel_user_test(user_mm_model_soak PROGRAMS mm/space_model TIMEOUT 3600 LABELS soak
  BOOTARGS "mm_model_steps=20000 mm_model_seed=7" EXPECT ${XUMEL_MM_MODEL_KILLS})
xumel_user_test(user_mm_model_soak_1g PROGRAMS mm/space_model TIMEOUT 2400 LABELS soak
  MEMORY 1024M BOOTARGS "mm_model_steps=15000 mm_model_seed=9" EXPECT ${XUMEL_MM_MODEL_KILLS})
# Page faults from user mode: fresh anonymous writes, zero-page reads and
# copy-on-write breaks, each row the mean of every round.
xumel_user_program(mm/fault_bench)
xumel_user_test(user_mm_fault_bench PROGRAMS mm/fault_bench
  LABELS bench EXPECT "bench: [^:]+: [0-9]+ instructions, floor [0-9]+")

# Swap areas on RAM disks (32 of them, for the limit of thirty areas):
# crafted headers refused with their messages, both byte orders, rights,
# priorities, the swap file on tmpfs with no block map.
xumel_user_program(mm/swap_areas)
xumel_user_test(user_mm_swap_areas PROGRAMS mm/swap_areas TIMEOUT 120 BOOTARGS "brd.rd_nr=32"
  EXPECT "Unable to find swap-space signature" "Unable to handle swap header version 2"
    "Swap area shorter than signature indicates" "Empty swap-file" "swapon: swapfile has holes"
    "Adding 3988k swap on /dev/ram2\\.  Priority:-1 extents:1 across:3988k")

# A job larger than the kernel's memory (128 MB of the board's 256 MB are
# a region disk holding a host mkswap image, little-endian): its pages
# swap out and back intact, and swapoff drains them.
set(swap_region_image ${CMAKE_CURRENT_BINARY_DIR}/swap-region.img)
add_custom_command(OUTPUT ${swap_region_image}
  COMMAND sh -c "rm -f ${swap_region_image} && truncate -s 128M ${swap_region_image} && chmod 600 ${swap_region_image} && PATH=$PATH:/usr/sbin mkswap ${swap_region_image} >/dev/null 2>&1"
  VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${swap_region_image})
xumel_user_program(mm/swap_pressure)
xumel_user_test(user_mm_swap_pressure PROGRAMS mm/swap_pressure SUITES fs_block_dev_region_disk
  TIMEOUT 300 DTB_ARGS --region-disk xtbdev@0x08000000:0x08000000
  RUNNER_ARGS --load ${swap_region_image}@0x08000000
  EXPECT "Adding 131064k swap on /dev/xtr0\\.  Priority:-1 extents:1 across:131064k")
# The same job with the disk failing every request that covers slot 1000:
# its writes are reported and the pages stay in memory, none lost. Which
# pages share the failing request with slot 1000's depends on how the
# writes merged, so the reported sector is any near it.
xumel_user_test(user_mm_swap_pressure_errors PROGRAMS mm/swap_pressure SUITES swap_failing_region_disk
  TIMEOUT 300 DTB_ARGS --region-disk xtbdev@0x08000000:0x08000000
  RUNNER_ARGS --load ${swap_region_image}@0x08000000
  EXPECT "Write-error on swap-device \\(240:0:(7[6-9]|8[0-2])[0-9][0-9]\\)"
  REJECT "Read-error" "^BUG" "Unable to handle kernel")

# Swap on a medium the host partitioned (swap_media.py): a type-82
# partition holding a host mkswap image and a swap file on the ext3 volume
# of the other partition, 128 MB of the board's 256 MB; the saved medium
# keeps its table, headers and a clean volume, with the pages swapped out
# inside the areas.
set(swap_media_tool ${CMAKE_CURRENT_SOURCE_DIR}/tests/user/mm/swap_media.py)
set(swap_media_dir ${CMAKE_CURRENT_BINARY_DIR}/mm-swap-media)
set(swap_media_saved ${CMAKE_CURRENT_BINARY_DIR}/logs/user_mm_swap_media.img)
add_custom_command(OUTPUT ${swap_media_dir}/media.img ${swap_media_dir}/layout.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${swap_media_dir}
  COMMAND ${Python3_EXECUTABLE} ${swap_media_tool} make ${swap_media_dir}/media.img ${swap_media_dir}/layout.txt
  DEPENDS ${swap_media_tool} VERBATIM)
list(APPEND XUMEL_BOARD_FILES ${swap_media_dir}/media.img)
xumel_user_program(mm/swap_media)
xumel_user_test(user_mm_swap_media PROGRAMS mm/swap_media SUITES scsi_disks TIMEOUT 300
  FILES xtest/mm/swap-media.txt=${swap_media_dir}/layout.txt:0644
  DTB_ARGS --region-disk xtmbr@0x08000000:0x08000000
  RUNNER_ARGS --load ${swap_media_dir}/media.img@0x08000000 --region-save ${swap_media_saved}@0x08000000:0x08000000
  EXPECT "^ xts0: p1 p2$" "swapon: swapfile has holes"
  REJECT "^BUG" "Unable to handle kernel" "EXT3-fs error" "Write-error" "Read-error")
add_test(NAME user_mm_swap_media_saved
  COMMAND ${Python3_EXECUTABLE} ${swap_media_tool} check ${swap_media_saved} ${swap_media_dir}/layout.txt)
set_tests_properties(user_mm_swap_media PROPERTIES FIXTURES_SETUP user_mm_swap_media)
set_tests_properties(user_mm_swap_media_saved PROPERTIES FIXTURES_REQUIRED user_mm_swap_media)

# Three hogs larger than memory together (private, shared-memory and tmpfs
# pages) rewrite and check random pages against the region disk's swap,
# with forked children checking their copies; swapoff drains the last.
xumel_user_program(mm/swap_hog)
xumel_user_test(user_mm_swap_hog_soak PROGRAMS mm/swap_hog SUITES fs_block_dev_region_disk
  TIMEOUT 3600 LABELS soak BOOTARGS "swap_hog_steps=20000 swap_hog_seed=11"
  DTB_ARGS --region-disk xtbdev@0x08000000:0x08000000 RUNNER_ARGS --load ${swap_region_image}@0x08000000
  REJECT "^BUG" "Unable to handle kernel" "Write-error" "Read-error" "Out of memory")
