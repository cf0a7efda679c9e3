// The parameter pack file over the test tree: what a read produces, with its options,
// prefix sharing, block alignment and defaults, and what an upload sets or refuses.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "core/filesystem/ZV_Filesystem_Param.h"
#include "tests/param/support/param_fixture.h"

namespace {

// One decoded record. The name is already complete, while shared and rest keep the two lengths
// stored in the file. The field def is set only when has_default is true.
struct Record {
    std::string name;
    uint8_t type;        // with the default bit
    uint8_t shared;
    uint8_t rest;
    uint32_t value_at;   // file offset of the (last) value
    float value;
    bool has_default;
    float def;
};

// The header words and the records after them. In a file that is read, count is the number of
// records it holds and total the number of parameters listed altogether.
struct Pack {
    uint16_t magic = 0;
    uint16_t count = 0;
    uint16_t total = 0;
    std::vector<Record> records;
};

// Reads one value by its type code: 1, 2 and 3 are integers of one, two and four bytes, and
// anything else is taken as a four-byte float. The bytes are copied out because pos need not be
// aligned.
float value_at(const std::vector<uint8_t> &f, size_t pos, uint8_t type)
{
    switch (type) {
    case 1:
        return float(int8_t(f[pos]));
    case 2: {
        int16_t v;
        memcpy(&v, &f[pos], 2);
        return float(v);
    }
    case 3: {
        int32_t v;
        memcpy(&v, &f[pos], 4);
        // A large int32 loses precision here: 16777217 becomes 16777216. Tests compare with values
        // converted to float in the same way.
        return float(v);
    }
    default: {
        float v;
        memcpy(&v, &f[pos], 4);
        return v;
    }
    }
}

// Walks the file from front to back, as each name may borrow its beginning from the name before
// it. A file without a full header fails the test and gives an empty Pack.
Pack decode(const std::vector<uint8_t> &f)
{
    Pack p;
    if (f.size() < 6) {
        ADD_FAILURE() << "no header";
        return p;
    }
    // Header words are stored low byte first, so 0x1B, 0x67 reads as 0x671B.
    p.magic = uint16_t(f[0] | f[1] << 8);
    p.count = uint16_t(f[2] | f[3] << 8);
    p.total = uint16_t(f[4] | f[5] << 8);
    std::string last;
    for (size_t pos = 6; pos < f.size();) {
        // A zero where a type is due is padding. Zeros inside names or values never get here,
        // because those are stepped over by their length.
        if (f[pos] == 0) {
            pos++;
            continue;
        }
        Record r;
        r.type = f[pos];
        // The low four bits count the characters taken from the last name, the high four the new
        // ones less one. For COMPASS_OFS_Y after COMPASS_OFS_X the byte is 0x0C: 12 shared and 1
        // new.
        r.shared = f[pos + 1] & 0x0F;
        r.rest = uint8_t((f[pos + 1] >> 4) + 1);
        // The default bit, 0x10, must be masked off before the type can choose a size.
        const uint8_t type = r.type & 0x0F;
        const uint8_t size = type == 1 ? 1 : type == 2 ? 2 : 4;
        pos += 2;
        r.name = last.substr(0, r.shared) + std::string(f.begin() + long(pos), f.begin() + long(pos + r.rest));
        pos += r.rest;
        r.value = value_at(f, pos, type);
        r.value_at = uint32_t(pos);
        pos += size;
        // With the default bit set, a second value of the same type and size follows the current
        // one.
        r.has_default = (r.type & 0x10) != 0;
        if (r.has_default) {
            r.def = value_at(f, pos, type);
            // Now points at the default, the last value of the record; the block check in the
            // tests looks at this one.
            r.value_at = uint32_t(pos);
            pos += size;
        }
        // The whole rebuilt name is kept, not just the new characters, since the next record
        // counts its prefix from the start.
        last = r.name;
        p.records.push_back(r);
    }
    return p;
}

class ParamPack : public ParamFixture {
protected:
    // The whole file, read in pieces of block bytes.
    std::vector<uint8_t> read_all(const char *name, uint32_t block = 239)
    {
        const int fd = backend.open(name, O_RDONLY, false);
        EXPECT_GE(fd, 0) << name;
        std::vector<uint8_t> out;
        // The same block length is used for every read, as the backend refuses a change of length
        // on an open file.
        std::vector<uint8_t> buf(block);
        for (;;) {
            const int32_t n = backend.read(fd, buf.data(), block);
            EXPECT_GE(n, 0);
            // Zero is the end of the file. An error also leaves the loop, so a failing read cannot
            // spin forever.
            if (n <= 0) {
                break;
            }
            // A read may return less than a block, so only the n bytes delivered are kept.
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(backend.close(fd), 0);
        return out;
    }

    // Writes bytes as an upload; the result of the close.
    int upload(const std::vector<uint8_t> &bytes)
    {
        const int fd = backend.open("param.pck", O_WRONLY, false);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(backend.write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
        // The upload is judged at close: write accepts even broken bytes, and the close result and
        // errno carry the verdict.
        return backend.close(fd);
    }

    // Every listed scalar's value, in iteration order.
    static std::vector<float> listed_values()
    {
        std::vector<float> values;
        ZV_Param::ParamToken token{};
        zv_var_type type;
        for (ZV_Param *ap = ZV_Param::first(&token, &type); ap != nullptr; ap = ZV_Param::next_scalar(&token, &type)) {
            // Converted to float like the decoded values, so both sides round alike.
            values.push_back(ap->cast_to_float(type));
        }
        return values;
    }

    ZV_Filesystem_Param backend;
};

// An upload file built record by record (no prefix sharing).
class UploadBuilder {
public:
    // Appends one record and counts it. The name must have 1 to 16 characters, because its length
    // less one has to fit in four bits.
    UploadBuilder &add(const char *name, uint8_t type, double value)
    {
        const size_t len = strlen(name);
        _body.push_back(type);
        // The low four bits stay 0, so no prefix is shared. LOG_BITMASK has 11 characters and
        // gives 0xA0.
        _body.push_back(uint8_t((len - 1) << 4));
        _body.insert(_body.end(), name, name + len);
        uint8_t v[4];
        if (type == 1) {
            v[0] = uint8_t(int8_t(value));
            _body.push_back(v[0]);
        } else if (type == 2) {
            const int16_t x = int16_t(value);
            memcpy(v, &x, 2);
            _body.insert(_body.end(), v, v + 2);
        } else if (type == 3) {
            const int32_t x = int32_t(value);
            memcpy(v, &x, 4);
            _body.insert(_body.end(), v, v + 4);
        } else {
            const float x = float(value);
            memcpy(v, &x, 4);
            _body.insert(_body.end(), v, v + 4);
        }
        _count++;
        return *this;
    }
    // Appends bytes as they are without counting a record. That suits padding; a record written
    // this way needs count_adjust in bytes().
    UploadBuilder &raw(std::initializer_list<uint8_t> bytes)
    {
        _body.insert(_body.end(), bytes);
        return *this;
    }
    // Puts the header in front of the body. The adjustments change only the header fields, so a
    // test can make them disagree with the body.
    std::vector<uint8_t> bytes(int length_adjust = 0, int count_adjust = 0) const
    {
        const uint16_t n = uint16_t(_count + count_adjust);
        // In an upload the third header word is the length of the whole file, header included, and
        // not a parameter total.
        const uint16_t len = uint16_t(6 + _body.size() + length_adjust);
        std::vector<uint8_t> f(6 + _body.size());
        f[0] = 0x1B;
        f[1] = 0x67;
        f[2] = uint8_t(n);
        f[3] = uint8_t(n >> 8);
        f[4] = uint8_t(len);
        f[5] = uint8_t(len >> 8);
        std::copy(_body.begin(), _body.end(), f.begin() + 6);
        return f;
    }

private:
    std::vector<uint8_t> _body;
    uint16_t _count = 0;
};

TEST_F(ParamPack, TheFileHoldsEveryListedParameterWithItsValue)
{
    tree::vehicle().ins.rate.set(1234);
    tree::vehicle().compass.ofs.set(Vector3f(1.5f, -2.0f, 3.25f));
    // Being 2^24 + 1, it rounds to the same float in the file and in listed_values().
    tree::vehicle().ins.big.set(16777217);  // not exact as a float
    const Pack p = decode(read_all("param.pck"));
    const std::vector<std::string> names = listing();
    const std::vector<float> values = listed_values();
    EXPECT_EQ(p.magic, 0x671B);
    EXPECT_EQ(p.total, names.size());
    EXPECT_EQ(p.count, names.size());
    ASSERT_EQ(p.records.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(p.records[i].name, names[i]);
        EXPECT_EQ(p.records[i].value, values[i]) << names[i];
        EXPECT_FALSE(p.records[i].has_default);
    }
    // Consecutive vector elements share all but their last character.
    for (size_t i = 0; i + 1 < p.records.size(); i++) {
        if (p.records[i].name == "COMPASS_OFS_X") {
            EXPECT_EQ(p.records[i + 1].name, "COMPASS_OFS_Y");
            EXPECT_EQ(p.records[i + 1].shared, 12);
            EXPECT_EQ(p.records[i + 1].rest, 1);
        }
    }
    struct stat st;
    ASSERT_EQ(backend.stat("param.pck", &st), 0);
    // stat() gives 12 bytes for each listed parameter, a figure worked out from their number and
    // not from the records' real lengths.
    EXPECT_EQ(st.st_size, off_t(names.size() * 12));
}

TEST_F(ParamPack, StartAndCountPickASliceAndBadOptionsFailTheOpen)
{
    const std::vector<std::string> names = listing();
    // The slice below reaches index 7, so the list must be longer than that.
    ASSERT_GT(names.size(), 8u);
    const Pack p = decode(read_all("param.pck?start=5&count=3"));
    // The count follows the slice, while the total still covers the whole list.
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.total, names.size());
    ASSERT_EQ(p.records.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(p.records[i].name, names[5 + i]);
    }
    // Unknown text between the options is passed over.
    EXPECT_EQ(decode(read_all("param.pck?xx&count=2")).records.size(), 2u);

    for (const char *bad : {"param.pck?start=100000", "param.pck?count=65535", "param.pck?withdefaults=2",
                            "param.pck?start="}) {
        // Cleared for each row, so an EINVAL left by the row before cannot pass for this one.
        errno = 0;
        EXPECT_EQ(backend.open(bad, O_RDONLY, false), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    errno = 0;
    EXPECT_EQ(backend.open("params.pck", O_RDONLY, false), -1);
    // A wrong file name is told apart from wrong options: ENOENT here, EINVAL above.
    EXPECT_EQ(errno, ENOENT);
    // A start at or past the end is refused at the first read.
    char opts[40];
    // Indexes run from 0, so the number of names is the first start past the end. It is a
    // well-formed number, which is why the open still succeeds.
    snprintf(opts, sizeof(opts), "param.pck?start=%u", unsigned(names.size()));
    const int fd = backend.open(opts, O_RDONLY, false);
    ASSERT_GE(fd, 0);
    uint8_t buf[64];
    EXPECT_EQ(backend.read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EINVAL);
    backend.close(fd);
}

TEST_F(ParamPack, SmallBlocksNeverSplitAValueAndRereadsAreExact)
{
    // The reference values, read in blocks far larger than a record.
    const std::vector<uint8_t> whole = read_all("param.pck", 4096);
    for (uint32_t block : {64u, 17u, 239u}) {
        const std::vector<uint8_t> f = read_all("param.pck", block);
        const Pack p = decode(f);
        const Pack ref = decode(whole);
        ASSERT_EQ(p.records.size(), ref.records.size()) << block;
        for (size_t i = 0; i < p.records.size(); i++) {
            const Record &r = p.records[i];
            const uint8_t size = (r.type & 0x0F) == 1 ? 1 : (r.type & 0x0F) == 2 ? 2 : 4;
            // The first and last byte of a value must fall in the same block. With blocks of 17, a
            // four-byte value at offset 15 would end at 18, in the next block, so padding has to
            // move it on.
            EXPECT_EQ(r.value_at / block, (r.value_at + size - 1) / block) << r.name << " block " << block;
            EXPECT_EQ(r.value, ref.records[i].value);
        }
        // Blocks this small force padding somewhere, which shows as a longer file.
        if (block == 17) {
            EXPECT_GT(f.size(), whole.size()) << "no padding at all with 17-byte blocks";
        }
    }

    // A block read again (a lost reply) gives the same bytes; another length is refused.
    const int fd = backend.open("param.pck", O_RDONLY, false);
    ASSERT_GE(fd, 0);
    uint8_t a[64], b[64];
    ASSERT_EQ(backend.read(fd, a, 64), 64);
    ASSERT_EQ(backend.read(fd, a, 64), 64);
    // Goes back to the start of the second block, which then has to be produced again with the
    // same bytes.
    ASSERT_EQ(backend.lseek(fd, 64, SEEK_SET), 64);
    ASSERT_EQ(backend.read(fd, b, 64), 64);
    EXPECT_EQ(memcmp(a, b, 64), 0);
    // The first read fixed the block length at 64, so 32 is refused.
    EXPECT_EQ(backend.read(fd, a, 32), -1);
    EXPECT_EQ(errno, EINVAL);
    // Seeking from the end is not supported.
    EXPECT_EQ(backend.lseek(fd, 0, SEEK_END), -1);
    backend.close(fd);
}

TEST_F(ParamPack, WithDefaultsOnlyChangedParametersCarryTheirDefault)
{
    tree::vehicle().sysid.set(7);  // default 2
    const Pack p = decode(read_all("param.pck?withdefaults=1"));
    // This number marks a file that may carry defaults; without the option it is 0x671B.
    EXPECT_EQ(p.magic, 0x671C);
    bool seen = false;
    for (const Record &r : p.records) {
        if (r.name == "SYSID_THISMAV") {
            seen = true;
            EXPECT_TRUE(r.has_default);
            EXPECT_EQ(r.value, 7.0f);
            EXPECT_EQ(r.def, 2.0f);
        } else if (r.name == "LOG_BITMASK") {
            EXPECT_FALSE(r.has_default);
            // Left at its default, so the type byte is the bare 3 without the 0x10 bit.
            EXPECT_EQ(r.type, 3);
        }
    }
    // Without this the test would pass even if the changed parameter were missing from the file.
    EXPECT_TRUE(seen);
}

TEST_F(ParamPack, AnUploadSetsAndStoresWhatItNames)
{
    const uint64_t delayed = param_test::delayed_us();
    // The upload mixes ordinary records with padding and an unknown name; neither makes the close
    // fail, and the records after them are still applied.
    const std::vector<uint8_t> f = UploadBuilder()
                                       .add("SYSID_THISMAV", 2, 42)
                                       .raw({0, 0})  // padding between records
                                       .add("START_LATITUDE", 4, -35.25f)
                                       .add("NO_SUCH_PARAM", 3, 5)
                                       .add("LOG_BITMASK", 3, 16777217)
                                       .add("INS_RATE", 4, 7.9f)  // an int16 from a float
                                       .bytes();
    EXPECT_EQ(upload(f), 0);
    EXPECT_EQ(tree::vehicle().sysid.get(), 42);
    EXPECT_FLOAT_EQ(tree::vehicle().start_lat.get(), -35.25f);
    EXPECT_EQ(tree::vehicle().log_bitmask.get(), 16777217) << "int32 into int32 is exact";
    // The fraction is cut off, not rounded: 7.9 becomes 7.
    EXPECT_EQ(tree::vehicle().ins.rate.get(), 7);
    EXPECT_EQ(param_test::delayed_us(), delayed) << "no enable changed: one pass, no wait";

    // Stored at once: a fresh load finds the values.
    tree::vehicle().sysid.set(1);
    ZV_Param::load_all();
    EXPECT_EQ(tree::vehicle().sysid.get(), 42);
}

TEST_F(ParamPack, ABrokenUploadChangesNothing)
{
    // Two sound records for parameters still at their defaults, 2 and 0, which the checks below
    // look for.
    const UploadBuilder good = UploadBuilder().add("SYSID_THISMAV", 2, 42).add("START_LATITUDE", 4, 1.0f);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"length field too short", good.bytes(-1)},
        {"length field too long", good.bytes(+1)},
        {"more records than the file holds", good.bytes(0, +1)},
        {"too short for a header", {0x1B, 0x67, 0, 0, 5}},
    };
    // A record running past the end of the file.
    {
        std::vector<uint8_t> f = good.bytes();
        // Cuts the last float from four bytes to two.
        f.resize(f.size() - 2);
        // The length field is corrected to match, 41 after the cut, so that the short value is the
        // only thing wrong. One byte is enough for a length below 256.
        f[4] = uint8_t(f.size());
        cases.push_back({"truncated value", f});
    }
    // A shared prefix longer than the previous name, and types without a value size.
    cases.push_back({"shared prefix past the previous name",
                     UploadBuilder().add("SYSID_THISMAV", 2, 42).raw({2, 0x0F | (0 << 4), 'X', 1, 0}).bytes(0, 1)});
    // The raw record is not counted by the builder, so bytes(0, 1) adds it to the header count.
    // The record itself is then what gets refused.
    cases.push_back({"type 5", UploadBuilder().add("SYSID_THISMAV", 2, 42).raw({5, 0x00, 'X', 1}).bytes(0, 1)});
    // 0x12 is an int16 with the default bit, in a file whose header does not announce defaults.
    cases.push_back({"a default bit", UploadBuilder().add("SYSID_THISMAV", 2, 42).raw({0x12, 0x00, 'X', 1, 0, 1, 0}).bytes(0, 1)});
    {
        std::vector<uint8_t> f = good.bytes();
        f[1] = 0x1C;
        cases.push_back({"file with defaults", f});
    }
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(upload(c.bytes), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        // Where a sound SYSID_THISMAV record comes before the broken part, it must not be applied
        // either: the file is checked as a whole before anything is set.
        EXPECT_EQ(tree::vehicle().sysid.get(), 2) << c.what;
        EXPECT_EQ(tree::vehicle().start_lat.get(), 0.0f) << c.what;
    }
}

TEST_F(ParamPack, SwitchingAnEnableOnParsesTheFileAgainAfterAWait)
{
    // The enable must start at 0, since it is the change to 1 that calls for a second pass.
    ASSERT_EQ(tree::vehicle().ins.hntch.enable.get(), 0);
    const uint64_t delayed = param_test::delayed_us();
    EXPECT_EQ(upload(UploadBuilder().add("INS_HNTCH_ENABLE", 1, 1).add("INS_HNTCH_FREQ", 4, 80).bytes()), 0);
    EXPECT_EQ(tree::vehicle().ins.hntch.enable.get(), 1);
    // The frequency from the same file has arrived too, so one upload can both switch a group on
    // and fill it in.
    EXPECT_FLOAT_EQ(tree::vehicle().ins.hntch.freq.get(), 80.0f);
    EXPECT_GT(param_test::delayed_us(), delayed) << "a second pass after a wait";
}

TEST_F(ParamPack, ReadingAnUploadAndLimitsOfOpenFiles)
{
    const int w = backend.open("param.pck", O_WRONLY, false);
    ASSERT_GE(w, 0);
    uint8_t buf[16];
    // A file opened for upload cannot be read.
    EXPECT_EQ(backend.read(w, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EINVAL);
    int fds[3];
    for (int &fd : fds) {
        fd = backend.open("param.pck", O_RDONLY, false);
        ASSERT_GE(fd, 0);
    }
    // With the upload and three reads open, one more open is refused.
    EXPECT_EQ(backend.open("param.pck", O_RDONLY, false), -1);
    EXPECT_EQ(errno, ENFILE);
    // Closing the reads works as usual after the refused open.
    for (int fd : fds) {
        EXPECT_EQ(backend.close(fd), 0);
    }
    // An empty upload is not a parameter file.
    EXPECT_EQ(backend.close(w), -1);
}

} // namespace
