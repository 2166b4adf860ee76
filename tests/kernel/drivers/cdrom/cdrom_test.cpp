// The uniform CD-ROM layer on a model drive: the settings and info file
// before and after the first drive, registration, the open policy (tray,
// disc kind, non-blocking, the door), the writability of MRW, DVD-RAM,
// random-writable, magneto-optical and DVD+RW media, release with its
// finalising, media changes seen by both paths, and media events.
#include <xumel/cdrom.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>

#include <drivers/cdrom/cdrom_internal.h>

#include "cdrom_model.h"
#include "cdrom_fixture.h"

static const char cdrom_labels[] =
    "\ndrive name:\t\ndrive speed:\t\ndrive # of slots:\nCan close tray:\t\nCan open tray:\t"
    "\nCan lock tray:\t\nCan change speed:\nCan select disk:\nCan read multisession:"
    "\nCan read MCN:\t\nReports media changed:\nCan play audio:\t\nCan write CD-R:\t"
    "\nCan write CD-RW:\nCan read DVD:\t\nCan write DVD-R:\nCan write DVD-RAM:"
    "\nCan read MRW:\t\nCan write MRW:\t\nCan write RAM:\t\n\n";

// Before any drive: the files are there, info has the header and the
// labels only, and the banner has not been printed.
static void cdrom_info_without_drives(xtest *t) {
    char buf[1100];
    XT_ASSERT(t, cdt_file_read("/proc/sys/dev/cdrom/info", buf, sizeof(buf)) > 0);
    char want[1100];
    // The sysctl string ends in a newline of its own.
    snprintf(want, sizeof(want), "CD-ROM information, Id: cdrom 3.20 2003/12/17\n%s\n",
             cdrom_labels);
    XT_EXPECT_STREQ(t, buf, want);
    XT_EXPECT(t, !log_contains("Uniform CD-ROM driver Revision"));
    static const struct {
        const char *name, *value;
    } settings[] = {
        { "autoclose", "1\n" }, { "autoeject", "0\n" },   { "debug", "0\n" },
        { "lock", "1\n" },      { "check_media", "0\n" },
    };
    for (auto &s : settings) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/sys/dev/cdrom/%s", s.name);
        XT_EXPECT(t, cdt_file_read(path, buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, s.value);
    }
}

static void cdrom_register_and_info(xtest *t) {
    cdm_fixture a("cdm0");
    XT_ASSERT(t, a.registered);
    XT_EXPECT(t, log_contains("Uniform CD-ROM driver Revision: 3.20\n"));
    // The second drive has no lock or speed operations: their bits go.
    cdm_drive b_model;
    cdm_init(&b_model, "cdm1", cdm_iso_load());
    b_model.ops.lock_door = nullptr;
    b_model.ops.select_speed = nullptr;
    b_model.cdi.speed = 4;
    b_model.cdi.capacity = 3;
    XT_ASSERT(t, register_cdrom(&b_model.cdi) == 0);
    XT_EXPECT_EQ(t, b_model.ops.capability & (CAN_LOCK | CAN_SELECT_SPEED), 0);
    XT_EXPECT(t, b_model.cdi.options & CDO_KEEP_LOCKED);
    char buf[1100];
    XT_EXPECT(t, cdt_file_read("/proc/sys/dev/cdrom/info", buf, sizeof(buf)) > 0);
    XT_EXPECT(t, strstr(buf, "\ndrive name:\t\tcdm0\tcdm1\n"));
    XT_EXPECT(t, strstr(buf, "\ndrive speed:\t\t24\t4\n"));
    XT_EXPECT(t, strstr(buf, "\ndrive # of slots:\t1\t3\n"));
    XT_EXPECT(t, strstr(buf, "\nCan lock tray:\t\t1\t0\n"));
    XT_EXPECT(t, strstr(buf, "\nCan change speed:\t1\t0\n"));
    XT_EXPECT(t, strstr(buf, "\nCan read DVD:\t\t1\t1\n"));
    XT_EXPECT(t, strstr(buf, "\nCan write RAM:\t\t0\t0\n\n"));
    // A read past the start gives nothing.
    int fd = (int)sys_open("/proc/sys/dev/cdrom/info", O_RDONLY, 0);
    XT_EXPECT(t, sys_read(fd, buf, 10) == 10);
    XT_EXPECT_EQ(t, sys_read(fd, buf, sizeof(buf)), 0);
    sys_close(fd);
    unregister_cdrom(&b_model.cdi);
    XT_EXPECT_EQ(t, b_model.ops.minor_count, -1);

    // Open and release are required.
    cdm_drive c;
    cdm_init(&c, "cdm2", nullptr);
    c.ops.release = nullptr;
    XT_EXPECT_EQ(t, register_cdrom(&c.cdi), -EINVAL);
}

