// The parameter protocol as a ground station sees it: list, read and set.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/gcs/support/world.h"

namespace {

// One PARAM_VALUE packet unpacked into plain fields. The index is UINT16_MAX in the answer to a
// read by name or to a set, and the zero-based list position otherwise, so a test can tell the two
// kinds of answer apart.
struct Value {
    std::string name;
    float value;
    uint8_t type;
    uint16_t count;
    uint16_t index;
};

// Keeps the order in which peer.of() returns the packets. The list test relies on that order when
// it compares entry i with index i.
std::vector<Value> param_values(const ScriptedPeer &peer)
{
    std::vector<Value> ret;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_PARAM_VALUE)) {
        // The name field on the wire has 16 bytes and no terminator when the name fills it, as
        // TEST_SIXTEENCHAR does. The seventeenth byte stays zero and ends the string.
        char name[17] = {};
        mavlink_msg_param_value_get_param_id(&r->msg, name);
        ret.push_back({name, mavlink_msg_param_value_get_param_value(&r->msg),
                       mavlink_msg_param_value_get_param_type(&r->msg),
                       mavlink_msg_param_value_get_param_count(&r->msg),
                       mavlink_msg_param_value_get_param_index(&r->msg)});
    }
    return ret;
}

// Addresses system 2, component 1, the ids of the vehicle under test. An index of -1 asks by name;
// an index from 0 up asks by position.
mavlink_param_request_read_t read_request(const char *name, int16_t index)
{
    mavlink_param_request_read_t r{};
    r.target_system = 2;
    r.target_component = 1;
    copy_param_id(r.param_id, name);
    r.param_index = index;
    return r;
}

} // namespace

TEST(GcsParams, ListRequestSendsEveryParameterOnceWithCountAndIndex)
{
    run_scenario([](World &w) {
        const std::vector<std::string> names = parameter_names();
        // With an empty or very short table the comparisons below would prove little, so a minimum
        // size is demanded first.
        ASSERT_GT(names.size(), 40u);
        // Passes the first second after start, in which only direct replies go out; the list would
        // otherwise be held back.
        w.run_for(1100);
        mavlink_param_request_list_t list{2, 1};
        w.vehicle_peer.send(mavlink_msg_param_request_list_encode_status, list);
        // At four parameters per 100 ms, 8 s leaves room for 320 of them. A table that grows
        // beyond that needs a longer wait here.
        w.run_for(8000);

        std::vector<Value> got;
        for (const Value &v : param_values(w.vehicle_peer)) {
            // A value sent outside the list carries UINT16_MAX instead of a position and must not
            // shift the entries compared below.
            if (v.index != UINT16_MAX) {
                got.push_back(v);
            }
        }
        // Has to stop the test on a mismatch, because the loop uses the same i for both vectors.
        ASSERT_EQ(got.size(), names.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].index, i);
            EXPECT_EQ(got[i].count, names.size());
            EXPECT_EQ(got[i].name, names[i]);
        }
        // The value travels as a float whatever the type, so the type field is checked beside it.
        // The entries cover INT8, INT16, INT32 and REAL32.
        const std::map<std::string, std::pair<float, uint8_t>> spot = {
            {"SYSID_THISMAV", {2.0f, MAV_PARAM_TYPE_INT16}},
            {"SR1_PARAMS", {10.0f, MAV_PARAM_TYPE_INT16}},
            {"SERIAL1_BAUD", {57.0f, MAV_PARAM_TYPE_INT32}},
            {"TEST_SMALL", {3.0f, MAV_PARAM_TYPE_INT8}},
            {"TEST_GAIN", {0.5f, MAV_PARAM_TYPE_REAL32}},
            {"TEST_OFS_Y", {0.0f, MAV_PARAM_TYPE_REAL32}},
        };
        for (const Value &v : got) {
            const auto it = spot.find(v.name);
            if (it != spot.end()) {
                EXPECT_EQ(v.value, it->second.first) << v.name;
                EXPECT_EQ(v.type, it->second.second) << v.name;
            }
        }
        // A 57,600 bit/s link without flow control: at most 4 parameters per 100 ms step.
        const auto frames = w.vehicle_peer.of(MAVLINK_MSG_ID_PARAM_VALUE);
        // If a step sends at most four, frames i and i - 4 can't share one: with frames 0 to 3
        // sent at time t, frame 4 leaves no earlier than t + 100 ms. The limit of 90 ms allows 10
        // ms of jitter.
        for (size_t i = 4; i < frames.size(); i++) {
            EXPECT_GE(frames[i]->at_us - frames[i - 4]->at_us, 90000u) << i;
        }
    });
}

