// The USB device's descriptors, strings and the control requests it answers itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/board/usb_cdc.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace cdc = ChibiOS::usb_cdc;

namespace {

// Takes the low byte of each two-byte UTF-16 unit after the two header bytes, which is enough for
// ASCII text. A size of 14 gives i = 2, 4 ... 12, six characters; a size of 0 gives an empty
// string without reading data.
std::string decode_string_descriptor(const cdc::Descriptor &d)
{
    std::string s;
    for (uint16_t i = 2; i + 1 < d.size; i += 2) {
        s += char(d.data[i]);
    }
    return s;
}

class UsbCdcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        // The id is in place before the strings are set up, so the serial string can only show
        // these twelve bytes.
        const uint8_t id[12] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0xfe};
        mcu::sim::set_unique_id(id);
        cdc::setup_usb_strings();
    }
};

TEST_F(UsbCdcTest, DescriptorsByTypeAndIndex)
{
    // A string's size is two header bytes plus two for each character, so the six of "Mereth" give
    // 14. Size 0 stands for a descriptor that does not exist and must come with null data.
    const struct {
        uint8_t type, index;
        uint16_t size;
    } cases[] = {
        {1, 0, 18},
        {2, 0, 67},
        {3, 0, 4},
        {3, 1, 2 * (6 + 1)},
        {3, 2, 2 * (10 + 1)},
        {3, 3, 2 * (24 + 1)},
        {3, 4, 0},
        {3, 255, 0},
        {6, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.index));
        cdc::Descriptor d = cdc::get_descriptor(c.type, c.index);
        EXPECT_EQ(d.size, c.size);
        EXPECT_EQ(d.data == nullptr, c.size == 0);
        if (d.data != nullptr) {
            // Type 2 returns the configuration together with the descriptors that follow it, so
            // its first byte is the 9 of its own header, not the 67 of the block.
            EXPECT_EQ(d.data[0], c.type == 2 ? 9 : c.size);
            EXPECT_EQ(d.data[1], c.type);
        }
    }
    // The total length is a little-endian field at byte 2, and 67 fits in its low byte.
    EXPECT_EQ(cdc::get_descriptor(2, 0).data[2], 67);
}

TEST_F(UsbCdcTest, StringsCarryTheBoardAndTheUniqueId)
{
    EXPECT_EQ(decode_string_descriptor(cdc::get_descriptor(3, 1)), "Mereth");
    EXPECT_EQ(decode_string_descriptor(cdc::get_descriptor(3, 2)), "QeltorF405");
    EXPECT_EQ(decode_string_descriptor(cdc::get_descriptor(3, 3)), "0123456789ABCDEF103254FE");

    char out[cdc::STRING_MAX_CHARS];
    cdc::string_substitute("%BOARD% #%SERIAL%", out);
    EXPECT_STREQ(out, "Mereth-QeltorF405 #0123456789ABCDEF103254FE");
    // 76 characters plus 24 digits reach 100: the text stays as it was.
    const std::string long_text = std::string(76, 'x') + "%SERIAL%";
    cdc::string_substitute(long_text.c_str(), out);
    EXPECT_EQ(std::string(out), long_text);
    // 75 + 24 = 99 characters leave the last byte of a 100-byte buffer for the terminator; one
    // more would not.
    const std::string just_fits = std::string(75, 'x') + "%SERIAL%";
    cdc::string_substitute(just_fits.c_str(), out);
    EXPECT_EQ(std::string(out), std::string(75, 'x') + "0123456789ABCDEF103254FE");
}

TEST_F(UsbCdcTest, ControlRequests)
{
    // The stage length is the smaller of the seven line coding bytes and what the host asks for:
    // 255 gives 7, 4 gives 4. Requests left to the driver must leave the stage empty.
    const struct {
        uint8_t request_type, request;
        uint16_t length;
        bool handled;
        size_t stage_len;
        bool to_host;
    } cases[] = {
        {0x21, 0x20, 64, true, 7, false},   // set line coding, host claims 64 bytes
        {0x21, 0x20, 7, true, 7, false},
        {0xA1, 0x21, 255, true, 7, true},   // get line coding
        {0xA1, 0x21, 4, true, 4, true},
        {0x21, 0x22, 0, true, 0, false},    // control line state
        {0x01, 0x0B, 0, true, 0, false},    // set interface
        {0x00, 0x0B, 0, false, 0, false},   // not to an interface
        {0x80, 0x06, 18, false, 0, false},  // get descriptor: the driver's
        {0x21, 0x23, 0, false, 0, false},   // send break: the CDC driver's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.request_type) + "/" + std::to_string(c.request));
        // The length goes in bytes 6 and 7, low byte first; value and index stay zero.
        const uint8_t raw[8] = {c.request_type, c.request, 0, 0, 0, 0, uint8_t(c.length), uint8_t(c.length >> 8)};
        cdc::DataStage stage;
        EXPECT_EQ(cdc::requests_hook(cdc::SetupPacket::from_bytes(raw), stage), c.handled);
        EXPECT_EQ(stage.len, c.stage_len);
        EXPECT_EQ(stage.to_host, c.to_host);
    }
}

TEST_F(UsbCdcTest, LineCodingTakesSevenBytesWhateverTheHostSends)
{
    const uint8_t raw[8] = {0x21, 0x20, 0, 0, 0, 0, 64, 0};
    cdc::DataStage stage;
    ASSERT_TRUE(cdc::requests_hook(cdc::SetupPacket::from_bytes(raw), stage));
    std::vector<uint8_t> host(64, 0xEE);
    const uint32_t baud = 921600;
    for (int i = 0; i < 4; i++) {
        // The rate goes low byte first: 921600 is 0x000E1000, so the bytes are 00 10 0E 00.
        host[i] = uint8_t(baud >> (8 * i));
    }
    EXPECT_EQ(cdc::data_stage_receive(stage, host.data(), host.size()), 7u);
    EXPECT_EQ(cdc::line_coding_baud(), baud);

    const uint8_t get[8] = {0xA1, 0x21, 0, 0, 0, 0, 7, 0};
    ASSERT_TRUE(cdc::requests_hook(cdc::SetupPacket::from_bytes(get), stage));
    // This stage runs towards the host, so bytes offered to it are not taken.
    EXPECT_EQ(cdc::data_stage_receive(stage, host.data(), host.size()), 0u);
    // The seventh byte of the earlier set request comes back, so the whole structure was stored,
    // not just the rate.
    EXPECT_EQ(stage.buf[6], 0xEE);
}

} // namespace