// Writes store 0 or 1 and reach every drive's options.
static void cdrom_settings_write(xtest *t) {
    cdm_fixture f("cdm0");
    char buf[16];
    XT_EXPECT_EQ(t, cdt_file_write("/proc/sys/dev/cdrom/lock", "5\n"), 2);
    cdt_file_read("/proc/sys/dev/cdrom/lock", buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "1\n");
    XT_EXPECT_EQ(t, cdt_file_write("/proc/sys/dev/cdrom/lock", "0\n"), 2);
    XT_EXPECT(t, !(f.m.cdi.options & CDO_KEEP_LOCKED));
    cdt_file_write("/proc/sys/dev/cdrom/lock", "1\n");
    XT_EXPECT(t, f.m.cdi.options & CDO_KEEP_LOCKED);
    cdt_file_write("/proc/sys/dev/cdrom/autoeject", "7\n");
    XT_EXPECT(t, f.m.cdi.options & CDO_EJECT_ON_RELEASE);
    cdt_file_write("/proc/sys/dev/cdrom/autoeject", "0\n");
    XT_EXPECT(t, !(f.m.cdi.options & CDO_EJECT_ON_RELEASE));
    cdt_file_write("/proc/sys/dev/cdrom/check_media", "1\n");
    XT_EXPECT(t, f.m.cdi.options & CDO_CHECK_TYPE);
    cdt_file_write("/proc/sys/dev/cdrom/check_media", "0\n");
    XT_EXPECT(t, !(f.m.cdi.options & CDO_CHECK_TYPE));
    // Debug messages follow the debug setting.
    cdt_file_write("/proc/sys/dev/cdrom/debug", "1\n");
    u32 mark = log_mark();
    f.ioctl(CDROMCLOSETRAY, 0ul);
    XT_EXPECT(t, log_contains(mark, "cdrom: entering CDROMCLOSETRAY\n"));
    cdt_file_write("/proc/sys/dev/cdrom/debug", "0\n");
    mark = log_mark();
    f.ioctl(CDROMCLOSETRAY, 0ul);
    XT_EXPECT(t, !log_contains(mark, "cdrom: entering"));
}

// An open tray closes when the drive can and autoclose is on; the door is
// kept locked while open and unlocked at the last close.
static void cdrom_open_tray(xtest *t) {
    cdm_fixture f("cdm0");
    f.m.tray_open = true;
    XT_EXPECT_EQ(t, f.open(0), 0);
    XT_EXPECT(t, !f.m.tray_open);
    XT_EXPECT(t, f.m.locked);
    XT_EXPECT_EQ(t, f.m.last_purpose, 0);
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 1);
    XT_EXPECT_EQ(t, f.m.cdi.mmc_profile, 8);
    XT_EXPECT_EQ(t, f.open(0), 0);
    cdrom_release(&f.m.cdi, 0);
    XT_EXPECT(t, f.m.locked);
    cdrom_release(&f.m.cdi, 0);
    XT_EXPECT(t, !f.m.locked);
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 0);
    XT_EXPECT_EQ(t, f.m.releases, 2);

    f.m.tray_open = true;
    f.m.cdi.options &= ~CDO_CLOSE_ON_OPEN;
    int opens = f.m.opens;
    XT_EXPECT_EQ(t, f.open(0), -ENOMEDIUM);
    XT_EXPECT(t, f.m.tray_open);
    XT_EXPECT_EQ(t, f.m.opens, opens);
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 0);
}

// Without a disc a non-blocking open still succeeds; an open for data
// does not.
static void cdrom_open_without_disc(xtest *t) {
    cdm_fixture f("cdm0", nullptr);
    XT_EXPECT_EQ(t, f.open(CDROM_MODE_NDELAY), 0);
    XT_EXPECT_EQ(t, f.m.last_purpose, 1);
    XT_EXPECT(t, !f.m.locked);
    cdrom_release(&f.m.cdi, CDROM_MODE_NDELAY);
    XT_EXPECT_EQ(t, f.open(0), -ENOMEDIUM);
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 0);
}

