// A ground station uses the unit's files over MAVLink file transfer: it lists the card and the
// system files, reads the parameter pack and decodes it, writes, renames and removes files,
// burst-reads the 1 MB flash image, and is refused where it asks for too much.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/math/crc.h"
#include "core/param/ZV_Param.h"
#include "platform/mcu/flash.h"
#include "tests/fs/support/host_tools.h"
#include "tests/vehicle/support/card_files.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

// The file requests are addressed to this system id. It must be the one the unit runs with, or
// requests go unanswered.
constexpr uint8_t UNIT = 2;
constexpr uint32_t REPLY_TIMEOUT_MS = 2000;

// Requests use the numbers up to 41. Ack and Nack come back in the same byte of a reply, which
// names the request it answers in req_opcode.
enum Op : uint8_t {
    TerminateSession = 1,
    ResetSessions = 2,
    ListDirectory = 3,
    OpenFileRO = 4,
    ReadFile = 5,
    CreateFile = 6,
    WriteFile = 7,
    RemoveFile = 8,
    CreateDirectory = 9,
    OpenFileWO = 11,
    TruncateFile = 12,
    Rename = 13,
    CalcFileCRC32 = 14,
    BurstReadFile = 15,
    Ack = 128,
    Nack = 129,
};

// The first data byte of a Nack. After FailErrno a second byte carries the errno, which the tests
// compare with EACCES and EROFS.
enum Nak : uint8_t {
    Fail = 1,
    FailErrno = 2,
    InvalidDataSize = 3,
    InvalidSession = 4,
    EndOfFile = 6,
    FileExists = 8,
    FileNotFound = 10,
};

// One decoded payload. The default opcode 0 is neither Ack nor Nack, so the empty Reply left by a
// timeout gives ok() false and nak() 0, and an expectation of either kind fails on it.
struct Reply {
    uint16_t seq = 0;
    uint8_t session = 0;
    uint8_t opcode = 0;
    uint8_t size = 0;
    uint8_t req_opcode = 0;
    bool burst_complete = false;
    uint32_t offset = 0;
    std::vector<uint8_t> data;  // size bytes
    bool ok() const { return opcode == Ack; }
    // 0 stands for "no refusal code": an Ack, a timeout or a Nack without data. No value of Nak is
    // 0, so it can't match an expected refusal.
    uint8_t nak() const { return opcode == Nack && !data.empty() ? data[0] : 0; }
    // The first four data bytes as a little-endian number: the file size after an open, or the
    // CRC. Bytes 00 3C 00 00 give 15360. Missing high bytes count as zero.
    uint32_t u32() const
    {
        uint32_t v = 0;
        memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
        return v;
    }
};

// The ground station's side of the protocol, over the world's ground-station peer.
class FtpClient {
public:
    explicit FtpClient(VehicleWorld &w, uint8_t session = 1) : _w(w), _session(session) {}

    void set_session(uint8_t s) { _session = s; }

    // Sends one request with a sequence number of its own and waits for the reply to it.
    Reply request(uint8_t opcode, const void *data, uint8_t size, uint32_t offset = 0)
    {
        // The reply carries the request's number plus one, so request 5 is answered by 6. The next
        // request is numbered 6 as well, and _mark keeps the older reply 6 out of its search.
        const uint16_t seq = _seq++;
        send(seq, opcode, data, size, offset);
        return wait_reply(seq);
    }
    Reply request(uint8_t opcode, const std::string &path, uint32_t offset = 0)
    {
        // The length goes without the terminating null. The data area holds 239 bytes, so longer
        // paths don't fit.
        return request(opcode, path.c_str(), uint8_t(path.size()), offset);
    }
    // The same request (same sequence number) again, as after a lost reply.
    Reply repeat_last(uint8_t opcode, const void *data, uint8_t size, uint32_t offset = 0)
    {
        // This is the last request's number only straight after request(). A burst moves _seq on
        // by its packets as well.
        const uint16_t seq = uint16_t(_seq - 1);
        send(seq, opcode, data, size, offset);
        return wait_reply(seq);
    }

