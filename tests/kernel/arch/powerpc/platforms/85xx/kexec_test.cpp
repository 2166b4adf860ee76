// The kexec hand-over: a next image placed through the relocation list
// (an indirection page, a destination, a source page) gets control at its
// entry with the tree's and the record's addresses; it reports on the
// console and resets the board, so the case never returns.
#include <arch/powerpc/platforms/85xx/board_internal.h>
#include <asm/machdep.h>
#include <asm/page.h>
#include <xumel/kexec.h>
#include <xumel/mm.h>
#include <xumel/of_fdt.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/platforms/85xx/mpc85xx_ads_internal.h>

extern "C" const u8 kexec_next_image[], kexec_next_image_end[], kexec_next_words[];

alignas(4096) static u8 indirection[PAGE_SIZE], source[PAGE_SIZE], destination[PAGE_SIZE],
    control[PAGE_SIZE];

static void kexec_hand_over(xtest *t) {
    XT_ASSERT(t, ppc_md.machine_kexec == board_kexec_jump);
    size_t size = (size_t)(kexec_next_image_end - kexec_next_image);
    XT_ASSERT(t, size <= PAGE_SIZE);
    memcpy(source, kexec_next_image, size);
    // The words the image must receive, cut to 28 bits as the routine does.
    u32 *words = (u32 *)(source + (kexec_next_words - kexec_next_image));
    words[0] = (u32)(unsigned long)fdt_boot_blob & 0x0fffffff;
    words[1] = (u32)(unsigned long)board_info & 0x0fffffff;
    memset(destination, 0, sizeof(destination));
    unsigned long *list = (unsigned long *)indirection;
    list[0] = __pa(destination) | IND_DESTINATION;
    list[1] = __pa(source) | IND_SOURCE;
    list[2] = IND_DONE;
    static kimage image;
    image.head = __pa(indirection) | IND_INDIRECTION;
    image.start = __pa(destination);
    image.control_code_page = virt_to_page(control);
    board_kexec_jump(&image);
    xtest_fail(t, __FILE__, __LINE__, "the hand-over returned");
}

XTEST_SUITE(board_kexec, XTEST_CASE(kexec_hand_over));
