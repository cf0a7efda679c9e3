/*
 * Writes the simulated card's blocks into a host image file, then reads that image through the
 * mtools programs. copy_card comes first, and the path it returns is what image_file and image_dir
 * take as their image. The image is a snapshot: what the firmware writes later shows after another
 * copy.
 */
#include "tests/vehicle/support/card_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>

#include "tests/fs/support/host_tools.h"

namespace card_files {

std::string copy_card(const zavik::chips::SDCard &card)
{
    const std::string path = fs_test::scratch_path("card.img");
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    uint8_t block[zavik::chips::SDCard::BLOCK_SIZE];
    for (uint32_t lba = 0; f != nullptr && lba < card.blocks(); lba++) {
        EXPECT_TRUE(card.read_block(lba, block));
        fwrite(block, 1, sizeof(block), f);
    }
    if (f != nullptr) {
        fclose(f);
    }
    return path;
}

std::vector<uint8_t> host_file(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

bool image_file(const std::string &image, const std::string &path, std::vector<uint8_t> &out, std::string &error)
{
    const std::string copy = fs_test::scratch_path("card_file.bin");
    // Removes a leftover from an earlier call under the same scratch name, so the bytes read back
    // come from this mcopy run.
    unlink(copy.c_str());
    const fs_test::CommandResult r = fs_test::mtools("mcopy -n", image, "::" + path + " " + copy);
    if (r.status != 0) {
        error = r.output;
        return false;
    }
    out = host_file(copy);
    unlink(copy.c_str());
    return true;
}

std::vector<std::string> image_dir(const std::string &image, const std::string &dir)
{
    std::vector<std::string> names;
    const fs_test::CommandResult r = fs_test::mtools("mdir -b", image, "::" + dir);
    if (r.status != 0) {
        return names;
    }
    std::stringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // "::/DIR/NAME" per entry.
        const size_t slash = line.rfind('/');
        // Keeps the text after the last slash: "::/LOGS/1.BIN" gives "1.BIN". A line that ends in
        // a slash gives an empty name and is dropped below.
        const std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
        if (!name.empty() && name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace card_files