    void send(uint16_t seq, uint8_t opcode, const void *data, uint8_t size, uint32_t offset)
    {
        // Payload layout: 0-1 sequence number, 2 session, 3 opcode, 4 size, 5 request opcode, 6
        // burst complete, 8-11 offset, 12-250 data. Zeroing it first leaves the reply-only bytes
        // and the unused data at 0.
        mavlink_file_transfer_protocol_t p{};
        p.target_system = UNIT;
        p.target_component = 1;
        p.payload[0] = uint8_t(seq);
        p.payload[1] = uint8_t(seq >> 8);
        p.payload[2] = _session;
        p.payload[3] = opcode;
        // The size is sent as given, even above 239, so that a test can claim more data than fits.
        // The copy below is what gets limited.
        p.payload[4] = size;
        memcpy(&p.payload[8], &offset, 4);
        if (data != nullptr) {
            memcpy(&p.payload[12], data, size < 239 ? size : 239);
        }
        // Counted before sending, so that a reply arriving during the send still lies behind the
        // mark.
        _mark = _w.gcs.count(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
        _w.gcs.send(mavlink_msg_file_transfer_protocol_encode_status, p);
    }

    // Every reply since the last request was sent.
    std::vector<Reply> replies() const
    {
        std::vector<Reply> out;
        // _mark is an index into this list, so the station's received messages must not be cleared
        // between a send and the reading of its replies.
        const std::vector<const Received *> all = _w.gcs.of(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
        for (size_t i = _mark; i < all.size(); i++) {
            mavlink_file_transfer_protocol_t p;
            mavlink_msg_file_transfer_protocol_decode(&all[i]->msg, &p);
            // The waits call this function on each poll, so one wrongly addressed reply can be
            // reported several times.
            EXPECT_EQ(p.target_system, _w.gcs.sysid());
            EXPECT_EQ(p.target_component, _w.gcs.compid());
            Reply r;
            r.seq = uint16_t(p.payload[0] | p.payload[1] << 8);
            r.session = p.payload[2];
            r.opcode = p.payload[3];
            r.size = p.payload[4];
            r.req_opcode = p.payload[5];
            r.burst_complete = p.payload[6] != 0;
            memcpy(&r.offset, &p.payload[8], 4);
            // The copy is limited to the data area, while r.size keeps the value that was sent.
            r.data.assign(&p.payload[12], &p.payload[12] + (r.size < 239 ? r.size : 239));
            out.push_back(r);
        }
        return out;
    }

    // A burst from offset until its last packet or a Nack; the packets in order.
    std::vector<Reply> burst(uint32_t offset, uint8_t size = 0)
    {
        const uint16_t seq = _seq++;
        // A size of 0 leaves the packet length to the unit, which the tests expect to be 239
        // bytes.
        send(seq, BurstReadFile, nullptr, size, offset);
        std::vector<Reply> got;
        _w.wait_for(
            [&] {
                // Rebuilt from the mark on each poll. If the wait times out, got holds the packets
                // that did arrive, or nothing.
                got = replies();
                return !got.empty() && (got.back().opcode == Nack || got.back().burst_complete);
            },
            60000);
        // Each packet of a burst uses up a sequence number. After a burst requested with 10 and
        // answered by six packets, the next request is 17.
        _seq = uint16_t(_seq + got.size());
        return got;
    }

    // A whole file through bursts.
    std::vector<uint8_t> read_file(const std::string &path, uint32_t &size)
    {
        std::vector<uint8_t> out;
        // If the open is refused, size is meaningless; the burst that follows then normally brings
        // a Nack, which ends the loop.
        const Reply open = request(OpenFileRO, path);
        EXPECT_TRUE(open.ok()) << path;
        size = open.u32();
        uint32_t offset = 0;
        for (;;) {
            const std::vector<Reply> b = burst(offset);
            // Without this exit a silent unit would keep the loop asking for the same offset.
            if (b.empty()) {
                ADD_FAILURE() << "no burst reply at " << offset;
                break;
            }
            bool end = false;
            for (const Reply &r : b) {
                if (r.opcode == Nack) {
                    // Any Nack ends the reading, but end of file is the one that counts as
                    // success.
                    EXPECT_EQ(r.nak(), EndOfFile);
                    end = true;
                    break;
                }
                // A packet must start where the bytes collected so far end, so a lost, repeated or
                // reordered packet shows here.
                EXPECT_EQ(r.offset, out.size());
                out.insert(out.end(), r.data.begin(), r.data.end());
            }
            if (end) {
                break;
            }
            // A burst may complete before the end of the file. The next one carries on from the
            // bytes in hand.
            offset = uint32_t(out.size());
        }
        EXPECT_TRUE(request(TerminateSession, nullptr, 0).ok());
        return out;
    }

    // Lines of a listing: "Fname\tsize" or "Dname".
    std::vector<std::string> list(const std::string &path)
    {
        std::vector<std::string> lines;
        // For a listing the offset counts entries, not bytes. If two replies bring 8 and 4
        // entries, the third request asks from 12 and gets the end-of-file Nack that ends the
        // loop.
        for (uint32_t offset = 0;;) {
            const Reply r = request(ListDirectory, path, offset);
            if (!r.ok()) {
                EXPECT_EQ(r.nak(), EndOfFile) << path;
                break;
            }
            const char *p = reinterpret_cast<const char *>(r.data.data());
            const char *end = p + r.data.size();
            // Each entry ends with its own null byte, which p steps over. An empty entry means the
            // rest of the data is unused.
            while (p < end && *p != 0) {
                lines.emplace_back(p);
                p += strlen(p) + 1;
                offset++;
            }
        }
        return lines;
    }

private:
    Reply wait_reply(uint16_t seq)
    {
        Reply got;
        got.opcode = 0;
        _w.wait_for(
            [&] {
                for (const Reply &r : replies()) {
                    // The cast makes the number wrap as the protocol's 16 bits do: request 65535
                    // is answered by 0. Without it the sum would be the int 65536 and match
                    // nothing.
                    if (r.seq == uint16_t(seq + 1)) {
                        got = r;
                        return true;
                    }
                }
                return false;
            },
            REPLY_TIMEOUT_MS);
        // After a timeout this is still the default Reply with opcode 0.
        return got;
    }

    VehicleWorld &_w;
    uint8_t _session;
    uint16_t _seq = 0;
    // The number of file transfer messages the station had received when the last request was
    // sent.
    size_t _mark = 0;
};

using card_files::copy_card;
using card_files::host_file;

// Compares whole lines, so a file matches only with its type letter, tab and exact size.
bool contains(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// A parameter pack decoded: name to value (as float), and the header's counts.
struct Pack {
    uint16_t magic = 0;
    uint16_t count = 0;
    uint16_t total = 0;
    std::map<std::string, float> values;
    // One name per record in file order. A name sent twice appears twice here but once in values,
    // so the record count is checked against this list.
    std::vector<std::string> order;
};

// Reads a 6-byte header, then records of two bytes, a name tail and a value. Each name is built on
// the one before, so records can't be decoded on their own or out of order.
Pack decode_pack(const std::vector<uint8_t> &f)
{
    Pack p;
    if (f.size() < 6) {
        ADD_FAILURE() << "pack too short";
        return p;
    }
    p.magic = uint16_t(f[0] | f[1] << 8);
    p.count = uint16_t(f[2] | f[3] << 8);
    p.total = uint16_t(f[4] | f[5] << 8);
    size_t pos = 6;
    std::string last;
    while (pos < f.size()) {
        // Zero bytes between records are padding. A record can't start with one, since its type is
        // 1 to 4.
        if (f[pos] == 0) {
            pos++;
            continue;
        }
        const uint8_t type = f[pos] & 0x0F;
        const uint8_t common = f[pos + 1] & 0x0F;
        // The name's tail is stored as its length minus one. After NTF_LED_LEN, the name
        // NTF_LED_TYPES shares 8 characters and adds 5, giving the byte 0x48.
        const uint8_t rest = uint8_t((f[pos + 1] >> 4) + 1);
        pos += 2;
        const std::string name = last.substr(0, common) + std::string(f.begin() + long(pos), f.begin() + long(pos + rest));
        pos += rest;
        float v = 0;
        if (type == 1) {
            // The cast to int8_t keeps the sign: 0xFF is -1, not 255.
            v = float(int8_t(f[pos]));
            pos += 1;
        } else if (type == 2) {
            int16_t x;
            // Values follow names of any length and may be unaligned, so they are copied out
            // rather than read through a cast pointer.
            memcpy(&x, &f[pos], 2);
            v = float(x);
            pos += 2;
        } else if (type == 3) {
            int32_t x;
            memcpy(&x, &f[pos], 4);
            v = float(x);
            pos += 4;
        } else if (type == 4) {
            memcpy(&v, &f[pos], 4);
            pos += 4;
        } else {
            ADD_FAILURE() << "bad type " << int(type) << " at " << pos;
            // The length of an unknown type isn't known, so the start of the next record can't be
            // found.
            break;
        }
        p.values[name] = v;
        p.order.push_back(name);
        last = name;
    }
    return p;
}

TEST(FtpScenario, AGroundStationListsReadsAndDecodesTheParameterPack)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        // Gives the start-up time to mount the card and write the storage backup that is looked
        // for below.
        w.sleep_ms(3000);
        FtpClient ftp(w);

        // The card's root holds the system's own folder; "@SYS" lists the system files.
        const std::vector<std::string> root = ftp.list("/");
        EXPECT_TRUE(contains(root, "DZVK")) << "root listing has no ZVK";
        // The start-up's copy of the storage image.
        EXPECT_TRUE(contains(ftp.list("/ZVK/STRG_BAK"), "FSTRG0.bak\t15360"));
        const std::vector<std::string> sys = ftp.list("@SYS");
        EXPECT_TRUE(contains(sys, "Fstorage.bin\t15360"));
        EXPECT_TRUE(contains(sys, "Fthreads.txt\t100000"));
        // An exact count: a system file added or dropped changes it, and with it the offset 12
        // that RequestsOutsideTheRulesAreRefused uses as the end of this listing.
        EXPECT_EQ(sys.size(), 12u);

        // The parameter pack, read in bursts, decodes to the parameters as the unit has them.
        uint32_t size = 0;
        const std::vector<uint8_t> pack = ftp.read_file("@PARAM/param.pck", size);
        const Pack p = decode_pack(pack);
        EXPECT_EQ(p.magic, 0x671B);
        EXPECT_EQ(p.total, ZV_Param::count_parameters());
        // Equal counts mean that the pack holds the whole parameter list and not a part of it.
        EXPECT_EQ(p.count, p.total);
        EXPECT_EQ(p.order.size(), p.count);
        for (const auto &kv : p.values) {
            float value = 0;
            ASSERT_TRUE(ZV_Param::get(kv.first.c_str(), value)) << kv.first;
            EXPECT_FLOAT_EQ(kv.second, value) << kv.first;
        }
        EXPECT_EQ(p.values.count("SYSID_THISMAV"), 1u);

        // Reading it sends the banner to the ground station.
        EXPECT_TRUE(w.gcs.saw_text_containing("Mereth-QeltorF405"));

        // A pack written back sets what it names; one whose length field is wrong changes nothing.
        const char name[] = "YAW2SRV_P";
        const float gain = 0.3f;
        std::vector<uint8_t> upload(8 + sizeof(name) - 1 + sizeof(gain));
        // Six header bytes and two record bytes. On upload the third header field is the file's
        // length, here 8 + 9 + 4 = 21, where a pack that is read has the total. Type 4 is a float,
        // and 0x80 means a 9-character name sharing nothing.
        const uint8_t head[] = {0x1B, 0x67, 1, 0, uint8_t(upload.size()), 0, 4, uint8_t((sizeof(name) - 2) << 4)};
        memcpy(upload.data(), head, sizeof(head));
        memcpy(upload.data() + sizeof(head), name, sizeof(name) - 1);
        memcpy(upload.data() + sizeof(head) + sizeof(name) - 1, &gain, sizeof(gain));
        std::vector<uint8_t> broken = upload;
        broken[4]++;
        // Turns 0.3 into about 1e38, so that the broken pack, if it were applied, would show in
        // the parameter.
        broken[upload.size() - 1] ^= 0x40;
        // The broken pack goes first, while the parameter still has the value read earlier. After
        // the good one it would be compared with the wrong value.
        for (const std::vector<uint8_t> *f : {&broken, &upload}) {
            ASSERT_TRUE(ftp.request(CreateFile, "@PARAM/param.pck").ok());
            ASSERT_TRUE(ftp.request(WriteFile, f->data(), uint8_t(f->size()), 0).ok());
            // The value is looked at after the close. The close is acknowledged for the broken
            // pack too, so its rejection shows in the parameter alone.
            ASSERT_TRUE(ftp.request(TerminateSession, nullptr, 0).ok());
            float now = 0;
            ASSERT_TRUE(ZV_Param::get(name, now));
            EXPECT_EQ(now, f == &upload ? gain : p.values.at(name));
        }

        // The board text from the read-only table.
        const std::vector<uint8_t> hwdef = ftp.read_file("@ROMFS/hwdef.dat", size);
        EXPECT_EQ(hwdef.size(), size);
        EXPECT_NE(std::string(hwdef.begin(), hwdef.end()).find("SPIDEV sdcard SPI3"), std::string::npos);
    });
}

