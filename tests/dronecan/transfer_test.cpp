// Two transport instances exchange frames directly: single- and multi-frame transfers, and
// what lost, duplicated, reordered and corrupted frames and a full pool give.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/dronecan/transport.h"

namespace {

// All eight bytes differ, so a seed taken in the wrong byte order gives a different CRC.
constexpr uint64_t SIG = 0x0123456789ABCDEFULL;
constexpr uint16_t TYPE = 20001;

// One end of the link. The instance holds pointers to this object and to its pool, so a Node must
// stay at the address where it was built; copying or moving it would leave the callbacks working
// on the old one.
struct Node {
    CanardInstance ins;
    alignas(8) uint8_t pool[4096];
    std::vector<std::vector<uint8_t>> received;
    bool want = true;

    // A pool_size below 4096 hands over only the front of the array, which is how a test makes
    // memory run out.
    Node(uint8_t id, size_t pool_size = sizeof(pool))
    {
        canardInit(&ins, pool, pool_size, on_reception, should_accept, this);
        canardSetLocalNodeID(&ins, id);
    }
    static bool should_accept(const CanardInstance *ins, uint64_t *sig, uint16_t type, CanardTransferType, uint8_t)
    {
        Node *n = static_cast<Node *>(canardGetUserReference(ins));
        *sig = SIG;
        // The signature is written even on a refusal; only the return value decides whether the
        // frames are taken.
        return n->want && type == TYPE;
    }
    static void on_reception(CanardInstance *ins, CanardRxTransfer *t)
    {
        Node *n = static_cast<Node *>(canardGetUserReference(ins));
        std::vector<uint8_t> p(t->payload_len);
        // The payload may lie scattered over several pool blocks that are released after the
        // callback, so it is copied out here rather than kept by pointer.
        canardRxPayloadRead(t, 0, p.data(), t->payload_len);
        n->received.push_back(p);
    }
    // Takes every queued frame off the queue.
    std::vector<CanardCANFrame> drain()
    {
        std::vector<CanardCANFrame> out;
        for (CanardTxQueueItem *i = canardTxQueueHead(&ins); i != nullptr; i = i->next) {
            out.push_back(i->frame);
            // An empty interface mask marks the frame as sent everywhere. The cleanup below then
            // frees it; run at time 0, it cannot expire a frame by its deadline. Items are freed
            // only after the loop, since the loop still follows their next pointers.
            i->frame.iface_mask = 0;
        }
        canardCleanupStaleTransfers(&ins, 0);
        return out;
    }
};

std::vector<uint8_t> payload(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) {
        // Gives 1, 8, 15 and so on modulo 256. As 7 is odd, no value repeats within 256 bytes, so
        // a lost or misplaced piece shows up in a comparison.
        p[i] = uint8_t(i * 7 + 1);
    }
    return p;
}

// Returns the number of frames queued, or a negative error code. The library advances tid through
// the pointer, so consecutive calls with one variable send consecutive transfer ids.
int16_t broadcast(Node &n, const std::vector<uint8_t> &p, uint8_t &tid, uint8_t priority = 16)
{
    CanardTxTransfer t = {CanardTransferTypeBroadcast, SIG, TYPE, &tid, priority, p.data(), uint16_t(p.size()), 1, 1000000};
    return canardBroadcastObj(&n.ins, &t);
}

// Gives one result per frame, in order, 0 meaning accepted. Timestamps rise by one microsecond a
// frame from t0; a later call on the same node needs a larger t0 if time is to move on.
std::vector<int16_t> feed(Node &n, const std::vector<CanardCANFrame> &frames, uint64_t t0 = 1000)
{
    std::vector<int16_t> results;
    for (const CanardCANFrame &f : frames) {
        results.push_back(canardHandleRxFrame(&n.ins, &f, t0++));
    }
    return results;
}

} // namespace

TEST(TransferCrc, CheckValueAndSignatureSeed)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x29B1 is the published check value of CRC-16-CCITT with initial value 0xFFFF over these
    // nine digits.
    EXPECT_EQ(canardCrcAdd(0xFFFF, check, sizeof(check)), 0x29B1);
    // The signature goes in least significant byte first.
    const uint8_t sig_bytes[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(canardCrcAddSignature(0xFFFF, SIG), canardCrcAdd(0xFFFF, sig_bytes, 8));
}

