// Network block devices as user programs see them: the ioctls of
// /dev/nbdN. Plain C with no other header, shared by the kernel and user
// programs.
#pragma once

#define NBD_SET_SOCK 0x2000AB00
#define NBD_SET_BLKSIZE 0x2000AB01
#define NBD_SET_SIZE 0x2000AB02
#define NBD_DO_IT 0x2000AB03
#define NBD_CLEAR_SOCK 0x2000AB04
#define NBD_CLEAR_QUE 0x2000AB05
#define NBD_PRINT_DEBUG 0x2000AB06
#define NBD_SET_SIZE_BLOCKS 0x2000AB07
#define NBD_DISCONNECT 0x2000AB08
#define NBD_SET_TIMEOUT 0x2000AB09
