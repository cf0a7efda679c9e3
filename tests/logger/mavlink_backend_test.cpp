// The streaming backend on its own, behind a link double: its pool, the commands and
// acknowledgements that change its queues, and the silence that ends a stream.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <vector>

#include "link/logger/ZV_Logger_MAVLink.h"
#include "tests/logger/support/logger_harness.h"

using namespace logger_test;

namespace {

// Records what the streaming backend hands to the port. The download methods are inert and never
// report room, so only send_remote_log_block matters: blocks and seqs grow together, one entry in
// each per accepted block.
class BlockLink : public ZV_Logger_TransferLink {
public:
    // Cleared to act as a full port. The refusal comes before anything is recorded, so blocks
    // holds only what was accepted.
    bool room = true;
    std::vector<mavlink_remote_log_data_block_t> blocks;
    // The packet number given with each block, separate from the seqno inside the block. It is
    // eight bits wide and wraps after 255.
    std::vector<uint8_t> seqs;

    bool log_transfer_ready(uint16_t) override { return false; }
    uint16_t log_transfer_packets_per_step() override { return 0; }
    void log_transfer_text(MAV_SEVERITY, const char *) override {}
    void send_log_entry(uint16_t, uint16_t, uint16_t, uint32_t, uint32_t) override {}
    void send_log_data(uint16_t, uint32_t, uint8_t, const uint8_t *) override {}
    bool send_remote_log_block(uint8_t compid, uint8_t seq, const mavlink_remote_log_data_block_t &pkt) override
    {
        EXPECT_EQ(compid, ZV_Logger_MAVLink::COMPONENT_ID);
        if (!room) {
            return false;
        }
        blocks.push_back(pkt);
        seqs.push_back(seq);
        return true;
    }
};

// Builds the station's reply as system 255, component 190, the same pair the blocks are later
// expected to be addressed to. The seqno field carries either a block's number or one of the CMD_
// values, and in these tests status 1 acknowledges while 0 asks for the block again.
mavlink_message_t status_msg(uint32_t seqno, uint8_t status)
{
    mavlink_remote_log_block_status_t s{};
    s.seqno = seqno;
    s.status = status;
    s.target_system = 2;
    s.target_component = 1;
    mavlink_status_t st{};
    mavlink_message_t msg;
    mavlink_msg_remote_log_block_status_encode_status(255, 190, &st, &msg, &s);
    return msg;
}

// The parameters and the factory have to be in place before h.init(), which runs the logger's Init
// and has the backend made. The cast relies on type 2 selecting the factory registered here, so
// that backend(0) is a ZV_Logger_MAVLink.
ZV_Logger_MAVLink *start(Harness &h, int8_t bufsize_kb)
{
    set_param("LOG_BACKEND_TYPE", 2);
    set_param("LOG_MAV_BUFSIZE", bufsize_kb);
    set_param("LOG_DISARMED", 1);
    h.logger().set_backend_factory(ZV_Logger::Backend_Type::MAVLINK, ZV_Logger_MAVLink::probe);
    h.init();
    return static_cast<ZV_Logger_MAVLink *>(h.logger().backend(0));
}

} // namespace

TEST(LoggerMAVLinkTest, APoolOfSevenBlocksOrNoneNeverStarts)
{
    struct Case {
        int8_t kb;
        uint8_t blocks;
        bool initialised;
    };
    // The 8 KB pool gives 38 blocks and the 2 KB pool 9. A pool of 1 KB is counted as no blocks at
    // all, just like a zero or negative size, and logging does not start.
    const Case cases[] = {{8, 38, true}, {2, 9, true}, {1, 0, false}, {0, 0, false}, {-4, 0, false}};
    for (const Case &c : cases) {
        // Each size runs in its own process, because a Harness leaves its logger and the shared
        // state behind when it ends.
        run_in_child([c] {
            Harness h;
            ZV_Logger_MAVLink *b = start(h, c.kb);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->block_count(), c.blocks) << int(c.kb);
            EXPECT_EQ(b->logging_started(), c.initialised) << int(c.kb);
            BlockLink link;
            // The start command is sent in every case before logging_failed is read: with a pool
            // the failure is gone, without one the command cannot clear it.
            b->remote_log_block_status_msg(link, status_msg(ZV_Logger_MAVLink::CMD_START_STREAMING, 1));
            EXPECT_EQ(b->logging_failed(), !c.initialised) << int(c.kb);
        });
    }
}

