/*
 * Runs hand-built S.Port byte streams through the parser and queued texts through the chunker,
 * then compares the events, packet fields and 32-bit chunks with expected values. The uplink bytes
 * come from the encoder the link itself uses, so the parser tests also check that stuffing and
 * unstuffing agree. The chunker reads its texts from a telemetry object without slots: its
 * scheduler is never run here, so the measured packet rate stays low and a chunk goes out twice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/telemetry/ZV_Frsky_Encoding.h"
#include "link/telemetry/ZV_Frsky_SPortParser.h"
#include "link/telemetry/ZV_Frsky_TextChunker.h"

using namespace ZV_Frsky_Encoding;

namespace {

// An uplink frame as the radio writes it: start, sensor id, stuffed body.
std::vector<uint8_t> uplink(uint8_t sensor, uint8_t frame, uint16_t appid, uint32_t data)
{
    uint8_t body[16];
    const size_t n = encode_sport_frame(frame, appid, data, body);
    std::vector<uint8_t> out(body, body + n);
    // The start byte and sensor id go in front after the body is encoded, so the encoder never
    // sees or stuffs them.
    out.insert(out.begin(), {SPORT_START, sensor});
    return out;
}

std::vector<ZV_Frsky_SPortParser::Event> parse_all(ZV_Frsky_SPortParser &parser, const std::vector<uint8_t> &bytes)
{
    std::vector<ZV_Frsky_SPortParser::Event> events;
    for (uint8_t b : bytes) {
        const auto e = parser.parse(b);
        if (e != ZV_Frsky_SPortParser::Event::NONE) {
            events.push_back(e);
        }
    }
    return events;
}

class NoSlots : public ZV_RCTelemetry {
public:
    NoSlots() : ZV_RCTelemetry(0) {}

protected:
    void setup_wfq_scheduler() override {}
    void process_packet(uint8_t) override {}
};

} // namespace

TEST(SPortParser, PollsAndStuffedPacketsAreSeen)
{
    using Event = ZV_Frsky_SPortParser::Event;
    // One parser serves the whole test, because dropping a repeated packet depends on what it
    // remembers from the earlier ones.
    ZV_Frsky_SPortParser parser;
    EXPECT_EQ(parse_all(parser, {SPORT_START, 0x1B}), std::vector<Event>{Event::POLL});
    EXPECT_EQ(parser.last_poll(), 0x1B);

    // data holding both special bytes arrives whole
    const auto frame = uplink(0x0D, 0x30, 0x7D00, 0x7E7D0102);
    // The start byte and sensor id alone already count as a poll, so a packet gives two events.
    EXPECT_EQ(parse_all(parser, frame), (std::vector<Event>{Event::POLL, Event::PACKET}));
    EXPECT_EQ(parser.packet().sensor, 0x0D);
    EXPECT_EQ(parser.packet().frame, 0x30);
    EXPECT_EQ(parser.packet().appid, 0x7D00);
    EXPECT_EQ(parser.packet().data, 0x7E7D0102u);

    // the same packet again is dropped; a changed one is not
    EXPECT_EQ(parse_all(parser, frame), std::vector<Event>{Event::POLL});
    EXPECT_EQ(parse_all(parser, uplink(0x0D, 0x30, 0x7D00, 5)), (std::vector<Event>{Event::POLL, Event::PACKET}));
}

TEST(SPortParser, BadChecksumIsDropped)
{
    auto frame = uplink(0x0D, 0x30, 0x0100, 0x11223344);
    // The flipped bit is in the last byte, so the poll at the front is still reported.
    frame.back() ^= 0x01;
    ZV_Frsky_SPortParser parser;
    EXPECT_EQ(parse_all(parser, frame), std::vector<ZV_Frsky_SPortParser::Event>{ZV_Frsky_SPortParser::Event::POLL});
}

TEST(TextChunker, ChunksCarryFourCharactersAndTheSeverityAtTheEnd)
{
    struct Case {
        std::string text;
        uint8_t severity;
        std::vector<uint32_t> chunks;
    };
    // severity 5 = bits 2 and 0: bit 23 and bit 7
    const uint32_t sev5 = (1u << 23) | (1u << 7);
    // 'H' is 0x48 and 'i' is 0x69, giving 0x48690000. Severity bits 2, 1 and 0 go to bits 23, 15
    // and 7, the top bits that 7-bit characters leave free.
    const Case cases[] = {
        {"Hi", 5, {0x48690000u | sev5}},
        {"ABCDEF", 2, {0x41424344u, 0x45460000u | (1u << 15)}},
        // a multiple of four ends with a chunk holding only the severity
        {"ABCD", 7, {0x41424344u, (1u << 23) | (1u << 15) | (1u << 7)}},
    };
    for (const Case &c : cases) {
        NoSlots telem;
        ZV_Frsky_TextChunker chunker;
        telem.queue_message(MAV_SEVERITY(c.severity), c.text.c_str());
        std::vector<uint32_t> got;
        uint32_t chunk;
        // Nothing here pops the text, so the loop ends only if the chunker takes it off the queue
        // after the last chunk.
        while (chunker.get_next_msg_chunk(telem, chunk)) {
            got.push_back(chunk);
        }
        // below 20 packets a second each chunk goes twice
        std::vector<uint32_t> expected;
        for (uint32_t ch : c.chunks) {
            expected.insert(expected.end(), {ch, ch});
        }
        EXPECT_EQ(got, expected) << c.text;
    }
}

TEST(TextChunker, FiftyCharacterTextEndsOnItsLastCharacter)
{
    NoSlots telem;
    ZV_Frsky_TextChunker chunker;
    telem.queue_message(MAV_SEVERITY_INFO, std::string(60, 'a').c_str());
    telem.queue_message(MAV_SEVERITY_INFO, "b");
    std::vector<uint32_t> first;
    uint32_t chunk;
    // The 60 characters are cut to 50: 12 chunks of four and one of two, each sent twice, make 26
    // calls. Index 24 is the first copy of the thirteenth.
    for (int i = 0; i < 2 * 13; i++) {
        ASSERT_TRUE(chunker.get_next_msg_chunk(telem, chunk));
        first.push_back(chunk);
    }
    // 12 full chunks, then "aa" with the severity (6: bits 23 and 15)
    EXPECT_EQ(first[24], 0x61610000u | (1u << 23) | (1u << 15));
    ASSERT_TRUE(chunker.get_next_msg_chunk(telem, chunk));
    EXPECT_EQ(chunk >> 24, uint32_t('b'));
}

TEST(TextChunker, RepeatsFollowThePacketRate)
{
    EXPECT_EQ(ZV_Frsky_TextChunker::repeats_for_rate(10), 2);
    EXPECT_EQ(ZV_Frsky_TextChunker::repeats_for_rate(25), 3);
    EXPECT_EQ(ZV_Frsky_TextChunker::repeats_for_rate(30), 4);
}