// One read request and its expected answer. The reply fields are looked at only when answered is
// true.
struct ReadCase {
    const char *name;
    // INT16_MAX is replaced in the test by the number of parameters, which the table doesn't know.
    int16_t index;
    bool answered;
    const char *reply_name;
    uint16_t reply_index;
};

class GcsParamRead : public testing::TestWithParam<ReadCase> {};

TEST_P(GcsParamRead, IsAnsweredFromTheIoThreadOrNotAtAll)
{
    const ReadCase c = GetParam();
    run_scenario([c](World &w) {
        const uint16_t count = uint16_t(parameter_names().size());
        // Positions run from 0 to count - 1, so count itself is the first one that doesn't exist.
        const int16_t index = c.index == INT16_MAX ? int16_t(count) : c.index;
        w.run_for(1100);
        w.gcs_peer.send(mavlink_msg_param_request_read_encode_status, read_request(c.name, index));
        w.run_for(300);
        const std::vector<Value> got = param_values(w.gcs_peer);
        if (!c.answered) {
            // A request that can't be met gets silence, not an error reply.
            EXPECT_TRUE(got.empty());
            return;
        }
        // Exactly one: a second answer to the same request fails too, and got[0] below needs an
        // element.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.reply_name);
        EXPECT_EQ(got[0].index, c.reply_index);
        EXPECT_EQ(got[0].count, count);
    });
}

// The two sixteen-character names differ only in their last letter, so the lookup has to compare
// all sixteen. The row with -2 names an existing parameter and still gets no answer: a valid name
// doesn't make up for an invalid index.
INSTANTIATE_TEST_SUITE_P(
    Table, GcsParamRead,
    testing::Values(ReadCase{"TEST_GAIN", -1, true, "TEST_GAIN", UINT16_MAX},        // by name: index 65535
                    ReadCase{"", 1, true, "SYSID_THISMAV", 1},                        // by index
                    ReadCase{"TEST_SIXTEENCHAR", -1, true, "TEST_SIXTEENCHAR", UINT16_MAX},  // no terminator
                    ReadCase{"TEST_SIXTEENCHAX", -1, false, "", 0},
                    ReadCase{"NO_SUCH", -1, false, "", 0},
                    ReadCase{"", INT16_MAX, false, "", 0},                           // one past the last
                    ReadCase{"TEST_GAIN", -2, false, "", 0}));                       // below -1: no index

// One PARAM_SET and its outcome. Being confirmed and being denied don't exclude each other: a
// refused write to an internal parameter gets the denial text and also a PARAM_VALUE with the
// value that was kept.
struct SetCase {
    const char *what;
    const char *name;
    float value;
    uint32_t board_options;
    // True when a PARAM_VALUE comes back, whichever value it carries.
    bool confirmed;
    // Expected both in the reply and in the parameter afterwards; not used when confirmed is
    // false.
    float confirmed_value;
    bool denied;
    bool stored;  // a default value is confirmed but needs no record
};

class GcsParamSet : public testing::TestWithParam<SetCase> {};

