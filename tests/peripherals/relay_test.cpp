// Relays on DroneCAN hardpoints: their states for the node's refresh, the change records, and
// the arming check's pin conflicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/peripherals/ZV_Relay.h"

namespace {

// The logger callback has no context argument, so what it sees goes into a variable at namespace
// scope.
std::vector<std::pair<uint8_t, bool>> changes;
void record_change(uint8_t index, bool state)
{
    changes.push_back({index, state});
}

class RelayTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The fixture and its relay are new for each test, but this vector is not; without the
        // clear, records from one test would show up in the next.
        changes.clear();
        relay.set_change_logger(record_change);
    }
    // Writes the parameters directly, after the relay object is built, so the relay has to read
    // them when it is used rather than at construction.
    void configure(uint8_t index, int8_t function, int16_t pin)
    {
        relay.params(index).function.set(function);
        relay.params(index).pin.set(pin);
    }
    ZV_Relay relay;
};

TEST_F(RelayTest, HardpointRelayIsStoredForTheNodeAndRecordedOnceChanged)
{
    configure(1, ZV_Relay_Params::FUNCTION_RELAY, 1003);
    // The caller keeps this cursor between calls. It starts at 0 and stands at 3 once hardpoint 3
    // has been reported, so the next call searches on from there.
    uint8_t index = 0;
    uint8_t id = 0;
    uint8_t command = 0;
    // A configured pin is not enough: until set() has stored a state there is nothing to send.
    EXPECT_FALSE(relay.populate_next_command(index, id, command)) << "no hardpoint set yet";

    relay.set(1, true);
    relay.set(1, true);
    EXPECT_TRUE(relay.get(1));
    EXPECT_EQ(changes, (std::vector<std::pair<uint8_t, bool>>{{1, true}})) << "the second set changes nothing";
    // Pin 1003 comes out as hardpoint id 3, and the state true as command 1.
    ASSERT_TRUE(relay.populate_next_command(index, id, command));
    EXPECT_EQ(id, 3);
    EXPECT_EQ(command, 1);
    EXPECT_EQ(index, 3);
    // The only valid entry again, after wrapping round the others.
    ASSERT_TRUE(relay.populate_next_command(index, id, command));
    EXPECT_EQ(id, 3);

    // A toggle takes the same path as a set: the stored command becomes 0 and a second change is
    // recorded.
    relay.toggle(1);
    EXPECT_FALSE(relay.get(1));
    ASSERT_TRUE(relay.populate_next_command(index, id, command));
    EXPECT_EQ(command, 0);
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(RelayTest, OnlyPlainRelaysWithAPinAreSetByIndex)
{
    // Relay 0 has a pin but is reserved for the parachute, and relay 2 is plain but has pin -1.
    // Each lacks one of the two conditions for use by index, and 6 and 7 were not configured.
    configure(0, ZV_Relay_Params::FUNCTION_PARACHUTE, 1001);
    configure(2, ZV_Relay_Params::FUNCTION_RELAY, -1);
    EXPECT_FALSE(relay.enabled(0));
    EXPECT_TRUE(relay.function_enabled(ZV_Relay_Params::FUNCTION_PARACHUTE));
    EXPECT_FALSE(relay.enabled(2));
    EXPECT_FALSE(relay.enabled(6));
    relay.set(0, true);
    relay.set(2, true);
    relay.set(7, true);
    EXPECT_FALSE(relay.get(0));
    // A refused set leaves no change record either, so the log holds real changes.
    EXPECT_TRUE(changes.empty());
}

TEST_F(RelayTest, ArmingCheckFindsTwoRelaysOnOnePin)
{
    char text[60] = {};
    EXPECT_TRUE(relay.arming_checks(sizeof(text), text));
    configure(0, ZV_Relay_Params::FUNCTION_RELAY, 1005);
    // The functions differ on purpose: a shared pin is a conflict whatever the two relays are used
    // for. The message counts from 1, so indexes 0 and 1 appear as RELAY1 and RELAY2.
    configure(1, ZV_Relay_Params::FUNCTION_PARACHUTE, 1005);
    EXPECT_FALSE(relay.arming_checks(sizeof(text), text));
    EXPECT_STREQ(text, "pin conflict RELAY1_PIN = RELAY2_PIN");
}

} // namespace
