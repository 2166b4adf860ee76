// Sockets.
//
// Least form until sockets exist: the operations of a socket node found on
// a file system, which cannot be opened.
#include <net/socket.h>
#include <xumel/errno.h>
#include <xumel/fs.h>

static int sock_no_open(inode *ino, file *f) { return -ENXIO; }

const file_operations socket_open_refusing_fops = {
    .seek = no_llseek,
    .open = sock_no_open,
};