TEST(FtpScenario, AGroundStationWritesRenamesAndRemovesFilesOnTheCard)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        w.sleep_ms(3000);
        FtpClient ftp(w);
        std::vector<uint8_t> content(1000);
        for (size_t i = 0; i < content.size(); i++) {
            // The pattern repeats every 256 bytes, which no distance between two of the 200-byte
            // blocks is a multiple of, so a block written in the wrong place changes the content.
            content[i] = uint8_t(i * 7 + 3);
        }
        ASSERT_TRUE(ftp.request(CreateDirectory, "/upload").ok());
        EXPECT_EQ(ftp.request(CreateDirectory, "/upload").nak(), FileExists);

        ASSERT_TRUE(ftp.request(CreateFile, "/upload/data.bin").ok());
        // The content must be a multiple of 200 bytes, as each write takes a full block: five
        // writes, the last at 800.
        for (uint32_t ofs = 0; ofs < content.size(); ofs += 200) {
            const Reply r = ftp.request(WriteFile, &content[ofs], 200, ofs);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.offset, ofs);
        }
        // A repeated write (its reply lost) is answered again and not written twice.
        EXPECT_TRUE(ftp.repeat_last(WriteFile, &content[800], 200, 800).ok());
        // Reading from a file open for writing is refused.
        EXPECT_EQ(ftp.request(ReadFile, nullptr, 100, 0).nak(), Fail);
        ASSERT_TRUE(ftp.request(TerminateSession, nullptr, 0).ok());

        // Read back whole, with its CRC.
        uint32_t size = 0;
        EXPECT_EQ(ftp.read_file("/upload/data.bin", size), content);
        EXPECT_EQ(size, content.size());
        const Reply crc = ftp.request(CalcFileCRC32, "/upload/data.bin");
        ASSERT_TRUE(crc.ok());
        EXPECT_EQ(crc.u32(), crc_crc32(0, content.data(), uint32_t(content.size())));

        // A burst of the 1000 bytes in 239-byte packets ends with end of file at 1000.
        ASSERT_TRUE(ftp.request(OpenFileRO, "/upload/data.bin").ok());
        // Four full packets cover 956 bytes and the fifth the other 44. The file stays open
        // afterwards, so session 1 still holds the unit when session 2 asks.
        const std::vector<Reply> b = ftp.burst(0);
        ASSERT_EQ(b.size(), 6u);
        const uint32_t offsets[] = {0, 239, 478, 717, 956, 1000};
        for (size_t i = 0; i < b.size(); i++) {
            EXPECT_EQ(b[i].offset, offsets[i]) << i;
        }
        EXPECT_EQ(b[4].size, 44);
        EXPECT_EQ(b[5].nak(), EndOfFile);

        // Another session within 3 s is turned away; after 3 s of silence it takes over.
        ftp.set_session(2);
        EXPECT_EQ(ftp.request(OpenFileRO, "/upload/data.bin").nak(), InvalidSession);
        w.sleep_ms(3100);
        EXPECT_TRUE(ftp.request(OpenFileRO, "/upload/data.bin").ok());
        EXPECT_TRUE(ftp.request(TerminateSession, nullptr, 0).ok());

        // Both paths go in one request, split by a null: 16 + 1 + 17 = 34 bytes without the final
        // terminator. The pointer form of request is needed, as a string made from this array
        // would end at the first null.
        const char names[] = "/upload/data.bin\0/upload/moved.bin";
        ASSERT_TRUE(ftp.request(Rename, names, uint8_t(sizeof(names) - 1)).ok());
        EXPECT_EQ(ftp.request(OpenFileRO, "/upload/data.bin").nak(), FileNotFound);
        EXPECT_TRUE(contains(ftp.list("/upload"), "Fmoved.bin\t1000"));

        // The host's own tools find the card clean and the file as it was sent.
        const std::string image = copy_card(w.card());
        const fs_test::CommandResult fsck = fs_test::fsck_check(image);
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        const std::string copy = fs_test::scratch_path("moved.bin");
        const fs_test::CommandResult mcopy = fs_test::mtools("mcopy -n", image, "::/upload/moved.bin " + copy);
        EXPECT_EQ(mcopy.status, 0) << mcopy.output;
        EXPECT_EQ(host_file(copy), content);
        unlink(copy.c_str());
        unlink(image.c_str());
        EXPECT_TRUE(ftp.request(RemoveFile, "/upload/moved.bin").ok());
        EXPECT_EQ(ftp.request(RemoveFile, "/upload/moved.bin").nak(), FileNotFound);
        EXPECT_TRUE(ftp.list("/upload").empty());
    });
}

