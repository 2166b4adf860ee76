// The ioctl commands the file core answers itself (fs/ioctl.cpp).
#pragma once

enum : unsigned {
    FIOCLEX = 0x20006601,
    FIONCLEX = 0x20006602,
    FIONBIO = 0x8004667e,
    FIOASYNC = 0x8004667d,
    FIONREAD = 0x4004667f,
    FIOQSIZE = 0x40086680,
    FIFREEZE = 0xc0045877,
    FITHAW = 0xc0045878,
    FS_IOC_FIEMAP = 0xc020660b,
    FIGETBSZ = 0x20000002,
    FIBMAP = 0x20000001,
    FS_IOC_RESVSP = 0x80305828,
    FS_IOC_RESVSP64 = 0x8030582a,
};

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
