// The records every log starts with, read back with the independent reader.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/frame/ZV_FWVersion.h"
#include "tests/logger/support/logger_harness.h"

using namespace logger_test;

namespace {

// Announces three commands but can deliver only items 0 and 2, so the log must show the gap
// without renumbering or lowering the total.
class TwoItemMission : public ZV_Logger_MissionSource {
public:
    uint16_t num_commands() const override { return 3; }
    bool read_command(uint16_t index, mavlink_mission_item_int_t &item) const override
    {
        // Item 1 cannot be read and is left out.
        if (index == 1) {
            return false;
        }
        // Clears the whole item first, so fields not set below are zero and do not keep what the
        // caller had in them.
        item = mavlink_mission_item_int_t{};
        item.seq = index;
        item.command = uint16_t(16 + index);
        // The index shows in the last digits, so a logged latitude tells which item it came from:
        // item 2 gives 515000002.
        item.x = 515000000 + index;
        item.y = -1000000;
        item.z = 12.5f;
        return true;
    }
};

// Compares bit patterns where == would mislead: two NaNs with the same bits match, while 0.0 and
// -0.0 differ.
bool same_bits(float a, float b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Stops at the end of the log, so a log that is too short gives a shorter list and a failed
// comparison, not a read past the end.
std::vector<std::string> names_from(const LogReader &r, size_t from, size_t count)
{
    std::vector<std::string> out;
    for (size_t i = from; i < from + count && i < r.records().size(); i++) {
        out.push_back(r.records()[i].name);
    }
    return out;
}

// Starts from zero in each test, since the body runs in a forked child and the parent never
// changes its own copy.
int g_vehicle_writer_calls;

// Stands for the vehicle's own start-up records. The second argument, 26, is looked for later in
// the Rsn column of the MODE record.
void vehicle_startup_records()
{
    g_vehicle_writer_calls++;
    ZV_Logger::get_singleton()->Write_Mode(3, 26);
}

// One index, i, runs through the whole opening of the log: FMT, PARM, UNIT, MULT, FMTU, then
// free-form records. Each section has to end exactly where the next begins, so a missing or extra
// row shows up as a wrong name in a later section.
TEST(StartupWriterTest, ALogDescribesItselfBeforeAnythingElse)
{
    run_in_child([] {
        Harness h;
        set_param("LOG_DISARMED", 1);
        TwoItemMission mission;
        // The mission and the vehicle's writer are registered before init, so both are there when
        // the start-up sequence runs.
        h.logger().set_mission_source(&mission);
        h.logger().setVehicle_Startup_Writer(ZV_Logger::vehicle_startup_message_Writer(
            nullptr, [](void *) { vehicle_startup_records(); }));
        h.init();
        ASSERT_TRUE(h.run_until_started());
        EXPECT_EQ(g_vehicle_writer_calls, 1);
        const LogReader &r = h.read();
        const std::vector<LogRecord> &recs = r.records();
        size_t i = 0;

        // The loop below indexes recs without a bounds check of its own and relies on this one.
        ASSERT_GE(recs.size(), size_t(test_log_structure_count));
        for (uint8_t k = 0; k < test_log_structure_count; k++, i++) {
            const LogStructure &s = test_log_structure[k];
            // The name is asserted and the columns only expected: after a wrong name every later
            // index would be out of step, while a wrong column spoils one row.
            ASSERT_EQ(recs[i].name, "FMT") << i;
            EXPECT_EQ(recs[i].num("Type"), s.msg_type);
            EXPECT_EQ(recs[i].num("Length"), s.msg_len);
            EXPECT_EQ(recs[i].text("Name"), s.name);
            EXPECT_EQ(recs[i].text("Format"), s.format);
            EXPECT_EQ(recs[i].text("Columns"), s.labels);
        }

        // The expected rows come from walking the parameter tree itself, so the log has to list
        // the same parameters in the same order, with nothing left out.
        const std::vector<ParamEntry> params = parameter_list();
        ASSERT_GE(params.size(), 15u) << [&] { std::string s; for (auto &p : params) s += p.name + " "; return s; }();
        for (const ParamEntry &p : params) {
            ASSERT_LT(i, recs.size());
            ASSERT_EQ(recs[i].name, "PARM") << p.name;
            EXPECT_EQ(recs[i].text("Name"), p.name);
            // num widens the logged float to double; narrowing it again loses nothing, so the bits
            // can be compared.
            EXPECT_TRUE(same_bits(float(recs[i].num("Value")), p.value)) << p.name;
            EXPECT_TRUE(same_bits(float(recs[i].num("Default")), p.default_value)) << p.name;
            i++;
        }
        // The tree's own spellings and defaults, vector elements listed one by one.
        const std::vector<const LogRecord *> parms = r.named("PARM");
        // Gives nullptr for a name that was not logged, which is why the lookups below are
        // asserted before a record is used.
        auto parm = [&](const std::string &name) -> const LogRecord * {
            for (const LogRecord *rec : parms) {
                if (rec->text("Name") == name) {
                    return rec;
                }
            }
            return nullptr;
        };
        ASSERT_NE(parm("TST_B"), nullptr);
        EXPECT_FLOAT_EQ(float(parm("TST_B")->num("Default")), 1.5f);
        ASSERT_NE(parm("TST_V_Z"), nullptr);
        ASSERT_NE(parm("LOG_FILE_DSRMROT"), nullptr);
        // Setting a parameter leaves its default alone: this one was set to 1 above, and the log
        // shows value 1 beside default 0.
        EXPECT_EQ(parm("LOG_DISARMED")->num("Value"), 1);
        EXPECT_EQ(parm("LOG_DISARMED")->num("Default"), 0);

        for (uint8_t k = 0; k < LOG_UNITS_COUNT; k++, i++) {
            ASSERT_EQ(recs[i].name, "UNIT") << i;
            EXPECT_EQ(char(recs[i].num("Id")), log_Units[k].ID);
            EXPECT_EQ(recs[i].text("Label"), log_Units[k].unit);
        }
        for (uint8_t k = 0; k < LOG_MULTIPLIERS_COUNT; k++, i++) {
            ASSERT_EQ(recs[i].name, "MULT") << i;
            EXPECT_EQ(char(recs[i].num("Id")), log_Multipliers[k].ID);
            // Compared as eight raw bytes, so a multiplier that is off by its last bit fails.
            const std::vector<uint8_t> raw = recs[i].raw("Mult");
            EXPECT_EQ(memcmp(raw.data(), &log_Multipliers[k].multiplier, 8), 0);
        }
        for (uint8_t k = 0; k < test_log_structure_count; k++, i++) {
            const LogStructure &s = test_log_structure[k];
            ASSERT_EQ(recs[i].name, "FMTU") << i;
            EXPECT_EQ(recs[i].num("FmtType"), s.msg_type);
            EXPECT_EQ(recs[i].text("UnitIds"), s.units);
            EXPECT_EQ(recs[i].text("MultIds"), s.multipliers);
        }

        // System information, the mission, then the vehicle's records.
        ASSERT_LT(i, recs.size());
        EXPECT_EQ(recs[i].name, "MSG");
        // A firmware string longer than 63 characters is expected cut to 63; substr leaves a
        // shorter one as it is.
        EXPECT_EQ(recs[i].text("Message"), std::string(ZV::fwversion().fw_string).substr(0, 63));
        // Searched for, not indexed, so further records may stand between the firmware text and
        // VER.
        size_t ver = i;
        while (ver < recs.size() && recs[ver].name != "VER") {
            ver++;
        }
        ASSERT_LT(ver, recs.size());
        EXPECT_EQ(recs[ver].num("Maj"), ZV::fwversion().major);
        EXPECT_EQ(recs[ver].num("BU"), ZV::fwversion().vehicle_type);
        size_t m = ver;
        // Records without a Message column read as "<no column>", so VER and others are passed
        // over without a special case.
        while (m < recs.size() && recs[m].text("Message") != "New mission") {
            m++;
        }
        ASSERT_LT(m, recs.size());
        bool saw_rc_protocol = false;
        for (size_t k = ver; k < m; k++) {
            // rfind with position 0 tests for a prefix. The text has to come after VER and before
            // the mission.
            saw_rc_protocol = saw_rc_protocol || recs[k].text("Message").rfind("RC Protocol: ", 0) == 0;
        }
        EXPECT_TRUE(saw_rc_protocol);
        // Two CMD rows follow, for items 0 and 2, and the MODE row directly after them shows that
        // the vehicle's writer runs once the mission is done.
        EXPECT_EQ(names_from(r, m + 1, 3), (std::vector<std::string>{"CMD", "CMD", "MODE"}));
        EXPECT_EQ(recs[m + 1].num("CNum"), 0);
        EXPECT_EQ(recs[m + 2].num("CNum"), 2);
        // CTot stays at the announced 3 although only two items were written.
        EXPECT_EQ(recs[m + 2].num("CTot"), 3);
        EXPECT_EQ(recs[m + 2].num("Lat"), 515000002);
        EXPECT_EQ(recs[m + 3].num("Rsn"), 26);
    });
}

// One refusal of a record of the given type: at its nth occurrence.
struct RefuseCase {
    // Only a label for the test output; msgid and nth decide which record is refused.
    const char *stage;
    uint8_t msgid;
    // Counted from 1, because the counter is raised before it is compared.
    uint32_t nth;
};

// GoogleTest finds this by argument type and prints a case as, for example, "FMT #10" instead of
// its raw bytes.
void PrintTo(const RefuseCase &c, std::ostream *os)
{
    *os << c.stage << " #" << c.nth;
}

class StartupRetryTest : public testing::TestWithParam<RefuseCase> {};

TEST_P(StartupRetryTest, ARefusedRowIsRetriedAndNoneIsSkippedOrRepeated)
{
    const RefuseCase c = GetParam();
    run_in_child([c] {
        Harness h;
        set_param("LOG_DISARMED", 1);
        h.init();
        uint32_t seen = 0;
        bool refused = false;
        // Installed after init, which creates the memory backend. Byte 2 of a record is its type.
        // With nth 10, nine FMT records pass and the tenth is refused; from then on refused lets
        // everything through, so the retry succeeds.
        h.memory()->refuse = [&](const uint8_t *record, uint16_t) {
            if (record[2] != c.msgid || refused) {
                return false;
            }
            if (++seen == c.nth) {
                refused = true;
                return true;
            }
            return false;
        };
        ASSERT_TRUE(h.run_until_started());
        // Without this check, a case whose nth record never came would pass without having refused
        // anything.
        EXPECT_TRUE(refused);
        const LogReader &r = h.read();
        // Collects one column in log order, so comparing whole lists catches a skipped, repeated
        // or misplaced row at once.
        auto types_of = [&](const char *name, const char *column) {
            std::vector<double> out;
            for (const LogRecord *rec : r.named(name)) {
                out.push_back(rec->num(column));
            }
            return out;
        };
        std::vector<double> table_ids;
        for (uint8_t k = 0; k < test_log_structure_count; k++) {
            table_ids.push_back(test_log_structure[k].msg_type);
        }
        EXPECT_EQ(types_of("FMT", "Type"), table_ids);
        EXPECT_EQ(types_of("FMTU", "FmtType"), table_ids);
        std::vector<double> unit_ids;
        for (const LogUnit &u : log_Units) {
            // The cast through int8_t matches the signed Id column and makes the result the same
            // whether char is signed or not.
            unit_ids.push_back(double(int8_t(u.ID)));
        }
        EXPECT_EQ(types_of("UNIT", "Id"), unit_ids);
        // MULT rows are checked by number alone; the other stages compare their ids or names.
        EXPECT_EQ(r.named("MULT").size(), size_t(LOG_MULTIPLIERS_COUNT));
        std::vector<std::string> parm_names;
        for (const LogRecord *rec : r.named("PARM")) {
            parm_names.push_back(rec->text("Name"));
        }
        std::vector<std::string> expected;
        for (const ParamEntry &p : parameter_list()) {
            expected.push_back(p.name);
        }
        EXPECT_EQ(parm_names, expected);
    });
}

// FMTU is refused at its first row, where the stage has only just begun, and again at its
// twentieth.
INSTANTIATE_TEST_SUITE_P(EveryStage, StartupRetryTest,
                         testing::Values(RefuseCase{"FMT", LOG_FMT_MSG, 10}, RefuseCase{"PARM", LOG_PARM_MSG, 4},
                                         RefuseCase{"UNIT", LOG_UNIT_MSG, 5}, RefuseCase{"MULT", LOG_MULT_MSG, 7},
                                         RefuseCase{"FMTU", LOG_FMTU_MSG, 20}, RefuseCase{"FMTU", LOG_FMTU_MSG, 1}));

} // namespace
