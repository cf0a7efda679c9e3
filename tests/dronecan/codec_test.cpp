// Codecs against frames laid out by hand from the DSDL bit-packing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "lib/dronecan/bit_codec.h"
#include "lib/dronecan/generated/dsdl_types.h"

using namespace dsdl;

namespace {

// The transfer only points at the bytes, so the vector must outlive it and keep its size. The
// whole payload sits in the head, as in a single-frame transfer.
CanardRxTransfer transfer_of(const std::vector<uint8_t> &bytes)
{
    CanardRxTransfer t = {};
    t.payload_head = bytes.data();
    t.payload_len = uint16_t(bytes.size());
    return t;
}

template <typename T>
std::vector<uint8_t> encoded(const T &msg)
{
    // The extra byte keeps the array legal for a type whose MAX_SIZE is 0.
    uint8_t buf[T::MAX_SIZE + 1];
    const uint32_t n = encode(msg, buf);
    return std::vector<uint8_t>(buf, buf + n);
}

} // namespace

// The signature seeds the transfer CRC, so a node with a different value would reject multi-frame
// transfers of that type from its peers. That is why the values are pinned as literals.
TEST(DsdlSignature, KnownValuesOfStandardAndVendorTypes)
{
    EXPECT_EQ(uavcan_protocol_NodeStatus::SIGNATURE, 0x0F0868D0C1A7C6F1ULL);
    EXPECT_EQ(uavcan_protocol_GetNodeInfo_Response::SIGNATURE, 0xEE468A8121C46A9EULL);
    EXPECT_EQ(uavcan_equipment_esc_RawCommand::SIGNATURE, 0x217F5C87D7EC951DULL);
    EXPECT_EQ(zavik_indication_Button::SIGNATURE, 0x0645A46EFBA7466EULL);
    EXPECT_EQ(zavik_indication_Button::ID, 20001);
    EXPECT_EQ(mppt_OutputEnable_Request::ID, 240);
}

TEST(Float16, ConversionTable)
{
    // The two columns are the result with the saturate flag on and off; they differ only for
    // finite inputs too large for a half.
    struct Row {
        float f;
        uint16_t saturated, truncated;
    };
    const Row rows[] = {
        {0.0f, 0x0000, 0x0000},
        {-0.0f, 0x8000, 0x8000},
        {1.0f, 0x3C00, 0x3C00},
        {-2.0f, 0xC000, 0xC000},
        {0.333333343f, 0x3555, 0x3555},
        {65504.0f, 0x7BFF, 0x7BFF},
        {65520.0f, 0x7BFF, 0x7C00},     // rounds past the largest finite value
        {1e6f, 0x7BFF, 0x7C00},
        {-1e6f, 0xFBFF, 0xFC00},
        {INFINITY, 0x7C00, 0x7C00},     // infinity is kept even when saturating
        {-INFINITY, 0xFC00, 0xFC00},
        {6.103515625e-05f, 0x0400, 0x0400},    // smallest normal
        {5.9604644775390625e-08f, 0x0001, 0x0001},  // smallest subnormal
        {2.98023223876953125e-08f, 0x0000, 0x0000}, // half of it: ties to even, zero
        {3.0e-08f, 0x0001, 0x0001},
        {6.097555160522461e-05f, 0x03FF, 0x03FF},   // largest subnormal
        {1e-10f, 0x0000, 0x0000},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(float16_from_float(r.f, true), r.saturated) << r.f;
        EXPECT_EQ(float16_from_float(r.f, false), r.truncated) << r.f;
    }
    // For NaN only the class is checked, all exponent bits set and a mantissa that is not zero,
    // leaving the exact mantissa open.
    EXPECT_EQ(float16_from_float(NAN, true) & 0x7C00, 0x7C00);
    EXPECT_NE(float16_from_float(NAN, true) & 0x03FF, 0);

    EXPECT_EQ(float_from_float16(0x3C00), 1.0f);
    EXPECT_EQ(float_from_float16(0xC000), -2.0f);
    EXPECT_EQ(float_from_float16(0x7BFF), 65504.0f);
    EXPECT_EQ(float_from_float16(0x0001), 5.9604644775390625e-08f);
    EXPECT_EQ(float_from_float16(0x03FF), 6.097555160522461e-05f);
    EXPECT_EQ(float_from_float16(0x8400), -6.103515625e-05f);
    EXPECT_TRUE(std::isinf(float_from_float16(0x7C00)));
    EXPECT_TRUE(std::isinf(float_from_float16(0xFC00)) && float_from_float16(0xFC00) < 0);
    EXPECT_TRUE(std::isnan(float_from_float16(0x7E00)));
    // Every finite half comes back unchanged.
    for (uint32_t h = 0; h < 0x10000; h++) {
        // An exponent of all ones means infinity or NaN, which leaves 63488 finite patterns to
        // try, negative zero among them.
        if ((h & 0x7C00) != 0x7C00) {
            ASSERT_EQ(float16_from_float(float_from_float16(uint16_t(h)), true), h) << h;
        }
    }
}

