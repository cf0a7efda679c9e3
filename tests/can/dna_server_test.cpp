// The node-id allocation server over the board's storage: its database, the allocation
// exchange in parts, and the checks of nodes heard.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/can/ZV_DroneCAN.h"
#include "core/can/ZV_DroneCAN_DNA_Server.h"
#include "core/storage/StorageManager.h"
#include "tests/can/can_test_support.h"
#include "tests/can/dronecan_test_access.h"

namespace {

using Allocation = dsdl::uavcan_protocol_dynamic_node_id_Allocation;
using DNA = ZV_DroneCAN_DNA_Server;

constexpr uint8_t OWN_ID = 10;

struct Uid {
    uint8_t b[16];
};

Uid uid(uint8_t seed)
{
    Uid u;
    for (uint8_t i = 0; i < 16; i++) {
        u.b[i] = uint8_t(seed * 31 + i);
    }
    return u;
}

Allocation part(const uint8_t *bytes, uint8_t len, bool first, uint8_t preferred = 0)
{
    Allocation a = {};
    a.node_id = preferred;
    a.first_part_of_unique_id = first;
    a.unique_id.len = len;
    memcpy(a.unique_id.data, bytes, len);
    return a;
}

class DnaServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        can_test::power_up();
        StorageManager::erase();
        DNA::reset_boot_flag();
    }

    // The id the server hands out to a node asking in 6, 6 and 4 bytes 100 ms apart.
    static uint8_t allocate(DNA &s, const Uid &u, uint32_t &t_ms, uint8_t preferred = 0)
    {
        Allocation answer;
        const uint8_t sizes[] = {6, 6, 4};
        uint8_t off = 0;
        for (uint8_t i = 0; i < 3; i++) {
            t_ms += 100;
            if (!s.collect_allocation(t_ms, 0, part(&u.b[off], sizes[i], i == 0, preferred), answer)) {
                return 255;
            }
            off = uint8_t(off + sizes[i]);
            EXPECT_EQ(answer.unique_id.len, off);
            if (off < 16) {
                EXPECT_EQ(answer.node_id, 0);
            }
        }
        return answer.node_id;
    }

    ZV_DroneCAN node{0};
    const Uid own = uid(200);
};

TEST_F(DnaServer, StartClearsAForeignDatabaseAndRegistersTheOwnNode)
{
    StorageAccess area(StorageManager::StorageCANDNA);
    area.write_uint16(0, 0x1234);
    area.write_byte(2 + 7 * 50, 0x55);
    DNA s(node);
    ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
    EXPECT_EQ(area.read_uint16(0), DNA::FORMAT_MARKER);
    EXPECT_FALSE(s.is_occupied(50));
    EXPECT_TRUE(s.is_occupied(OWN_ID));
    EXPECT_TRUE(s.is_verified(OWN_ID));
    EXPECT_EQ(s.getNodeIDForUniqueID(own.b, 16), OWN_ID);

    // The own record: the folded FNV-1a hash and its check byte, at 2 + 7 x id.
    DNA::NodeData rec;
    ASSERT_TRUE(area.read_block(&rec, 2 + 7 * OWN_ID, 7));
    DNA::NodeData expect;
    DNA::getHash(expect, own.b, 16);
    EXPECT_EQ(memcmp(&rec, &expect, 7), 0);
    char text[50];
    EXPECT_TRUE(s.prearm_check(text, sizeof(text)));
}

TEST_F(DnaServer, HashIsTheFoldedFnv1aOfAllSixteenBytes)
{
    // FNV-1a 64 of sixteen zero bytes is 0x88201FB960FF6465; its top byte 0x88 folded into
    // the low byte gives ...60FF64ED, kept as six bytes, least significant first.
    const uint8_t zero[16] = {};
    DNA::NodeData d;
    DNA::getHash(d, zero, 16);
    const uint8_t expect[6] = {0xED, 0x64, 0xFF, 0x60, 0xB9, 0x1F};
    EXPECT_EQ(memcmp(d.hwid_hash, expect, 6), 0);
}

TEST_F(DnaServer, FreeIdSearch)
{
    DNA s(node);
    ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
    uint32_t t = 1000;
    struct Row {
        uint8_t preferred;
        uint8_t expect;
    };
    // Preferred 0 starts at the top; a taken id gives the next one up, else down; 126 and
    // 127 (the field is 7 bits) start at 125.
    const Row rows[] = {{0, 125}, {0, 124}, {125, 123}, {40, 40}, {40, 41}, {127, 122}, {126, 121}, {OWN_ID, 11}};
    uint8_t seed = 1;
    for (const Row &r : rows) {
        EXPECT_EQ(allocate(s, uid(seed++), t, r.preferred), r.expect) << int(r.preferred);
    }
    char text[50];
    EXPECT_TRUE(s.prearm_check(text, sizeof(text))) << text;
}