// An audio disc opened for data: refused only when the type is checked.
static void cdrom_open_audio_disc(xtest *t) {
    static cdm_disc audio = { nullptr, 0, CDM_AUDIO };
    cdm_fixture f("cdm0", &audio);
    f.m.cdi.options |= CDO_CHECK_TYPE;
    char want[64];
    snprintf(want, sizeof(want), "cdrom: pid %d must open device O_NONBLOCK!\n", current->pid);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, f.open(0), -EMEDIUMTYPE);
    XT_EXPECT(t, log_contains(mark, want));
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 0);
    f.m.cdi.options &= ~CDO_CHECK_TYPE;
    XT_EXPECT_EQ(t, f.open(0), 0);
    cdrom_release(&f.m.cdi, 0);
}

// Writing needs a random-writable medium; a refused open releases the
// driver and the door. A failing driver open unlocks too.
static void cdrom_open_refusals(xtest *t) {
    cdm_fixture f("cdm0");
    XT_EXPECT_EQ(t, f.open(CDROM_MODE_WRITE), -EROFS);
    XT_EXPECT_EQ(t, f.m.releases, 1);
    XT_EXPECT(t, !f.m.locked);
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 0);
    XT_EXPECT(t, f.m.cdi.mask & CAN_RAM);
    f.m.open_error = -EIO;
    XT_EXPECT_EQ(t, f.open(0), -EIO);
    XT_EXPECT(t, !f.m.locked);
    XT_EXPECT_EQ(t, f.m.cdi.use_count, 0);
}

// A change seen through the block-device path stays pending for the
// ioctl path, once.
static void cdrom_media_change_both_paths(xtest *t) {
    cdm_fixture f("cdm0");
    f.m.changed = true;
    XT_EXPECT_EQ(t, cdrom_media_changed(&f.m.cdi), 1);
    XT_EXPECT_EQ(t, cdrom_media_changed(&f.m.cdi), 0);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, CDSL_CURRENT), 1);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, CDSL_CURRENT), 0);
    f.m.cdi.mask |= CAN_MEDIA_CHANGED;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, CDSL_CURRENT), -ENOSYS);
    XT_EXPECT_EQ(t, cdrom_media_changed(&f.m.cdi), 0);
    XT_EXPECT_EQ(t, cdrom_media_changed(nullptr), 0);
}

// Eject on the last close, when asked for with CDROMEJECT_SW.
static void cdrom_eject_on_release(xtest *t) {
    cdm_fixture f("cdm0");
    XT_EXPECT_EQ(t, f.ioctl(CDROMEJECT_SW, 1ul), 0);
    XT_EXPECT_EQ(t, f.open(0), 0);
    cdrom_release(&f.m.cdi, 0);
    XT_EXPECT(t, f.m.tray_open);
    // A non-blocking open's close leaves the tray alone.
    f.m.tray_open = false;
    XT_EXPECT_EQ(t, f.open(CDROM_MODE_NDELAY), 0);
    cdrom_release(&f.m.cdi, CDROM_MODE_NDELAY);
    XT_EXPECT(t, !f.m.tray_open);
}

// The slot count from the mechanism status, 1 when the drive has none.
static void cdrom_slots(xtest *t) {
    cdm_fixture f("cdm0");
    f.m.nslots = 3;
    XT_EXPECT_EQ(t, cdrom_number_of_slots(&f.m.cdi), 3);
    XT_EXPECT_EQ(t, f.m.last_cmd[0], 0xBD);
    XT_EXPECT_EQ(t, f.m.last_cmd[9], 8);
    f.m.fault = CDM_FAIL;
    XT_EXPECT_EQ(t, cdrom_number_of_slots(&f.m.cdi), 1);
    XT_EXPECT_EQ(t, f.m.cdi.capacity, 0);
}

#define CDM_WRITE_CAPS (CDM_ALL_CAPS | CAN_MRW | CAN_MRW_W | CAN_RAM)