TEST_P(GcsParamSet, AppliesSavesAndConfirmsOrRefuses)
{
    const SetCase c = GetParam();
    // Static, so that the hook's lambda can read it without a capture. It is assigned in a
    // separate statement because an initialiser would run for the first case only and leave its
    // options in force for the others.
    static uint32_t options;
    options = c.board_options;
    run_scenario([c](World &w) {
        GCS_Hooks hooks;
        hooks.board_options = [] { return options; };
        w.gcs().set_hooks(hooks);
        w.run_for(1100);
        float before = 0;
        // False for a name that isn't in the table. The value before the write is kept for the
        // cases in which nothing may change.
        const bool known = ZV_Param::get(c.name, before);

        w.gcs_peer.send(mavlink_msg_param_set_encode_status, param_set(c.name, c.value));
        w.run_for(300);

        const std::vector<Value> got = param_values(w.gcs_peer);
        const std::vector<std::string> texts = w.gcs_peer.texts();
        // Searches for the whole text with the name in it, so a denial of another parameter
        // doesn't count.
        const bool denial_text =
            std::find(texts.begin(), texts.end(), std::string("Param write denied (") + c.name + ")") != texts.end();
        EXPECT_EQ(denial_text, c.denied) << c.what;
        ASSERT_EQ(got.size(), c.confirmed ? 1u : 0u) << c.what;
        float now = 0;
        // An unknown name has no value to compare; the missing reply and missing denial text were
        // already checked.
        if (!known) {
            return;
        }
        ASSERT_TRUE(ZV_Param::get(c.name, now));
        if (!c.confirmed) {
            // Exact equality also catches a NaN that slipped through, since NaN equals nothing,
            // not even itself.
            EXPECT_EQ(now, before) << c.what;
            return;
        }
        EXPECT_EQ(got[0].name, c.name);
        EXPECT_EQ(got[0].index, UINT16_MAX);
        EXPECT_FLOAT_EQ(got[0].value, c.confirmed_value) << c.what;
        EXPECT_FLOAT_EQ(now, c.confirmed_value) << c.what;
        if (c.stored) {
            // Saved: a reload from storage brings the new value back.
            zv_var_type type;
            // The lookup also fills in type, which set_float() and cast_to_float() need to treat
            // the variable correctly.
            ZV_Param *vp = ZV_Param::find(c.name, &type);
            ASSERT_NE(vp, nullptr);
            // Changes the value in memory only. Without this step the last check would pass on
            // what the set left there, even if nothing had been saved; 123 is no value in the
            // table.
            vp->set_float(123.0f, type);
            EXPECT_TRUE(vp->load()) << c.what;
            EXPECT_FLOAT_EQ(vp->cast_to_float(type), c.confirmed_value) << c.what;
        }
    });
}

// TEST_GAIN holds 0.5 from the start, so setting 0.5 is confirmed without a record. TEST_SECRET
// holds 7: without the board option a write of 1 is answered with 7 and a denial, and with bit 2
// set in the options the same write takes effect without a text.
INSTANTIATE_TEST_SUITE_P(
    Table, GcsParamSet,
    testing::Values(SetCase{"float", "TEST_GAIN", 2.25f, 0, true, 2.25f, false, true},
                    SetCase{"int8 in a float", "TEST_SMALL", 9.0f, 0, true, 9.0f, false, true},
                    SetCase{"vector element", "TEST_OFS_Z", -1.5f, 0, true, -1.5f, false, true},
                    SetCase{"16-character name", "TEST_SIXTEENCHAR", 4.0f, 0, true, 4.0f, false, true},
                    SetCase{"the value it holds", "TEST_GAIN", 0.5f, 0, true, 0.5f, false, false},
                    SetCase{"NaN", "TEST_GAIN", NAN, 0, false, 0, false, false},
                    SetCase{"infinity", "TEST_GAIN", INFINITY, 0, false, 0, false, false},
                    SetCase{"unknown name", "TEST_NOTHING", 1.0f, 0, false, 0, false, false},
                    SetCase{"internal use only", "TEST_SECRET", 1.0f, 0, true, 7.0f, true, false},
                    SetCase{"internal use with board option", "TEST_SECRET", 1.0f, 1U << 2, true, 1.0f, false, true}));