TEST_F(DnaServer, AllocationInPartsAndTheFollowUpWindow)
{
    DNA s(node);
    ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
    const Uid u = uid(7);
    Allocation answer;
    // A follow-up with nothing collected, and a first part within a collection, are ignored.
    EXPECT_FALSE(s.collect_allocation(1000, 0, part(u.b, 6, false), answer));
    EXPECT_TRUE(s.collect_allocation(1100, 0, part(u.b, 6, true), answer));
    EXPECT_FALSE(s.collect_allocation(1200, 0, part(u.b, 6, true), answer));
    // 600 ms later the follow-up is stale: the collection must start again.
    EXPECT_FALSE(s.collect_allocation(1800, 0, part(&u.b[6], 6, false), answer));
    // Only anonymous nodes ask.
    EXPECT_FALSE(s.collect_allocation(1900, 33, part(u.b, 6, true), answer));
    // More than 16 bytes in all clears the collection without an answer.
    EXPECT_TRUE(s.collect_allocation(2000, 0, part(u.b, 6, true), answer));
    EXPECT_TRUE(s.collect_allocation(2100, 0, part(u.b, 6, false), answer));
    EXPECT_FALSE(s.collect_allocation(2200, 0, part(u.b, 6, false), answer));

    uint32_t t = 3000;
    const uint8_t id = allocate(s, u, t);
    EXPECT_EQ(id, 125);
    // Asking again gives the id stored for the unique id.
    EXPECT_EQ(allocate(s, u, t, 50), 125);
}

TEST_F(DnaServer, IdsKeptAcrossARestart)
{
    uint8_t first;
    {
        DNA s(node);
        ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
        uint32_t t = 1000;
        first = allocate(s, uid(3), t, 60);
        EXPECT_EQ(first, 60);
    }
    DNA::reset_boot_flag();
    DNA again(node);
    ASSERT_TRUE(again.init(own.b, 16, OWN_ID));
    EXPECT_TRUE(again.is_occupied(60));
    uint32_t t = 5000;
    EXPECT_EQ(allocate(again, uid(3), t), first);
    EXPECT_EQ(allocate(again, uid(4), t, 60), 61);
}

TEST_F(DnaServer, OptionBitZeroClearsTheDatabaseOnceAndIsSaved)
{
    {
        DNA s(node);
        ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
        uint32_t t = 1000;
        EXPECT_EQ(allocate(s, uid(3), t, 60), 60);
    }
    DroneCANTestAccess::set_options(node, ZV_DroneCAN::OPTION_DNA_CLEAR_DATABASE | ZV_DroneCAN::OPTION_USE_ACTUATOR_PWM);
    DNA s(node);
    ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
    EXPECT_FALSE(s.is_occupied(60));
    EXPECT_TRUE(s.is_occupied(OWN_ID));
    EXPECT_EQ(DroneCANTestAccess::options(node), ZV_DroneCAN::OPTION_USE_ACTUATOR_PWM);
}

TEST_F(DnaServer, NodeChecksAndTheirPrearmTexts)
{
    DNA s(node);
    ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
    char text[50] = {};

    // A node with a fixed id is registered from its node information.
    dsdl::uavcan_protocol_GetNodeInfo_Response info = {};
    memcpy(info.hardware_version.unique_id, uid(9).b, 16);
    const char name[] = "com.example.longname.gps";
    info.name.len = uint8_t(strlen(name));
    memcpy(info.name.data, name, info.name.len);
    s.handle_node_info(42, info);
    EXPECT_TRUE(s.is_occupied(42));
    EXPECT_TRUE(s.is_verified(42));
    EXPECT_EQ(s.getNodeIDForUniqueID(uid(9).b, 16), 42);

    // Another unique id answering for 42: a duplicate, its name cut to 15 characters.
    memcpy(info.hardware_version.unique_id, uid(10).b, 16);
    s.handle_node_info(42, info);
    EXPECT_FALSE(s.prearm_check(text, sizeof(text)));
    EXPECT_STREQ(text, "Duplicate Node com.example.lon../42!");
    DroneCANTestAccess::set_options(node, ZV_DroneCAN::OPTION_DNA_IGNORE_DUPLICATE_NODE);
    EXPECT_TRUE(s.prearm_check(text, sizeof(text)));
    DroneCANTestAccess::set_options(node, 0);

    // A node reporting bad health; healthy again clears the state.
    dsdl::uavcan_protocol_NodeStatus st = {};
    st.health = dsdl::uavcan_protocol_NodeStatus::HEALTH_CRITICAL;
    s.handle_node_status(42, st);
    EXPECT_FALSE(s.prearm_check(text, sizeof(text)));
    EXPECT_STREQ(text, "Node 42 unhealthy!");
    DroneCANTestAccess::set_options(node, ZV_DroneCAN::OPTION_DNA_IGNORE_UNHEALTHY_NODE);
    EXPECT_TRUE(s.prearm_check(text, sizeof(text)));
    DroneCANTestAccess::set_options(node, 0);
    st.health = dsdl::uavcan_protocol_NodeStatus::HEALTH_OK;
    s.handle_node_status(42, st);
    EXPECT_TRUE(s.prearm_check(text, sizeof(text))) << text;
}

TEST_F(DnaServer, RecordsOutsideTheIdRangeAreRefused)
{
    DNA s(node);
    ASSERT_TRUE(s.init(own.b, 16, OWN_ID));
    DNA::NodeData d = {};
    EXPECT_FALSE(s.writeNodeData(d, 126));
    EXPECT_FALSE(s.readNodeData(d, 127));
    char text[50];
    EXPECT_TRUE(s.prearm_check(text, sizeof(text)));
}

} // namespace
