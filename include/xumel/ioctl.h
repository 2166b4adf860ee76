// The ioctl commands the file core answers itself (fs/ioctl.cpp).
#pragma once

#include <xumel/fsio.h> // freeze, thaw, block numbers, extent maps

enum : unsigned {
    FIOCLEX = 0x20006601,
    FIONCLEX = 0x20006602,
    FIONBIO = 0x8004667e,
    FIOASYNC = 0x8004667d,
    FIONREAD = 0x4004667f,
    FIOQSIZE = 0x40086680,
    FS_IOC_RESVSP = 0x80305828,
    FS_IOC_RESVSP64 = 0x8030582a,
};

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
