#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/storage/ZV_FlashImage.h"
#include "tests/param/support/nor_flash.h"

namespace {

typedef std::vector<uint8_t> Image;

std::unique_ptr<ZV_FlashImage> make(NorFlash &flash)
{
    return std::unique_ptr<ZV_FlashImage>(
        new ZV_FlashImage(flash.sector_size, flash.write_cb(), flash.read_cb(), flash.erase_cb(), flash.erase_ok_cb()));
}

Image image_of(const ZV_FlashImage &img)
{
    return Image(img.image(), img.image() + ZV_FlashImage::size);
}

} // namespace

TEST(FlashImage, OutOfRangeAndUnchangedWritesQueueNothing)
{
    NorFlash flash;
    auto img = make(flash);
    ASSERT_TRUE(img->init());
    const uint8_t zeros[8] = {};
    EXPECT_TRUE(img->write_block(0, zeros, sizeof(zeros)));
    EXPECT_FALSE(img->pending());
    EXPECT_FALSE(img->write_block(15359, zeros, 2));
    EXPECT_FALSE(img->pending());
    const uint8_t one = 1;
    EXPECT_TRUE(img->write_block(15359, &one, 1));
    EXPECT_TRUE(img->pending());
    EXPECT_TRUE(img->write_pending());
    EXPECT_FALSE(img->pending());
    auto again = make(flash);
    ASSERT_TRUE(again->init());
    EXPECT_EQ(image_of(*again), image_of(*img));
}

// Power cuts at random flash operations while random writes are carried to flash. After each
// cut the image that comes back must be the image as it stood after one of the writes made
// since flash last caught up (or blank, when an erase was under way).
TEST(FlashImage, PowerCutLeavesTheImageOfSomeEarlierWrite)
{
    std::mt19937 rng(20240611);
    NorFlash flash;
    auto img = make(flash);
    ASSERT_TRUE(img->init());

    std::vector<Image> allowed{image_of(*img)};
    Image view = allowed.back();
    unsigned cuts = 0;
    unsigned lost = 0;
    unsigned switches = 0;
    uint64_t erases_before = flash.erases;

    for (int round = 0; round < 1500; round++) {
        flash.cut_after(1 + rng() % 300);
        while (flash.powered()) {
            const unsigned action = rng() % 100;
            if (action < 45) {
                const uint16_t n = uint16_t(1 + (rng() % 100 < 90 ? rng() % 24 : rng() % 90));
                const uint16_t ofs = uint16_t(rng() % (ZV_FlashImage::size - n));
                uint8_t data[96];
                for (uint16_t i = 0; i < n; i++) {
                    data[i] = uint8_t(rng());
                }
                img->write_block(ofs, data, n);
                // What flash may hold once the lines of this write are in, piece by piece.
                const uint16_t first = ofs / 8;
                const uint16_t last = uint16_t((ofs + n - 1) / 8);
                for (uint16_t l = first; l <= last; l += 8) {
                    const uint16_t end = uint16_t(l + 8 > last + 1 ? last + 1 : l + 8);
                    memcpy(&view[l * 8], img->image() + l * 8, size_t(end - l) * 8);
                    allowed.push_back(view);
                }
            } else if (action < 99) {
                for (unsigned i = rng() % 3; i < 3 && img->write_pending(); i++) {
                }
                if (!img->pending() && flash.powered()) {
                    allowed.assign(1, view);
                }
            } else {
                // A storage erase: flash catches up first, then holds nothing.
                while (flash.powered() && img->write_pending()) {
                }
                if (!flash.powered()) {
                    break;
                }
                allowed.assign(1, view);
                img->erase();
                view.assign(view.size(), 0);
                allowed.push_back(view);
                // The RAM image is kept, but only later changes reach flash.
            }
        }
        cuts++;
        flash.power_on();
        img = make(flash);
        ASSERT_TRUE(img->init());
        const Image got = image_of(*img);
        bool found = false;
        for (const Image &a : allowed) {
            found = found || a == got;
        }
        lost += found ? 0 : 1;
        view = got;
        allowed.assign(1, got);
        switches += flash.erases != erases_before ? 1 : 0;
        erases_before = flash.erases;
    }
    printf("flash image: %u power cuts tried, %u images lost, %u rounds with erases\n", cuts, lost, switches);
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(switches, 20u);
}
