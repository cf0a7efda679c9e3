// The do-commands the mission carries out itself, and the commands' display names.
#include <string.h>

#include "core/rc/RC_Channels.h"
#include "core/hal/ZV_HAL.h"
#include "link/mission/ZV_Mission.h"

namespace {

// Pairs a command number with a name held as a string literal, so nothing has to be freed.
struct CommandName {
    uint16_t id;
    const char *name;
};

// Searched from the front by type(), so the order does not matter for the result as long as each
// id appears once.
const CommandName command_names[] = {
    {16, "WP"}, {17, "LoitUnlim"}, {18, "LoitTurns"}, {19, "LoitTime"}, {20, "RTL"}, {21, "Land"},
    {22, "Takeoff"}, {30, "ContinueAndChangeAlt"}, {31, "LoitAltitude"}, {82, "SplineWP"},
    {83, "AltitudeWait"}, {84, "VTOLTakeoff"}, {85, "VTOLLand"}, {92, "GuidedEnable"}, {93, "Delay"},
    {112, "CondDelay"}, {114, "CondDist"}, {115, "CondYaw"}, {177, "Jump"}, {178, "ChangeSpeed"},
    {179, "SetHome"}, {181, "SetRelay"}, {182, "RepeatRelay"}, {183, "SetServo"}, {184, "RepeatServo"},
    {189, "LandStart"}, {191, "Go Around"}, {193, "PauseContinue"}, {194, "SetReverse"}, {201, "SetROI"},
    {202, "DigiCamCfg"}, {203, "DigiCamCtrl"}, {205, "MountControl"}, {206, "SetCamTrigDst"},
    {207, "FenceEnable"}, {208, "Parachute"}, {210, "InvertedFlight"}, {212, "AutoTuneEnable"},
    {213, "SetYawSpd"}, {215, "SetRepeatDist"}, {216, "Sprayer"}, {217, "Scripting"}, {218, "AuxFunction"},
    {222, "GuidedLimits"}, {223, "EngineControl"}, {531, "SetCameraZoom"}, {532, "SetCameraFocus"},
    {534, "SetCameraSource"}, {600, "Tag"}, {601, "JumpToTag"}, {1000, "GimbalPitchYaw"},
    {2000, "ImageStartCapture"}, {2001, "ImageStopCapture"}, {2500, "VideoStartCapture"},
    {2501, "VideoStopCapture"}, {3000, "VTOLTransition"}, {42600, "Winch"}, {42703, "NavAttitudeTime"},
};

} // namespace

// Never returns null, so the result can go straight into a formatted message.
const char *ZV_Mission::Mission_Command::type(uint16_t id)
{
    for (const CommandName &c : command_names) {
        if (c.id == id) {
            return c.name;
        }
    }
    return "?";
}

const char *ZV_Mission::Mission_Command::type() const
{
    return type(id);
}

bool ZV_Mission::start_command_do_aux_function(const Mission_Command &cmd)
{
    uint16_t function;
    // Bytes 0 and 1 hold the function number in the processor's own byte order and byte 2 the
    // switch position. Copying avoids an unaligned read through a cast pointer.
    memcpy(&function, &cmd.content.bytes[0], 2);
    const uint8_t position = cmd.content.bytes[2];
    // Tested before the cast to the enum below, so a position above HIGH stops here and nothing is
    // run.
    if (position > uint8_t(RC_Channel::AuxSwitchPos::HIGH)) {
        return false;
    }
    RC_Channels *channels = RC_Channels::get_singleton();
    // Channel 0 merely provides an object to run the function through; the position comes from the
    // command and not from that channel's input. When no channel exists, nothing is run and the
    // result is still true.
    RC_Channel *c = channels != nullptr ? channels->channel(0) : nullptr;
    if (c != nullptr) {
        c->run_aux_function(RC_Channel::AUX_FUNC(function), RC_Channel::AuxSwitchPos(position),
                            RC_Channel::AuxFuncTriggerSource::MISSION);
    }
    return true;
}

bool ZV_Mission::start_command_do_servorelayevents(const Mission_Command &cmd)
{
    // The servo and relay event object is not built in this system.
    return false;
}

bool ZV_Mission::start_command_camera(const Mission_Command &cmd)
{
    // Nor is the camera front end.
    return false;
}

bool ZV_Mission::start_command_parachute(const Mission_Command &cmd)
{
    // Nor the parachute.
    return false;
}

// Takes the distance in whole metres from p1, replacing the earlier one. It is held in memory
// only, where repeat_dist_m() reads it, and 0 is accepted like any other value.
bool ZV_Mission::command_do_set_repeat_dist(const Mission_Command &cmd)
{
    _repeat_dist = cmd.p1;
    // The cast makes the argument match %u, since a uint16_t passed to a variadic function would
    // be promoted to int.
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Resume repeat dist set to %u m", unsigned(_repeat_dist));
    return true;
}
