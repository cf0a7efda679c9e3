// The record-type table and the unit and multiplier tables, without a board.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "link/logger/LogStructure.h"
#include "tests/logger/support/logger_harness.h"

namespace {

using logger_test::test_log_structure;
using logger_test::test_log_structure_count;

// The count is fixed here, so adding or removing a record type means changing this number and the
// two set sizes below with it.
TEST(LogStructureTest, EveryRowDescribesItsOwnLengthAndColumns)
{
    ASSERT_EQ(test_log_structure_count, 146);
    // Sets drop duplicates, so their sizes equal the row count only if no id and no name is used
    // twice.
    std::set<uint8_t> ids;
    std::set<std::string> names;
    std::set<char> unit_ids;
    std::set<char> mult_ids;
    for (const LogUnit &u : log_Units) {
        unit_ids.insert(u.ID);
    }
    for (const LogMultiplier &m : log_Multipliers) {
        mult_ids.insert(m.ID);
    }
    for (uint8_t i = 0; i < test_log_structure_count; i++) {
        const LogStructure &s = test_log_structure[i];
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(log_structure_valid(s));
        ids.insert(s.msg_type);
        names.insert(s.name);
        // Each character of the string is one column's unit, looked up in the unit table; the same
        // goes for the multipliers.
        for (const char *p = s.units; *p != '\0'; p++) {
            EXPECT_EQ(unit_ids.count(*p), 1u) << "unit " << *p;
        }
        for (const char *p = s.multipliers; *p != '\0'; p++) {
            EXPECT_EQ(mult_ids.count(*p), 1u) << "multiplier " << *p;
        }
    }
    EXPECT_EQ(ids.size(), 146u);
    EXPECT_EQ(names.size(), 146u);
    // The table's fixed points: its order starts with the self-describing records.
    EXPECT_STREQ(test_log_structure[0].name, "FMT");
    EXPECT_STREQ(test_log_structure[4].name, "PARM");
    EXPECT_EQ(unit_ids.size(), size_t(LOG_UNITS_COUNT));
    EXPECT_EQ(mult_ids.size(), size_t(LOG_MULTIPLIERS_COUNT));
}

TEST(LogStructureTest, FormatLengthRefusesUnknownLettersAndOverlongFormats)
{
    struct Case {
        const char *format;
        uint16_t length;
    };
    // Lengths include the three header bytes: "QBNN" is 3 + 8 + 1 + 16 + 16 = 44. "ZZZZ" would
    // need 3 + 256 = 259, more than a one-byte length holds, and gives 0. The long run of B is
    // refused for its number of letters, not its size.
    const Case cases[] = {
        {"QBNN", 44}, {"BBnNZ", 89}, {"QHHaaa", 207}, {"", 3}, {"Qx", 0}, {"QBBBBBBBBBBBBBBBB", 0}, {"ZZZZ", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(log_format_record_length(c.format), c.length) << c.format;
    }
}

// Compares all eight bytes: 0.1 stored as a float and widened is 0.10000000149011612, not the
// double nearest to 0.1, while 3600 is exact in both.
TEST(LogStructureTest, MultipliersAreSinglePrecisionConstantsWidened)
{
    struct Case {
        char id;
        double value;
    };
    const Case cases[] = {
        {'-', 0.0}, {'?', 1.0}, {'A', 0.10000000149011612}, {'B', 0.009999999776482582},
        {'F', 9.999999974752427e-07}, {'G', 1.0000000116860974e-07}, {'!', 3.5999999046325684}, {'/', 3600.0},
    };
    for (const Case &c : cases) {
        // Without the flag, an id missing from the table would pass without any comparison.
        bool found = false;
        for (const LogMultiplier &m : log_Multipliers) {
            if (m.ID == c.id) {
                found = true;
                EXPECT_EQ(memcmp(&m.multiplier, &c.value, sizeof(double)), 0) << c.id;
            }
        }
        EXPECT_TRUE(found) << c.id;
    }
}

} // namespace
