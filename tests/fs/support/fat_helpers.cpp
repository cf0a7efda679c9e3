/*
 * Moves whole files and directory listings through the FAT library in one call, and makes
 * repeatable contents to compare them with. An error from opening or transferring takes precedence
 * over one from closing.
 */
#include "tests/fs/support/fat_helpers.h"

#include <algorithm>
#include <memory>

namespace fs_test {

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> v(size);
    // The added constant keeps seed 0 from starting the shifts below at zero, where they would
    // stay and give nothing but zero bytes.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x >> 11);
    }
    return v;
}

FRESULT write_file(const std::string &path, const std::vector<uint8_t> &data, uint8_t mode)
{
    std::unique_ptr<FAT_File> f(new FAT_File);
    FRESULT res = f_open(f.get(), path.c_str(), mode);
    if (res != FR_OK) {
        return res;
    }
    uint32_t bw = 0;
    res = f_write(f.get(), data.data(), uint32_t(data.size()), &bw);
    // A write may report FR_OK yet take fewer bytes; that becomes FR_DENIED so a shortened file
    // does not pass as written.
    if (res == FR_OK && bw != data.size()) {
        res = FR_DENIED;
    }
    const FRESULT cres = f_close(f.get());
    return res != FR_OK ? res : cres;
}

FRESULT read_file(const std::string &path, std::vector<uint8_t> &data)
{
    std::unique_ptr<FAT_File> f(new FAT_File);
    FRESULT res = f_open(f.get(), path.c_str(), FAT_READ);
    if (res != FR_OK) {
        return res;
    }
    data.assign(f_size(f.get()), 0);
    uint32_t br = 0;
    res = f_read(f.get(), data.data(), uint32_t(data.size()), &br);
    if (res == FR_OK && br != data.size()) {
        res = FR_INT_ERR;
    }
    const FRESULT cres = f_close(f.get());
    return res != FR_OK ? res : cres;
}

std::vector<Listed> list_dir(const std::string &path, FRESULT *res_out)
{
    std::vector<Listed> out;
    FAT_Dir d;
    FRESULT res = f_opendir(&d, path.c_str());
    FAT_FileInfo fi;
    while (res == FR_OK) {
        res = f_readdir(&d, &fi);
        // An empty name marks the end of the directory, not an error.
        if (res != FR_OK || fi.fname[0] == 0) {
            break;
        }
        out.push_back({fi.fname, (fi.fattrib & FAT_ATTR_DIRECTORY) != 0, fi.fsize});
    }
    if (res == FR_OK) {
        res = f_closedir(&d);
    }
    if (res_out != nullptr) {
        *res_out = res;
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace fs_test