TEST(BitPacking, ExampleStreamOfTheLanguageChapter)
{
    // 0xbeda in 12 bits, -1 in 3, -5 in 4, -1 in 2, 0x88 in 4.
    uint8_t buf[4] = {};
    uint32_t bit = 0;
    // Only the low 12 bits, 0xEDA, fit; the low byte 0xDA goes out first and the remaining four
    // bits, 0xE, follow. encode_scalar takes the bit position as given, so each call is followed
    // by its own step.
    encode_scalar(buf, bit, 12, 0xbeda), bit += 12;
    encode_scalar(buf, bit, 3, uint64_t(-1)), bit += 3;
    // -5 in four bits is 1011; its first bit ends the second byte and 011 opens the third.
    encode_scalar(buf, bit, 4, uint64_t(-5)), bit += 4;
    encode_scalar(buf, bit, 2, uint64_t(-1)), bit += 2;
    encode_scalar(buf, bit, 4, 0x88), bit += 4;
    // DA | E + 111 + 1 | 011 + 11 + 100 | 0 + pad
    const uint8_t expected[4] = {0xDA, 0xEF, 0x7C, 0x00};
    EXPECT_EQ(0, memcmp(buf, expected, 4));

    std::vector<uint8_t> bytes(buf, buf + 4);
    CanardRxTransfer t = transfer_of(bytes);
    uint64_t v;
    ASSERT_TRUE(decode_scalar(&t, 0, 12, false, v));
    // The literal is 0xEDA with an unsigned suffix, not 0xEDAU read as more digits.
    EXPECT_EQ(v, 0xedau);
    // Bit 15 follows the 12-bit and 3-bit fields; the signed flag extends 1011 to -5 across all 64
    // bits.
    ASSERT_TRUE(decode_scalar(&t, 15, 4, true, v));
    EXPECT_EQ(int64_t(v), -5);
    // Bits 30 to 33 run past the 32 bits of payload, so the read must fail.
    EXPECT_FALSE(decode_scalar(&t, 30, 4, false, v));
}

TEST(Codec, NodeStatusGolden)
{
    uavcan_protocol_NodeStatus msg = {};
    msg.uptime_sec = 0x01020304;
    msg.health = 1;
    msg.mode = 2;
    msg.sub_mode = 5;
    msg.vendor_specific_status_code = 0x1234;
    // health 01, mode 010, sub_mode 101 share one byte.
    EXPECT_EQ(encoded(msg), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x55, 0x34, 0x12}));
    msg.health = 7;  // saturated to two bits
    // Health becomes 3, so the byte is 11 010 101, and the neighbouring fields keep their bits.
    EXPECT_EQ(encoded(msg)[4], 0xD5);
}

