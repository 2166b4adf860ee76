// Sockets as the file layer sees them (net/socket.cpp).
#pragma once

#include <xumel/types.h>

struct file_operations;

extern "C" {
// The file operations of a socket inode found on a file system: opening
// it fails with -ENXIO.
extern const file_operations socket_open_refusing_fops;
}

// A generic socket address: the family, then its bytes.
struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};