// The phases share one stream and one pool, so their order matters: fill the pool, free it, let
// the stream time out, then start it again.
TEST(LoggerMAVLinkTest, AcknowledgementsFreeBlocksUnknownOnesChangeNothingSilenceEndsTheStream)
{
    run_in_child([] {
        Harness h;
        ZV_Logger_MAVLink *b = start(h, 8);
        BlockLink link;
        b->remote_log_block_status_msg(link, status_msg(ZV_Logger_MAVLink::CMD_START_STREAMING, 1));
        ASSERT_TRUE(b->streaming());
        h.passes(3);
        ASSERT_GE(link.blocks.size(), 10u);
        EXPECT_EQ(link.blocks[0].seqno, 0u);
        EXPECT_EQ(link.blocks[0].target_system, 255);
        EXPECT_EQ(link.blocks[0].target_component, 190);
        // The start-up sequence opens the stream.
        EXPECT_EQ(link.blocks[0].data[2], LOG_FMT_MSG);

        // Left unanswered, the blocks stay out, so the pool runs dry and new records are dropped.
        h.passes(200);
        const uint32_t space_unanswered = b->bufferspace_available();
        // Each block carries 200 data bytes, so less than 400 means that not even two whole blocks
        // are left.
        EXPECT_LT(space_unanswered, 400u);
        EXPECT_GT(b->resends(), 0u);
        // A seqno that is queued nowhere (and not a command) changes nothing.
        b->remote_log_block_status_msg(link, status_msg(123456, 1));
        EXPECT_EQ(b->bufferspace_available(), space_unanswered);
        // Every block acknowledged: the pool is free again.
        std::map<uint32_t, bool> acked;
        // Resent blocks appear in the list again under the same seqno. The map limits each number
        // to one acknowledgement; looking up a new number inserts false.
        for (const mavlink_remote_log_data_block_t &blk : link.blocks) {
            if (!acked[blk.seqno]) {
                b->remote_log_block_status_msg(link, status_msg(blk.seqno, 1));
                acked[blk.seqno] = true;
            }
        }
        // More than 30 of the 38 blocks, at 200 bytes each, have to be free again: above 6000
        // bytes.
        EXPECT_GT(b->bufferspace_available(), 30u * 200u);
        // The stream numbers its own packets, one per block sent.
        for (size_t i = 1; i < link.seqs.size(); i++) {
            // The addition is done in int, so the cast is needed for the wrap: 255 + 1 becomes 0.
            // Resent blocks take new packet numbers too.
            ASSERT_EQ(uint8_t(link.seqs[i - 1] + 1), link.seqs[i]);
        }

        // A station that never answers again: the stream stops after 10 s of sending.
        h.passes(200);
        // The two checks bracket the time limit: the stream still lives after 200 silent passes
        // and is over after 600.
        EXPECT_TRUE(b->streaming());
        h.passes(400);
        EXPECT_FALSE(b->streaming());
        EXPECT_TRUE(b->logging_failed());

        // Started again, the stream restarts its numbering and its start-up sequence.
        link.blocks.clear();
        // With the list emptied first, index 0 is the first block of the new stream, not one left
        // from the old one.
        b->remote_log_block_status_msg(link, status_msg(ZV_Logger_MAVLink::CMD_START_STREAMING, 1));
        h.passes(3);
        ASSERT_FALSE(link.blocks.empty());
        EXPECT_EQ(link.blocks[0].seqno, 0u);
        EXPECT_EQ(link.blocks[0].data[2], LOG_FMT_MSG);
        // A nack puts the block first in line for sending again.
        const uint32_t nacked = link.blocks[1].seqno;
        // The count before the nack is also the index that the next accepted block will take, so
        // blocks[before] is the first one sent after it.
        const size_t before = link.blocks.size();
        b->remote_log_block_status_msg(link, status_msg(nacked, 0));
        h.passes(1);
        ASSERT_GT(link.blocks.size(), before);
        EXPECT_EQ(link.blocks[before].seqno, nacked);
        // Stopped on command.
        b->remote_log_block_status_msg(link, status_msg(ZV_Logger_MAVLink::CMD_STOP_STREAMING, 1));
        EXPECT_FALSE(b->streaming());
    });
}

TEST(LoggerMAVLinkTest, NoRoomOnThePortHoldsBlocksBackWithoutLosingThem)
{
    run_in_child([] {
        Harness h;
        ZV_Logger_MAVLink *b = start(h, 8);
        BlockLink link;
        link.room = false;
        b->remote_log_block_status_msg(link, status_msg(ZV_Logger_MAVLink::CMD_START_STREAMING, 1));
        h.passes(20);
        EXPECT_TRUE(link.blocks.empty());
        link.room = true;
        // Every pass acknowledges the whole list again. Repeats for blocks already freed do no
        // harm, as acknowledgements for numbers that are not queued change nothing.
        for (int i = 0; i < 20; i++) {
            h.passes(1);
            for (const mavlink_remote_log_data_block_t &blk : link.blocks) {
                b->remote_log_block_status_msg(link, status_msg(blk.seqno, 1));
            }
        }
        ASSERT_FALSE(link.blocks.empty());
        // Sent in order from 0, none skipped.
        std::vector<uint8_t> log;
        uint32_t next = 0;
        for (const mavlink_remote_log_data_block_t &blk : link.blocks) {
            // Only the next expected number is taken, so resent copies are passed over and a gap
            // would stop the count. From 0, 1, 1, 2 the data of 0, 1 and 2 is joined once each.
            if (blk.seqno == next) {
                log.insert(log.end(), blk.data, blk.data + sizeof(blk.data));
                next++;
            }
        }
        EXPECT_GT(next, 10u);
        LogReader reader;
        std::string error;
        // The joined data ends at a block boundary, which may fall inside a record. That one error
        // is accepted, recognised by its prefix; the reader keeps the records it completed before
        // it.
        if (!reader.parse(log, error)) {
            EXPECT_EQ(error.rfind("record cut short at ", 0), 0u) << error;
        }
        ASSERT_FALSE(reader.records().empty());
        EXPECT_EQ(reader.records()[0].name, "FMT");
    });
}