TEST(Transfer, SingleFrameLayout)
{
    Node a(10), b(20);
    uint8_t tid = 31;
    // Seven bytes are the most that fit one frame, the eighth being the tail byte. No transfer CRC
    // is sent in this case.
    ASSERT_EQ(broadcast(a, payload(7), tid, 24), 1);
    EXPECT_EQ(tid, 0);  // wraps at 32
    std::vector<CanardCANFrame> f = a.drain();
    ASSERT_EQ(f.size(), 1u);
    // Priority sits from bit 24, the data type from bit 8 and the source node in the low seven
    // bits; bit 7 stays clear for a broadcast.
    EXPECT_EQ(f[0].id, CANARD_CAN_FRAME_EFF | (24u << 24) | (uint32_t(TYPE) << 8) | 10u);
    ASSERT_EQ(f[0].data_len, 8);
    EXPECT_EQ(f[0].data[7], 0xC0 | 31);  // start, end, toggle 0, transfer id
    EXPECT_EQ(feed(b, f), std::vector<int16_t>{0});
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], payload(7));
}

TEST(Transfer, MultiFrameLayoutCrcAndToggle)
{
    Node a(10), b(20);
    uint8_t tid = 7;
    const std::vector<uint8_t> p = payload(12);
    // The two CRC bytes count as data: 12 + 2 = 14 fills exactly two frames of seven, with no
    // third frame for a remainder.
    ASSERT_EQ(broadcast(a, p, tid), 2);
    std::vector<CanardCANFrame> f = a.drain();
    ASSERT_EQ(f.size(), 2u);
    // Seeding with the signature makes a receiver that assumes another data type definition fail
    // the CRC, though the signature itself is never sent.
    uint16_t crc = canardCrcAdd(canardCrcAddSignature(0xFFFF, SIG), p.data(), p.size());
    EXPECT_EQ(f[0].data[0], crc & 0xFF);
    EXPECT_EQ(f[0].data[1], crc >> 8);
    EXPECT_EQ(f[0].data_len, 8);
    EXPECT_EQ(f[0].data[7], 0x80 | 7);          // start, toggle 0
    EXPECT_EQ(f[1].data_len, 8);                // 7 remaining bytes + tail
    EXPECT_EQ(f[1].data[7], 0x40 | 0x20 | 7);   // end, toggle 1
    EXPECT_EQ(feed(b, f), (std::vector<int16_t>{0, 0}));
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], p);
}

TEST(Transfer, LongTransferAcrossManyBlocksAndNoLeak)
{
    Node a(10), b(20);
    uint8_t tid = 0;
    const std::vector<uint8_t> p = payload(300);
    // Rounds up (300 + 2) / 7: 308 / 7 = 44 frames.
    ASSERT_EQ(broadcast(a, p, tid), (300 + 2 + 6) / 7);
    std::vector<CanardCANFrame> f = a.drain();
    for (int16_t r : feed(b, f)) {
        EXPECT_EQ(r, 0);
    }
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], p);
    // Only the reception state stays until it goes stale.
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&b.ins).current_usage_blocks, 1);
    canardCleanupStaleTransfers(&b.ins, 1000 + CANARD_RECEPTION_TIMEOUT_USEC + 1000);
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&b.ins).current_usage_blocks, 0);
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&a.ins).current_usage_blocks, 0);
}

