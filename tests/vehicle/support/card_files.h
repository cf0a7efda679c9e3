// The simulated card's files as the host's FAT tools (mtools) read them from a copy of its
// blocks: an outside judge of what the firmware left on the card.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim/chips/sdcard/SDCard.h"

namespace card_files {

// The card's blocks in a scratch host file; its path.
std::string copy_card(const zavik::chips::SDCard &card);
// A host file's bytes; empty when it cannot be read.
std::vector<uint8_t> host_file(const std::string &path);
// A file of a card image ("/DIR/FILE"); false with mcopy's output in error when it is missing.
bool image_file(const std::string &image, const std::string &path, std::vector<uint8_t> &out, std::string &error);
// The plain names in a directory of a card image; empty when the directory is missing.
std::vector<std::string> image_dir(const std::string &image, const std::string &dir);

} // namespace card_files
