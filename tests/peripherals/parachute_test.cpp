// Parachute release: the enable guard, the first release time, and the arming checks.
#include <gtest/gtest.h>

#include <string>

#include "platform/notify/ZV_Notify.h"
#include "platform/peripherals/ZV_Parachute.h"
#include "platform/peripherals/ZV_Relay.h"

namespace {

// Returns the text that arming_checks() wrote when it refuses and an empty string when it passes,
// so one comparison covers the verdict and its reason. Text left in the buffer by a passing check
// is dropped.
std::string arming_failure(const ZV_Parachute &chute)
{
    char text[64] = "";
    return chute.arming_checks(sizeof(text), text) ? std::string() : std::string(text);
}

TEST(ParachuteTest, StartsDisabledOnARelayAndReleasesOnlyWhenEnabled)
{
    ZV_Parachute chute;
    // Construction alone makes the chute the one that ZV::parachute() returns; no init call comes
    // first.
    EXPECT_EQ(ZV::parachute(), &chute);
    EXPECT_FALSE(chute.enabled());
    EXPECT_EQ(chute.release_type(), ZV_Parachute::RELEASE_TYPE_RELAY);
    // The flag is static and outlives the chute, so it is cleared here to show that the refused
    // release leaves it at 0.
    ZV_Notify::flags.parachute_release = 0;

    chute.release();
    EXPECT_FALSE(chute.released());
    EXPECT_EQ(chute.release_time_ms(), 0u);
    EXPECT_EQ(ZV_Notify::flags.parachute_release, 0);

    chute.enabled(true);
    chute.release();
    EXPECT_TRUE(chute.released());
    EXPECT_EQ(ZV_Notify::flags.parachute_release, 1);
    const uint32_t first = chute.release_time_ms();
    // A release time of 0 stands for "not released", so a real release has to store something
    // else.
    EXPECT_NE(first, 0u);
    chute.release();
    EXPECT_EQ(chute.release_time_ms(), first) << "a second release keeps the first time";

    // Disabling also forgets the release time, so the chute no longer counts as released.
    chute.enabled(false);
    EXPECT_EQ(chute.release_time_ms(), 0u);
}

TEST(ParachuteTest, ArmingChecksNeedTheReleaseOutputAndAnUnreleasedChute)
{
    ZV_Relay relay;
    ZV_Parachute chute;
    EXPECT_EQ(arming_failure(chute), "") << "a disabled chute passes";

    chute.enabled(true);
    EXPECT_EQ(arming_failure(chute), "Chute has no relay");
    // The release type decides which output is looked for: a servo channel here, a relay above.
    chute.set_release_type(ZV_Parachute::RELEASE_TYPE_SERVO);
    EXPECT_EQ(arming_failure(chute), "Chute has no channel");

    chute.set_release_type(ZV_Parachute::RELEASE_TYPE_RELAY);
    // Function and pin are both set before the check is repeated. The relay is at index 2, so the
    // search goes past the unconfigured ones before it.
    relay.params(2).function.set(ZV_Relay_Params::FUNCTION_PARACHUTE);
    relay.params(2).pin.set(1002);
    EXPECT_EQ(arming_failure(chute), "");
    chute.release();
    EXPECT_EQ(arming_failure(chute), "Chute is released");
}

} // namespace