TEST(Transfer, DamagedStreamsGiveTheirErrorCodes)
{
    struct Case {
        const char *what;
        std::vector<int> order;   // indices into the three frames of a 16-byte transfer
        int corrupt;              // frame whose first byte is flipped, -1 none
        std::vector<int16_t> results;
        bool delivered;
    };
    // The toggles of the three frames run 0, 1, 0. After frame 0 the receiver expects 1, so frame
    // 2 is refused if it comes next. A repeated frame 1 is refused without losing the transfer, so
    // frame 2 still completes it. A flipped payload bit goes unnoticed until the last frame, when
    // the CRC is compared.
    const Case cases[] = {
        {"intact", {0, 1, 2}, -1, {0, 0, 0}, true},
        {"middle lost", {0, 2}, -1, {0, -CANARD_ERROR_RX_WRONG_TOGGLE}, false},
        {"middle twice", {0, 1, 1, 2}, -1, {0, 0, -CANARD_ERROR_RX_WRONG_TOGGLE, 0}, true},
        {"swapped", {0, 2, 1}, -1, {0, -CANARD_ERROR_RX_WRONG_TOGGLE, 0}, false},
        {"start lost", {1, 2}, -1, {-CANARD_ERROR_RX_MISSED_START, -CANARD_ERROR_RX_MISSED_START}, false},
        {"corrupted", {0, 1, 2}, 1, {0, 0, -CANARD_ERROR_RX_BAD_CRC}, false},
    };
    for (const Case &c : cases) {
        // New nodes for each case, so that no half-received transfer carries over.
        Node a(10), b(20);
        uint8_t tid = 3;
        ASSERT_EQ(broadcast(a, payload(16), tid), 3) << c.what;
        std::vector<CanardCANFrame> all = a.drain(), picked;
        for (int i : c.order) {
            picked.push_back(all[size_t(i)]);
        }
        if (c.corrupt >= 0) {
            // The index counts within the picked frames, not the original three. Byte 0 is data,
            // so the tail byte and with it the framing stay valid.
            picked[size_t(c.corrupt)].data[0] ^= 0x01;
        }
        EXPECT_EQ(feed(b, picked), c.results) << c.what;
        EXPECT_EQ(b.received.size(), c.delivered ? 1u : 0u) << c.what;
    }
}

TEST(Transfer, TransferIdAndAddressing)
{
    Node a(10), b(20);
    uint8_t tid = 4;
    ASSERT_EQ(broadcast(a, payload(16), tid), 3);
    std::vector<CanardCANFrame> first = a.drain();
    // This one carries transfer id 5 after 4. Its middle frame has the toggle expected after
    // first[0], so the id alone gives it away.
    ASSERT_EQ(broadcast(a, payload(16), tid), 3);
    std::vector<CanardCANFrame> second = a.drain();
    // The second transfer's middle frame in the middle of the first.
    EXPECT_EQ(feed(b, {first[0], second[1]}), (std::vector<int16_t>{0, -CANARD_ERROR_RX_UNEXPECTED_TID}));

    // A request for another node, a type nobody wants, an 11-bit frame, a short first frame.
    CanardTxTransfer req = {CanardTransferTypeRequest, SIG, 11, &tid, 16, nullptr, 0, 1, 1000000};
    // Node b is 20, not 30. It would refuse type 11 as well, so the result also shows that the
    // address is checked before the type.
    ASSERT_EQ(canardRequestOrRespondObj(&a.ins, 30, &req), 1);
    EXPECT_EQ(feed(b, a.drain()), std::vector<int16_t>{-CANARD_ERROR_RX_WRONG_ADDRESS});
    b.want = false;
    EXPECT_EQ(feed(b, {second[0]}), std::vector<int16_t>{-CANARD_ERROR_RX_NOT_WANTED});
    b.want = true;
    CanardCANFrame std_frame = second[0];
    std_frame.id &= ~CANARD_CAN_FRAME_EFF;
    EXPECT_EQ(feed(b, {std_frame}), std::vector<int16_t>{-CANARD_ERROR_RX_INCOMPATIBLE_PACKET});
    CanardCANFrame short_frame = second[0];
    short_frame.data_len = 3;
    // The tail is the last byte of the shortened frame: start without end, id 6. Only the two CRC
    // bytes are left before it, with no payload.
    short_frame.data[2] = 0x80 | 6;
    EXPECT_EQ(feed(b, {short_frame}, 5000), std::vector<int16_t>{-CANARD_ERROR_RX_SHORT_FRAME});
}

TEST(Transfer, ServiceFramesCarryKindAndDestination)
{
    Node a(10);
    uint8_t tid = 9;
    const std::vector<uint8_t> p = payload(3);
    CanardTxTransfer rsp = {CanardTransferTypeResponse, SIG, 1, &tid, 16, p.data(), 3, 1, 1000000};
    ASSERT_EQ(canardRequestOrRespondObj(&a.ins, 42, &rsp), 1);
    EXPECT_EQ(tid, 9);  // a response keeps the request's transfer id
    std::vector<CanardCANFrame> f = a.drain();
    // In a service frame the type has eight bits from bit 16 and the destination seven from bit 8.
    // Bit 7 marks a service; bit 15, set for a request, is clear here.
    EXPECT_EQ(f[0].id, CANARD_CAN_FRAME_EFF | (16u << 24) | (1u << 16) | (42u << 8) | 0x80u | 10u);
    EXPECT_EQ(canardTransferTypeFromId(f[0].id), CanardTransferTypeResponse);
    EXPECT_EQ(canardDataTypeFromId(f[0].id), 1);
    EXPECT_EQ(f[0].data[3], 0xC0 | 9);
}

