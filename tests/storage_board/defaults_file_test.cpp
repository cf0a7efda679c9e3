// The host program's --defaults FILE: the file becomes the embedded defaults block, which the
// parameters take their defaults from at load time.
#include <stdio.h>

#include <memory>
#include <string>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "sim/DefaultsFile.h"
#include "tests/storage_board/storage_board_support.h"

namespace {

ZV_Int16 format_version;
ZV_Int8 compass_use;
ZV_Float gain;

// The last argument of each entry is its default. COMPASS_USE 1 and GAIN 2 differ from the values
// the test file gives, so reading 0 and 1.5 later shows that the file won.
const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_SCALAR("COMPASS_USE", 1, compass_use, 1),
    ZV_ROOT_SCALAR("GAIN", 2, gain, 2),
    ZV_ROOT_END,
};

// Every call for the same directory reuses one file name, and "wb" truncates, so a second call
// replaces the earlier contents.
std::string write_file(const std::string &dir, const std::string &text)
{
    const std::string path = dir + "/defaults.parm";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

} // namespace

TEST(DefaultsFile, FillsTheDefaultsBlockThatParametersLoad)
{
    storage_test::StateDir dir;
    zavik::Options options;
    std::string error;
    // The text mixes a comment line, a space and a comma as separators, a read-only mark and a
    // name absent from root, which must not stop the others from loading.
    const std::string path =
        write_file(dir.path, "# bench unit\nCOMPASS_USE 0 @READONLY\nGAIN,1.5\nNO_SUCH_PARAM 3\n");
    ASSERT_TRUE(zavik::set_defaults_file(options, path.c_str(), error)) << error;

    storage_test::power_up(dir.path, [&](storage_test::Board &b) {
        ZV_HAL::Storage *board_storage = hal.storage;
        // Loading must go through this board's storage, so the global pointer is swapped here and
        // put back before the callback returns.
        ZV_HAL::get_HAL_mutable().storage = &b.storage;
        std::unique_ptr<ZV_Param> loader(new ZV_Param(root));
        ZV_Param::setup_sketch_defaults();
        ZV_Param::load_all();
        EXPECT_EQ(compass_use.get(), 0);
        EXPECT_TRUE(compass_use.is_read_only());
        EXPECT_FLOAT_EQ(gain.get(), 1.5f);
        EXPECT_FALSE(gain.is_read_only());
        // The file does not name this one, so its table default stays.
        EXPECT_EQ(format_version.get(), 0);
        loader.reset();
        ZV_HAL::get_HAL_mutable().storage = board_storage;
    });
    // The defaults block is static state and would otherwise carry over into later tests.
    ZV_Param::set_defaults_block(nullptr);
}

TEST(DefaultsFile, RefusesWhatTheBlockCannotHold)
{
    storage_test::StateDir dir;
    zavik::Options options;
    std::string error;
    EXPECT_FALSE(zavik::set_defaults_file(options, (dir.path + "/missing.parm").c_str(), error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

    // One byte over the limit of 1024; the exact limit is accepted below.
    const std::string big = write_file(dir.path, std::string(1025, '#'));
    EXPECT_FALSE(zavik::set_defaults_file(options, big.c_str(), error));
    EXPECT_NE(error.find("1024"), std::string::npos) << error;

    EXPECT_TRUE(zavik::set_defaults_file(options, write_file(dir.path, std::string(1024, '#')).c_str(), error));
    ZV_Param::set_defaults_block(nullptr);
}