TEST(FtpScenario, RequestsOutsideTheRulesAreRefused)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        w.sleep_ms(3000);
        FtpClient ftp(w);
        EXPECT_EQ(ftp.request(OpenFileRO, "/missing.txt").nak(), FileNotFound);
        const Reply missing = ftp.request(OpenFileRO, "/missing.txt");
        // The refusal is the code alone, without an errno byte.
        EXPECT_EQ(missing.size, 1);

        // A size field past the data, and a path whose length is not the size.
        char path[239] = "/x";
        EXPECT_EQ(ftp.request(OpenFileRO, path, 240).nak(), InvalidDataSize);
        // Three bytes take in the null after "/x", so the path is 2 long where the size says 3.
        EXPECT_EQ(ftp.request(OpenFileRO, path, 3).nak(), InvalidDataSize);

        // Paths with ".." go nowhere, whatever the prefix.
        for (const char *path : {"/../etc/passwd", "@SYS/../ZVK", "/ZVK/../../x", "@ROMFS/.."}) {
            const Reply r = ftp.request(OpenFileRO, path);
            EXPECT_EQ(r.nak(), FailErrno) << path;
            EXPECT_EQ(r.data.size() > 1 ? r.data[1] : 0, EACCES) << path;
        }
        EXPECT_EQ(ftp.request(ListDirectory, "/..").nak(), FailErrno);

        // System files cannot be written; a listing past its end is the end of the file.
        EXPECT_EQ(ftp.request(CreateFile, "@SYS/storage.bin").data.at(1), EROFS);
        // The std::string is needed: a plain literal followed by 12 would pick the pointer
        // overload and send 12 as the size, with offset 0.
        EXPECT_EQ(ftp.request(ListDirectory, std::string("@SYS"), 12).nak(), EndOfFile);
        // No file has been opened successfully in this test, so there is nothing to read from.
        EXPECT_EQ(ftp.request(ReadFile, nullptr, 10).nak(), FileNotFound);
        EXPECT_EQ(ftp.request(TruncateFile, "/x").nak(), Fail);
    });
}