TEST(Codec, VendorAndNestedGoldens)
{
    zavik_indication_Button button = {};
    button.button_id = 1;
    button.hold_time = 10;
    EXPECT_EQ(encoded(button), (std::vector<uint8_t>{0x01, 0x0A}));

    zavik_indication_SafetyState safety = {};
    safety.safety_status = 255;
    EXPECT_EQ(encoded(safety), std::vector<uint8_t>{0xFF});

    // The byte array is not last, so it keeps its length; the length is the aux bytes + 10.
    zavik_indication_NotifyState notify = {};
    notify.aux_kind = 2;
    notify.aux_bytes.len = 2;
    notify.aux_bytes.data[0] = 0xAA;
    notify.aux_bytes.data[1] = 0xBB;
    notify.state_bits = 0x0102030405060708ULL;
    EXPECT_EQ(encoded(notify),
              (std::vector<uint8_t>{0x02, 0x02, 0xAA, 0xBB, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));

    // float16: 300 K is 0x5CB0, a variance of 1 is 0x3C00.
    uavcan_equipment_air_data_StaticTemperature temp = {};
    // 300 is 1.171875 times 256: a biased exponent of 23 and a mantissa of 176 make 0x5CB0, sent
    // low byte first.
    temp.static_temperature = 300.0f;
    temp.static_temperature_variance = 1.0f;
    EXPECT_EQ(encoded(temp), (std::vector<uint8_t>{0xB0, 0x5C, 0x00, 0x3C}));

    // A tail array of nested structures: light id, then 5-6-5 bits of colour.
    uavcan_equipment_indication_LightsCommand lights = {};
    lights.commands.len = 2;
    lights.commands.data[0].light_id = 5;
    lights.commands.data[0].color.red = 31;
    lights.commands.data[0].color.blue = 31;
    lights.commands.data[1].light_id = 6;
    lights.commands.data[1].color.green = 63;
    // Each light takes three bytes and no count is sent, so the decoder finds two lights from the
    // six bytes. Red and blue full is 11111 000000 11111, or F8 1F; green full is 07 E0.
    const std::vector<uint8_t> lights_bytes = {0x05, 0xF8, 0x1F, 0x06, 0x07, 0xE0};
    EXPECT_EQ(encoded(lights), lights_bytes);
    CanardRxTransfer t = transfer_of(lights_bytes);
    uavcan_equipment_indication_LightsCommand back;
    ASSERT_FALSE(decode(&t, back));
    ASSERT_EQ(back.commands.len, 2);
    EXPECT_EQ(back.commands.data[1].color.green, 63);
}

TEST(Codec, TailArrayIsLeftOutOnlyAtTheEnd)
{
    uavcan_equipment_esc_RawCommand cmd = {};
    cmd.cmd.len = 3;
    cmd.cmd.data[0] = 100;
    cmd.cmd.data[1] = -200;
    cmd.cmd.data[2] = 8191;
    // Three 14-bit values fill 42 bits, padded with six zero bits to six bytes. The padding is
    // shorter than one element, so the decoder still counts three.
    const std::vector<uint8_t> bytes = {0x64, 0x00, 0xE3, 0xFF, 0xF7, 0xC0};
    EXPECT_EQ(encoded(cmd), bytes);

    // Not at the end of the stream the array carries its 5-bit length.
    uint8_t buf[64];
    // The false argument says that the message is not at the end of the stream; 47 bits still
    // round up to six bytes.
    EXPECT_EQ(encode(cmd, buf, false), 6u);  // 5 + 3 x 14 bits
    EXPECT_EQ(buf[0] >> 3, 3);

    uavcan_equipment_esc_RawCommand back;
    CanardRxTransfer t = transfer_of(bytes);
    ASSERT_FALSE(decode(&t, back));
    ASSERT_EQ(back.cmd.len, 3);
    EXPECT_EQ(back.cmd.data[1], -200);
    EXPECT_EQ(back.cmd.data[2], 8191);
}

TEST(Codec, GetNodeInfoResponseGolden)
{
    uavcan_protocol_GetNodeInfo_Response rsp = {};
    rsp.status.uptime_sec = 0x01020304;
    rsp.software_version.major = 1;
    rsp.software_version.minor = 2;
    rsp.software_version.optional_field_flags = 1;
    rsp.software_version.vcs_commit = 0xdeadbeef;
    rsp.hardware_version.major = 3;
    rsp.hardware_version.minor = 4;
    for (int i = 0; i < 16; i++) {
        rsp.hardware_version.unique_id[i] = uint8_t(i);
    }
    memcpy(rsp.name.data, "zavik", 5);
    rsp.name.len = 5;
    // In order: 7 bytes of status, 15 of software version, the two hardware version numbers, the
    // 16-byte unique id, a zero length for the empty certificate, and the name. The certificate is
    // not last and so carries its length; the name is last and has none.
    const std::vector<uint8_t> expected = {
        0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0xef, 0xbe, 0xad, 0xde, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x7a, 0x61, 0x76, 0x69, 0x6b};
    EXPECT_EQ(encoded(rsp), expected);

    CanardRxTransfer t = transfer_of(expected);
    uavcan_protocol_GetNodeInfo_Response back;
    ASSERT_FALSE(decode(&t, back));
    EXPECT_EQ(back.name.len, 5);
    EXPECT_EQ(0, memcmp(back.name.data, "zavik", 5));
    EXPECT_EQ(back.software_version.vcs_commit, 0xdeadbeefu);
}

TEST(Codec, GetNodeInfoResponseFramesGolden)
{
    // The reply above as node 10 sends it to node 42 with transfer id 7: the transfer CRC
    // (seeded with the signature) ahead of the payload, seven bytes a frame, tail bytes with
    // start, end, toggle and the transfer id.
    uavcan_protocol_GetNodeInfo_Response rsp = {};
    rsp.status.uptime_sec = 0x01020304;
    rsp.software_version.major = 1;
    rsp.software_version.minor = 2;
    rsp.software_version.optional_field_flags = 1;
    rsp.software_version.vcs_commit = 0xdeadbeef;
    rsp.hardware_version.major = 3;
    rsp.hardware_version.minor = 4;
    for (int i = 0; i < 16; i++) {
        rsp.hardware_version.unique_id[i] = uint8_t(i);
    }
    memcpy(rsp.name.data, "zavik", 5);
    rsp.name.len = 5;
    uint8_t payload[uavcan_protocol_GetNodeInfo_Response::MAX_SIZE];
    const uint32_t len = encode(rsp, payload);

    CanardInstance ins;
    // The instance takes its transmit queue items from this pool, which must be aligned for them
    // and outlive the instance.
    alignas(8) static uint8_t pool[2048];
    canardInit(&ins, pool, sizeof(pool), nullptr, nullptr, nullptr);
    canardSetLocalNodeID(&ins, 10);
    uint8_t tid = 7;
    CanardTxTransfer t = {CanardTransferTypeResponse, rsp.SIGNATURE, rsp.ID, &tid, 16, payload, uint16_t(len), 1, ~0ULL};
    // 46 payload bytes and two of CRC make 48, which at seven a frame needs seven frames, the last
    // with six.
    ASSERT_EQ(canardRequestOrRespondObj(&ins, 42, &t), 7);
    // The tail byte holds start in bit 7, end in bit 6, toggle in bit 5 and the transfer id below:
    // 0x87 starts, 0x27 and 0x07 alternate, and 0x47 ends.
    const std::vector<std::vector<uint8_t>> golden = {
        {0x55, 0xba, 0x04, 0x03, 0x02, 0x01, 0x00, 0x87}, {0x00, 0x00, 0x01, 0x02, 0x01, 0xef, 0xbe, 0x27},
        {0xad, 0xde, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, {0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x01, 0x27},
        {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x07}, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x27},
        {0x00, 0x7a, 0x61, 0x76, 0x69, 0x6b, 0x47}};
    size_t i = 0;
    for (CanardTxQueueItem *item = canardTxQueueHead(&ins); item != nullptr; item = item->next, i++) {
        ASSERT_LT(i, golden.size());
        // Priority 16 goes to bit 24, service id 1 to bit 16, destination 42 to bit 8, the service
        // flag to bit 7 and source 10 to the low bits. Bit 15 stays clear because this is a
        // response.
        EXPECT_EQ(item->frame.id, CANARD_CAN_FRAME_EFF | 0x10012A8Au);  // priority 16, service 1, to 42, from 10
        EXPECT_EQ(std::vector<uint8_t>(item->frame.data, item->frame.data + item->frame.data_len), golden[i]) << i;
    }
    // Catches a queue that ends early; the bound check inside the loop catches one that is too
    // long.
    EXPECT_EQ(i, golden.size());
}

TEST(Codec, UnionTagAndBadLengthsAreErrors)
{
    uavcan_protocol_param_GetSet_Request req = {};
    req.index = 5;
    req.value.union_tag = 1;  // integer_value
    req.value.integer_value = -3;
    memcpy(req.name.data, "CAN_P1", 6);
    req.name.len = 6;
    std::vector<uint8_t> bytes = encoded(req);
    CanardRxTransfer t = transfer_of(bytes);
    uavcan_protocol_param_GetSet_Request back;
    ASSERT_FALSE(decode(&t, back));
    EXPECT_EQ(back.value.union_tag, 1);
    EXPECT_EQ(back.value.integer_value, -3);
    EXPECT_EQ(back.name.len, 6);

    // A union tag past the last field.
    std::vector<uint8_t> bad = bytes;
    // The 13-bit index leaves three bits of the second byte for the tag. Setting them all gives
    // tag 7, while the union's five fields use 0 to 4.
    bad[1] |= 0x07;
    t = transfer_of(bad);
    EXPECT_TRUE(decode(&t, back));
    // A payload cut short.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 1);
    // One byte holds only 8 of the index's 13 bits.
    t = transfer_of(cut);
    EXPECT_TRUE(decode(&t, back));
    // Bytes left over after a complete fixed-size message.
    std::vector<uint8_t> status = {0, 0, 0, 0, 0, 0, 0, 0};
    // A node status is exactly seven bytes, and this payload has eight.
    t = transfer_of(status);
    uavcan_protocol_NodeStatus ns;
    EXPECT_TRUE(decode(&t, ns));
}

// Every type: any payload that decodes encodes back to the same bytes, and a decoded
// message's own encoding decodes to the same message.
template <typename T>
void round_trip_random_payloads()
{
    // The zeroed message is always valid.
    T zero;
    // Clears every length and union tag, so arrays are empty and unions select their first field.
    memset(&zero, 0, sizeof(zero));
    std::vector<uint8_t> zero_bytes = encoded(zero);
    CanardRxTransfer tz = transfer_of(zero_bytes);
    T zero_back;
    ASSERT_FALSE(decode(&tz, zero_back));
    // Messages are compared through their bytes, because padding and unused array elements in the
    // structures may differ.
    EXPECT_EQ(encoded(zero_back), zero_bytes);

    // The fixed seed gives the same payloads on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 400; trial++) {
        // Lengths run from 0 to MAX_SIZE inclusive, so short and empty payloads are tried too.
        std::vector<uint8_t> payload(rng() % (T::MAX_SIZE + 1));
        for (uint8_t &b : payload) {
            b = uint8_t(rng());
        }
        // Makes sure that a full-length payload of zeros is tried, which random bytes would hardly
        // ever give.
        if (trial == 0) {
            payload.assign(T::MAX_SIZE, 0);
        }
        CanardRxTransfer t = transfer_of(payload);
        T msg;
        // decode() returns true on an error; a random payload may well be rejected, and only
        // accepted ones go on.
        if (decode(&t, msg)) {
            continue;
        }
        std::vector<uint8_t> again = encoded(msg);
        CanardRxTransfer t2 = transfer_of(again);
        T msg2;
        ASSERT_FALSE(decode(&t2, msg2));
        // The second encoding is held against the first, so a message must pass through its own
        // bytes unchanged.
        EXPECT_EQ(encoded(msg2), again);
    }
}

// Gives each type its own test, so a failure is reported under the type's name.
#define ROUND_TRIP(name) \
    TEST(CodecRoundTrip, name) { round_trip_random_payloads<name>(); }
DSDL_FOR_EACH_TYPE(ROUND_TRIP)
