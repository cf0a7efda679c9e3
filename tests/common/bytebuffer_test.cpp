/*
 * Checks ByteBuffer, a ring that holds one byte less than its size, through plain reads and
 * writes, in-place access around the wrap point, and resizing. The fixture resets alloc_limit
 * before and after a test, so a limit set in one does not reach the next and the list of requests
 * starts empty.
 */
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "core/common/ByteBuffer.h"
#include "tests/common/alloc_limit.h"

namespace {

class ByteBufferTest : public ::testing::Test {
protected:
    void SetUp() override { alloc_limit::reset(); }
    void TearDown() override { alloc_limit::reset(); }
};

TEST_F(ByteBufferTest, OneByteStaysFree)
{
    ByteBuffer ring(8);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(7U, ring.space());
    EXPECT_EQ(7U, ring.write(data, 7));
    EXPECT_EQ(0U, ring.write(&data[7], 1));
    EXPECT_EQ(7U, ring.available());
    EXPECT_EQ(0U, ring.space());

    // A write larger than the room is cut short.
    ring.clear();
    EXPECT_TRUE(ring.is_empty());
    EXPECT_EQ(7U, ring.write(data, 8));
}

TEST_F(ByteBufferTest, FailedAllocationGivesAnInertRing)
{
    // The 100 bytes are above the limit and refused. Space must then be 0, not a size of 0 minus
    // one wrapped to a huge number.
    alloc_limit::max_block = 16;
    ByteBuffer ring(100);
    const uint8_t b = 1;
    uint8_t out;
    EXPECT_EQ(0U, ring.get_size());
    EXPECT_EQ(0U, ring.space());
    EXPECT_EQ(0U, ring.write(&b, 1));
    EXPECT_EQ(0U, ring.read(&out, 1));
    EXPECT_TRUE(ring.is_empty());
}

TEST_F(ByteBufferTest, PiecesAroundTheWrapPoint)
{
    ByteBuffer ring(8);
    uint8_t data[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    uint8_t out[8];
    ASSERT_EQ(6U, ring.write(data, 6));
    ASSERT_EQ(2U, ring.read(out, 2)); // read index 2, write index 6, 3 bytes free

    ByteBuffer::IoVec vec[2];
    // Of the 10 bytes asked for, indexes 6 and 7 come first and then index 0. Index 1 stays free
    // in front of the read index.
    ASSERT_EQ(2, ring.reserve(vec, 10));
    EXPECT_EQ(2U, vec[0].len);
    EXPECT_EQ(1U, vec[1].len);
    vec[0].data[0] = 20;
    vec[0].data[1] = 21;
    vec[1].data[0] = 22;
    // Only 3 bytes were free. The refused commit must change nothing, or the next one would fail.
    EXPECT_FALSE(ring.commit(4));
    ASSERT_TRUE(ring.commit(3));
    EXPECT_EQ(7U, ring.available());

    // Contiguous run up to the end of the storage, then the whole content in two pieces.
    uint32_t n = 0;
    const uint8_t *p = ring.readptr(n);
    ASSERT_NE(nullptr, p);
    // Indexes 2 to 7. The seventh byte lies at index 0, beyond the wrap.
    EXPECT_EQ(6U, n);
    EXPECT_EQ(12, p[0]);
    ASSERT_EQ(2, ring.peekiovec(vec, 100));
    EXPECT_EQ(6U, vec[0].len);
    EXPECT_EQ(1U, vec[1].len);

    // Peeking leaves the data in place.
    EXPECT_EQ(7U, ring.peekbytes(out, 8));
    EXPECT_EQ(7U, ring.available());
    const uint8_t expected[7] = {12, 13, 14, 15, 20, 21, 22};
    EXPECT_EQ(0, memcmp(out, expected, 7));

    EXPECT_FALSE(ring.advance(8));
    // Drops 12, 13, 14, 15 and 20, which leaves 21 and 22.
    EXPECT_TRUE(ring.advance(5));
    EXPECT_EQ(2U, ring.read(out, 8));
    EXPECT_EQ(21, out[0]);
    EXPECT_EQ(22, out[1]);
    EXPECT_EQ(nullptr, ring.readptr(n));
    EXPECT_EQ(0U, n);
    EXPECT_EQ(0, ring.reserve(vec, 0));
}

TEST_F(ByteBufferTest, StreamSurvivesManyWraps)
{
    ByteBuffer ring(13);
    std::vector<uint8_t> sent, received;
    uint8_t next = 0;
    const uint32_t chunks[] = {5, 12, 1, 7, 11, 3, 12, 9};
    for (int round = 0; round < 20; round++) {
        for (uint32_t c : chunks) {
            uint8_t in[16], out[16];
            for (uint32_t i = 0; i < c; i++) {
                in[i] = next++;
            }
            const uint32_t w = ring.write(in, c);
            sent.insert(sent.end(), in, in + w);
            // Takes back the values that did not fit, so the accepted stream has no gaps: with 12
            // offered and 7 written, next goes back by 5.
            next = uint8_t(next - (c - w));
            const uint32_t r = ring.read(out, (c + round) % 13);
            received.insert(received.end(), out, out + r);
        }
    }
    uint8_t out[16];
    const uint32_t r = ring.read(out, 16);
    received.insert(received.end(), out, out + r);
    EXPECT_EQ(sent, received);
    EXPECT_GT(sent.size(), 200U);
}

TEST_F(ByteBufferTest, Resizing)
{
    ByteBuffer ring(8);
    const uint8_t data[4] = {1, 2, 3, 4};
    ring.write(data, 4);
    // Setting the same size still empties the ring.
    EXPECT_TRUE(ring.set_size(8));
    EXPECT_TRUE(ring.is_empty());

    alloc_limit::max_block = 60;
    alloc_limit::requests.clear();
    EXPECT_TRUE(ring.set_size_best(100));
    EXPECT_EQ(56U, ring.get_size());
    // Each try is three quarters of the last, rounded down: 100, 75, 56. The last is within the
    // limit of 60.
    EXPECT_EQ((std::vector<size_t>{100, 75, 56}), alloc_limit::requests);

    // A failed resize leaves no storage, not the old 56 bytes.
    EXPECT_FALSE(ring.set_size(61));
    EXPECT_EQ(0U, ring.get_size());
    EXPECT_EQ(0U, ring.write(data, 4));

    alloc_limit::refuse_all = true;
    alloc_limit::requests.clear();
    EXPECT_FALSE(ring.set_size_best(3));
    // Three quarters of 1 rounds down to 0, which ends the tries.
    EXPECT_EQ((std::vector<size_t>{3, 2, 1}), alloc_limit::requests);
}

} // namespace