TEST(FtpScenario, TheFlashImageComesInBurstsWithTheStorageBlanked)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        w.sleep_ms(3000);
        FtpClient ftp(w);
        uint32_t size = 0;
        const uint64_t start_us = w.now_us();
        const std::vector<uint8_t> image = ftp.read_file("@SYS/flash.bin", size);
        const double seconds = double(w.now_us() - start_us) * 1e-6;
        // Stops here on a wrong length, as the comparison below indexes the flash by the image's
        // size.
        ASSERT_EQ(image.size(), size_t(mcu::flash::SIZE));
        printf("flash.bin: %zu bytes in %.1f s of board time\n", image.size(), seconds);
        const uint8_t *flash = mcu::flash::pointer(mcu::flash::BASE);
        // Sectors 1 and 2 (16 KB each from 0x4000) hold the storage lines, signing key included.
        const size_t storage_start = 0x4000;
        const size_t storage_end = 0xC000;
        bool stored = false;
        for (size_t i = storage_start; i < storage_end; i++) {
            // Erased flash reads 0xFF, so any other byte proves there was something to blank.
            stored = stored || flash[i] != 0xFF;
        }
        EXPECT_TRUE(stored) << "the storage sectors are empty: the test shows nothing";
        for (size_t i = 0; i < image.size(); i++) {
            // Blanked bytes are expected as 0, not as the 0xFF of erased flash. Outside the two
            // sectors the image must equal the flash itself.
            const uint8_t want = (i >= storage_start && i < storage_end) ? 0 : flash[i];
            if (image[i] != want) {
                ADD_FAILURE() << "byte " << i;
                // One mismatch is enough; a shifted image could otherwise report up to a million
                // bytes.
                break;
            }
        }
    });
}

} // namespace