// An MRW drive: the MRW page found, the address space set to 0, the
// background format restarted when inactive and suspended at the end;
// an MRW disc that is not formatted is not written.
static void cdrom_write_mrw(xtest *t) {
    {
        cdm_fixture f("cdm0", cdm_iso_load(), CDM_WRITE_CAPS);
        f.m.features = CDM_FEAT_MRW | CDM_FEAT_RANDOM;
        f.m.mrw_page3 = true;
        f.m.erasable = true;
        f.m.mrw_status = 1;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, f.open(CDROM_MODE_WRITE), 0);
        XT_EXPECT(t, log_contains(mark, "cdrom: cdm0: mrw address space DMA selected\n"));
        XT_EXPECT(t, log_contains(mark, "cdrom open: mrw_status 'bgformat inactive'\n"));
        XT_EXPECT(t, log_contains(mark, "cdrom: Restarting format\n"));
        XT_EXPECT_EQ(t, f.m.formats, 1);
        XT_EXPECT_EQ(t, f.m.mrw_address_space, 0);
        XT_EXPECT_EQ(t, f.m.cdi.mrw_mode_page, 3);
        XT_EXPECT_EQ(t, f.m.cdi.mask & (CAN_MRW | CAN_MRW_W | CAN_RAM), 0);
        cdrom_release(&f.m.cdi, CDROM_MODE_WRITE);
        // A complete format is left alone.
        f.m.mrw_status = 3;
        mark = log_mark();
        XT_EXPECT_EQ(t, f.open(CDROM_MODE_WRITE), 0);
        XT_EXPECT(t, log_contains(mark, "cdrom open: mrw_status 'mrw complete'\n"));
        XT_EXPECT_EQ(t, f.m.formats, 1);
        cdrom_release(&f.m.cdi, CDROM_MODE_WRITE);
        f.m.mrw_status = 0;
        XT_EXPECT_EQ(t, f.open(CDROM_MODE_WRITE), -EROFS);
        // Unregistering suspends a running format and flushes what was written.
        f.m.mrw_status = 2;
        f.m.cdi.media_written = 1;
        mark = log_mark();
        f.registered = false;
        unregister_cdrom(&f.m.cdi);
        XT_EXPECT(t, log_contains(mark, "cdrom: issuing MRW back ground format suspend\n"));
        XT_EXPECT_EQ(t, f.m.closes, 1);
        XT_EXPECT_EQ(t, f.m.syncs, 1);
    }
    // The older MRW page, and an MRW feature without its write bit.
    cdm_fixture f("cdm0", cdm_iso_load(), CDM_WRITE_CAPS);
    f.m.features = CDM_FEAT_MRW_RO;
    f.m.mrw_page2c = true;
    XT_EXPECT_EQ(t, f.open(CDROM_MODE_WRITE), -EROFS);
    XT_EXPECT_EQ(t, f.m.cdi.mrw_mode_page, 0x2C);
    XT_EXPECT_EQ(t, f.m.cdi.mask & (CAN_MRW | CAN_MRW_W | CAN_RAM), CAN_MRW_W | CAN_RAM);
}

// The other writable media: DVD-RAM by its erasable bit, a plain
// random-writable drive by defect management, magneto-optical media by
// their write protection, DVD+RW by its profile.
static void cdrom_write_other_media(xtest *t) {
    struct {
        int caps;
        u32 features;
        bool erasable, mo_protected;
        u16 profile;
        int want;
    } cases[] = {
        { CDM_ALL_CAPS | CAN_DVD_RAM | CAN_RAM, CDM_FEAT_RANDOM, true, false, 8, 0 },
        { CDM_ALL_CAPS | CAN_DVD_RAM | CAN_RAM, CDM_FEAT_RANDOM, false, false, 8, -EROFS },
        { (CDM_ALL_CAPS & ~CAN_DVD) | CAN_RAM, CDM_FEAT_RANDOM | CDM_FEAT_DEFECT, false, false, 8, 0 },
        { (CDM_ALL_CAPS & ~CAN_DVD) | CAN_RAM, CDM_FEAT_RANDOM, false, false, 8, -EROFS },
        { CDM_ALL_CAPS | CAN_MO_DRIVE | CAN_RAM, 0, false, false, 8, 0 },
        { CDM_ALL_CAPS | CAN_MO_DRIVE | CAN_RAM, 0, false, true, 8, -EROFS },
        { CDM_ALL_CAPS | CAN_RAM, CDM_FEAT_RANDOM, false, false, 0x1A, 0 },
        { CDM_ALL_CAPS | CAN_RAM, CDM_FEAT_RANDOM, false, false, 0x10, -EROFS },
    };
    int i = 0;
    for (auto &c : cases) {
        cdm_fixture f("cdm0", cdm_iso_load(), c.caps);
        f.m.features = c.features;
        f.m.erasable = c.erasable;
        f.m.mo_protected = c.mo_protected;
        f.m.profile = c.profile;
        int r = f.open(CDROM_MODE_WRITE);
        if (r != c.want)
            xtest_fail(t, __FILE__, __LINE__, "case %d: %d, want %d", i, r, c.want);
        if (!r)
            cdrom_release(&f.m.cdi, CDROM_MODE_WRITE);
        i++;
    }
}

