// The two digests the codec relies on, against their published check values.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/mavlink/mavlink_crc.h"
#include "lib/mavlink/mavlink_sha256.h"

namespace {

// Writes two lower-case digits per byte, high nibble first, so 0xba gives "ba" and the result can
// be compared directly with the published digests.
std::string hex(const uint8_t* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes the message through successive updates of piece bytes, the last one cut to what is left:
// 112 bytes in pieces of 65 go in as 65 and 47. piece must not be 0, or the loop would never
// advance. An empty message makes no update call at all, so its digest comes from init and final
// alone.
std::string sha256_in_pieces(const std::string& message, size_t piece)
{
    mavlink_sha256_ctx ctx;
    mavlink_sha256_init(&ctx);
    for (size_t i = 0; i < message.size(); i += piece) {
        mavlink_sha256_update(&ctx, message.data() + i, std::min(piece, message.size() - i));
    }
    uint8_t digest[MAVLINK_SHA256_DIGEST_LEN];
    mavlink_sha256_final(&ctx, digest);
    return hex(digest, sizeof(digest));
}

// FIPS 180-4 example messages; fed whole and in odd pieces so that every block boundary and
// the two-block padding case are crossed.
TEST(Sha256, FipsVectors)
{
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The 56-byte message needs the second padding block: with the 0x80 marker and the 8-byte
        // length it comes to 65 bytes, one more than a block holds.
        for (size_t piece : {size_t(1000000), size_t(1), size_t(63), size_t(65)}) {
            EXPECT_EQ(sha256_in_pieces(c.message, piece), c.digest)
                << c.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, SignatureIsTheFirst48Bits)
{
    mavlink_sha256_ctx ctx;
    mavlink_sha256_init(&ctx);
    mavlink_sha256_update(&ctx, "abc", 3);
    uint8_t sig[6];
    mavlink_sha256_final_48(&ctx, sig);
    // Six bytes are 48 bits, the first 12 hex digits of the full "abc" digest above.
    EXPECT_EQ(hex(sig, 6), "ba7816bf8f01");
}

TEST(X25Crc, CheckValue)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc_calculate(check, sizeof(check)), 0x6F91);
    // The same nine bytes one at a time must end at the same value as the single call. The running
    // value lives in crc, so it has to be initialised before the first byte.
    uint16_t crc;
    crc_init(&crc);
    for (uint8_t b : check) {
        crc_accumulate(b, &crc);
    }
    EXPECT_EQ(crc, 0x6F91);
}

}  // namespace