TEST(Transfer, AnonymousBroadcastIsSingleFrameOnly)
{
    CanardInstance ins;
    alignas(8) uint8_t pool[1024];
    // No node id is set, which makes the sender anonymous. Null callbacks will do because this
    // instance receives nothing.
    canardInit(&ins, pool, sizeof(pool), nullptr, nullptr, nullptr);
    uint8_t tid = 0;
    const std::vector<uint8_t> p = payload(8);
    CanardTxTransfer t = {CanardTransferTypeBroadcast, SIG, 1, &tid, 30, p.data(), 7, 1, 1000000};
    ASSERT_EQ(canardBroadcastObj(&ins, &t), 1);
    const uint32_t id = canardTxQueueHead(&ins)->frame.id;
    EXPECT_EQ(canardSourceNodeFromId(id), 0);
    EXPECT_EQ(canardDataTypeFromId(id), 1);
    // Anonymous senders share source 0, so 14 bits of payload CRC stand in the id to tell their
    // frames apart. That leaves two bits for the data type, and type 1 fits.
    const uint16_t disc = canardCrcAdd(0xFFFF, p.data(), 7) & 0x3FFF;
    EXPECT_EQ((id >> 10) & 0x3FFF, disc);
    // The eighth byte would need a second frame, and receivers could not tell the multi-frame
    // transfers of several anonymous senders apart.
    t.payload_len = 8;
    EXPECT_EQ(canardBroadcastObj(&ins, &t), -CANARD_ERROR_NODE_ID_NOT_SET);
}

TEST(Transfer, FullPoolGivesOutOfMemoryAndRecovers)
{
    // Room for a reception state and one payload block only.
    Node a(10), b(20, 2 * CANARD_MEM_BLOCK_SIZE + 8);
    uint8_t tid = 0;
    ASSERT_EQ(broadcast(a, payload(100), tid), 15);
    std::vector<int16_t> r = feed(b, a.drain());
    // Which frame fails first depends on the block layout, so any one failure is enough.
    EXPECT_NE(std::find(r.begin(), r.end(), -CANARD_ERROR_OUT_OF_MEMORY), r.end());
    EXPECT_TRUE(b.received.empty());
    canardCleanupStaleTransfers(&b.ins, 10 * CANARD_RECEPTION_TIMEOUT_USEC);
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&b.ins).current_usage_blocks, 0);
    // A transmit queue that cannot take a whole transfer takes none of it.
    EXPECT_EQ(broadcast(b, payload(100), tid), -CANARD_ERROR_OUT_OF_MEMORY);
    // The 15 frames need more items than the two blocks allow; a partly queued transfer would
    // waste bus time on something no receiver could complete.
    EXPECT_TRUE(canardTxQueueEmpty(&b.ins));
    // Small transfers still pass.
    ASSERT_EQ(broadcast(a, payload(5), tid), 1);
    EXPECT_EQ(feed(b, a.drain(), 30000000), std::vector<int16_t>{0});
}

TEST(Transfer, QueueOrderAndStaleCleanup)
{
    Node a(10);
    uint8_t tid = 0;
    ASSERT_EQ(broadcast(a, payload(3), tid, 24), 1);
    ASSERT_EQ(broadcast(a, payload(3), tid, 8), 1);
    ASSERT_EQ(broadcast(a, payload(3), tid, 24), 1);
    CanardTxQueueItem *head = canardTxQueueHead(&a.ins);
    // A lower number is more urgent, so the second transfer overtakes the first and the ids stand
    // in the order 1, 0, 2.
    EXPECT_EQ(canardPriorityFromId(head->frame.id), 8);
    // Equal priorities keep their order.
    EXPECT_EQ(head->next->frame.data[3] & 0x1F, 0);
    EXPECT_EQ(head->next->next->frame.data[3] & 0x1F, 2);
    // Past the deadline every frame goes.
    canardCleanupStaleTransfers(&a.ins, 2000000);
    EXPECT_TRUE(canardTxQueueEmpty(&a.ins));
    EXPECT_EQ(canardGetPoolAllocatorStatistics(&a.ins).current_usage_blocks, 0);
}