// A written DVD+RW is finalised at the last close.
static void cdrom_dvd_rw_finalised(xtest *t) {
    cdm_fixture f("cdm0", cdm_iso_load(), CDM_ALL_CAPS | CAN_RAM);
    f.m.features = CDM_FEAT_RANDOM;
    f.m.profile = 0x1A;
    XT_ASSERT(t, f.open(CDROM_MODE_WRITE) == 0);
    XT_EXPECT_EQ(t, f.m.cdi.mmc_profile, 0x1A);
    f.m.cdi.media_written = 1;
    u32 mark = log_mark();
    cdrom_release(&f.m.cdi, CDROM_MODE_WRITE);
    XT_EXPECT(t, log_contains(mark, "cdrom: cdm0: dirty DVD+RW media, \"finalizing\"\n"));
    XT_EXPECT_EQ(t, f.m.syncs, 1);
    XT_EXPECT_EQ(t, f.m.closes, 2);
    XT_EXPECT_EQ(t, f.m.last_cmd[2], 2); // the session closed last
    XT_EXPECT_EQ(t, f.m.cdi.media_written, 0);
    // Clean media are not.
    XT_ASSERT(t, f.open(0) == 0);
    cdrom_release(&f.m.cdi, 0);
    XT_EXPECT_EQ(t, f.m.closes, 2);
}

// Media events: the descriptor of a media event; nothing for no event or
// a failing drive.
static void cdrom_media_event(xtest *t) {
    cdm_fixture f("cdm0");
    const u8 ev[4] = { 2, 2, 0, 0 };
    memcpy(f.m.event, ev, 4);
    u8 desc[4] = {};
    XT_EXPECT_EQ(t, cdrom_get_media_event(&f.m.cdi, desc), 0);
    XT_EXPECT(t, !memcmp(desc, ev, 4));
    XT_EXPECT_EQ(t, f.m.last_cmd[1], 1);
    XT_EXPECT_EQ(t, f.m.last_cmd[4], 0x10);
    f.m.event[0] = 0xFF;
    XT_EXPECT_EQ(t, cdrom_get_media_event(&f.m.cdi, desc), 1);
    f.m.fault = CDM_FAIL;
    XT_EXPECT_EQ(t, cdrom_get_media_event(&f.m.cdi, desc), 1);
    f.m.fault = CDM_SHORT;
    XT_EXPECT_EQ(t, cdrom_get_media_event(&f.m.cdi, desc), 1);
}

// Its own boot: no drive may have registered before it.
XTEST_SUITE(cdrom_info, XTEST_CASE(cdrom_info_without_drives));

XTEST_SUITE(cdrom_layer, XTEST_CASE(cdrom_register_and_info),
            XTEST_CASE(cdrom_settings_write), XTEST_CASE(cdrom_open_tray),
            XTEST_CASE(cdrom_open_without_disc), XTEST_CASE(cdrom_open_audio_disc),
            XTEST_CASE(cdrom_open_refusals), XTEST_CASE(cdrom_media_change_both_paths),
            XTEST_CASE(cdrom_eject_on_release), XTEST_CASE(cdrom_slots),
            XTEST_CASE(cdrom_write_mrw), XTEST_CASE(cdrom_write_other_media),
            XTEST_CASE(cdrom_dvd_rw_finalised), XTEST_CASE(cdrom_media_event));
