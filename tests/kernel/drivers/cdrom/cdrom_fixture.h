// A registered model drive for one case, and the settings files read and
// written as a user does.
#pragma once

#include <xumel/cdrom.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/string.h>

#include "cdrom_model.h"

struct cdm_fixture {
    cdm_drive m;
    bool registered = false;
    explicit cdm_fixture(const char *name, cdm_disc *disc = cdm_iso_load(),
                         int caps = CDM_ALL_CAPS) {
        cdm_init(&m, name, disc, caps);
        registered = register_cdrom(&m.cdi) == 0;
    }
    ~cdm_fixture() {
        if (registered)
            unregister_cdrom(&m.cdi);
    }
    int ioctl(unsigned cmd, unsigned long arg) { return cdrom_ioctl(&m.cdi, nullptr, 0, cmd, arg); }
    int ioctl(unsigned cmd, const void *arg) { return ioctl(cmd, (unsigned long)arg); }
    int open(unsigned mode) { return cdrom_open(&m.cdi, nullptr, mode); }
};

// The file's text (NUL-terminated); its length or an error.
static inline long cdt_file_read(const char *path, char *buf, size_t size) {
    int fd = (int)sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, buf, size - 1);
    sys_close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

static inline long cdt_file_write(const char *path, const char *text) {
    int fd = (int)sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    return n;
}
