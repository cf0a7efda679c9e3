// Running the mission: start, resume, set-current, and the walk over commands with jumps.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "link/mission/ZV_Mission.h"

namespace {

// Commands of this firmware's own that the common message set does not name.
constexpr uint16_t CMD_DO_SET_RESUME_REPEAT_DIST = 215;
// These numbers have to agree with the conversion tables: 215 and 216 are carried in p1, 217 and
// 218 are packed into the content.
constexpr uint16_t CMD_DO_SPRAYER = 216;
constexpr uint16_t CMD_DO_SEND_SCRIPT_MESSAGE = 217;
constexpr uint16_t CMD_DO_AUX_FUNCTION = 218;

} // namespace

// CMD_INDEX_NONE marks an entry as free for find_jump_entry(), so after this each limited jump has
// its full number of repeats again.
void ZV_Mission::init_jump_tracking()
{
    for (JumpTracking &j : _jump_tracking) {
        j.index = CMD_INDEX_NONE;
        j.num_times_run = 0;
    }
}

// Empty slots hold CMD_INDEX_NONE. resume() looks at the last slot to see whether there is a
// history at all, and calc_rewind_pos() gives up at the first empty slot it meets.
void ZV_Mission::reset_wp_history()
{
    for (uint16_t &i : _wp_index_history) {
        i = CMD_INDEX_NONE;
    }
}

void ZV_Mission::add_to_wp_history(uint16_t index)
{
    // The oldest index is in the first slot and the newest in the last: with three slots, adding 9
    // to 3, 5, 7 leaves 5, 7, 9. The ranges overlap, hence memmove, and the shift must come before
    // the new index is stored.
    memmove(&_wp_index_history[0], &_wp_index_history[1], sizeof(_wp_index_history[0]) * (WP_HISTORY_LEN - 1));
    _wp_index_history[WP_HISTORY_LEN - 1] = index;
}

void ZV_Mission::set_do_cmd_none()
{
    _do_cmd.index = CMD_INDEX_NONE;
    _flags.do_cmd_loaded = false;
}

bool ZV_Mission::get_last_jump_tag(uint16_t &tag, uint16_t &age) const
{
    // Age 0 means that no tag has been passed; tag and age are then left untouched.
    if (_jump_tag.age == 0) {
        return false;
    }
    tag = _jump_tag.tag;
    age = _jump_tag.age;
    return true;
}

void ZV_Mission::start()
{
    // The state has to be running before the advance, which refuses to work otherwise. reset()
    // leaves the state alone but clears nav_cmd_loaded and the current index, so the walk begins
    // at command 1.
    _flags.state = MISSION_RUNNING;
    reset();
    if (!advance_current_nav_cmd()) {
        complete();
    }
}

void ZV_Mission::reset()
{
    _flags.nav_cmd_loaded = false;
    _flags.do_cmd_loaded = false;
    _flags.do_cmd_all_done = false;
    _flags.in_landing_sequence = false;
    _nav_cmd.index = CMD_INDEX_NONE;
    _do_cmd.index = CMD_INDEX_NONE;
    _prev_nav_cmd_index = CMD_INDEX_NONE;
    _prev_nav_cmd_wp_index = CMD_INDEX_NONE;
    _prev_nav_cmd_id = 0;
    init_jump_tracking();
    reset_wp_history();
}

void ZV_Mission::complete()
{
    // The state changes before the callback runs, so the callback sees a finished mission, and a
    // new start made from inside it is not overwritten here.
    _flags.state = MISSION_COMPLETE;
    _flags.in_landing_sequence = false;
    if (_mission_complete_fn) {
        _mission_complete_fn();
    }
}

void ZV_Mission::resume()
{
    if (_flags.state == MISSION_COMPLETE) {
        start();
        return;
    }
    if (_flags.state == MISSION_STOPPED) {
        _flags.state = MISSION_RUNNING;
        if (_nav_cmd.index == CMD_INDEX_NONE) {
            start();
            return;
        }
    }
    // Read again because the stored mission may have changed while the command was held in memory.
    // If the index can no longer be read, there is nothing to continue from and the mission starts
    // over.
    if (!read_cmd_from_storage(_nav_cmd.index, _nav_cmd)) {
        start();
        return;
    }
    if (_repeat_dist > 0 && _wp_index_history[WP_HISTORY_LEN - 1] != CMD_INDEX_NONE) {
        if (!_flags.resuming_mission && calc_rewind_pos(_resume_cmd)) {
            if (start_command(_resume_cmd)) {
                // The rewound command becomes current only once it has started; if it is refused,
                // the ordinary resume below is used. While resuming_mission is set, jumps are not
                // counted and the waypoint history is not extended.
                _nav_cmd = _resume_cmd;
                _flags.nav_cmd_loaded = true;
                _flags.resuming_mission = true;
                return;
            }
        }
    }
    // The loaded do command comes first because it precedes the navigation command: walking on
    // from it runs it again and then reaches the navigation command behind it.
    if (_flags.do_cmd_loaded && _do_cmd.index != CMD_INDEX_NONE) {
        set_current_cmd(_do_cmd.index);
    } else if (_flags.nav_cmd_loaded) {
        set_current_cmd(_nav_cmd.index);
    }
}

bool ZV_Mission::set_current_cmd(uint16_t index)
{
    Mission_Command cmd;
    // This can keep the flag or clear it but not raise it; raising it is left to start_command().
    // The storage is read just when the flag was set.
    _flags.in_landing_sequence = _flags.in_landing_sequence && read_cmd_from_storage(index, cmd) &&
                                 cmd.id == MAV_CMD_DO_LAND_START;
    reset_wp_history();
    // A list of one entry holds nothing but entry 0, which is replaced by 1 below. This refusal
    // comes after the history has been cleared, so even a failed call loses it.
    if (index >= num_commands() || num_commands() == 1) {
        return false;
    }
    set_do_cmd_none();
    _flags.nav_cmd_loaded = false;
    // Going to the beginning, or moving on from a finished mission, counts as a new run, so jump
    // counts start from zero. A move within a mission keeps them.
    if (index == 0 || _flags.state == MISSION_COMPLETE) {
        _prev_nav_cmd_id = 0;
        _prev_nav_cmd_index = CMD_INDEX_NONE;
        _prev_nav_cmd_wp_index = CMD_INDEX_NONE;
        init_jump_tracking();
        index = index == 0 ? 1 : index;
    }
    if (_flags.state == MISSION_RUNNING) {
        // The advance needs nav_cmd_loaded cleared, as done above, or it would return false and
        // end the mission.
        const bool ok = advance_current_nav_cmd(index);
        if (!ok) {
            complete();
        }
        return ok;
    }
    // Not running: find the commands a later start picks up, without starting them.
    bool found_nav = false;
    while (!found_nav) {
        // The false keeps this search from using up jump repeats, since no command is run yet.
        if (!get_next_cmd(index, cmd, false)) {
            // resume() takes this value on a stopped mission as nothing to continue from and
            // starts at the beginning.
            _nav_cmd.index = CMD_INDEX_NONE;
            return false;
        }
        if (is_nav_cmd(cmd)) {
            _nav_cmd = cmd;
            found_nav = true;
        } else if (!_flags.do_cmd_loaded) {
            // The first do command before the navigation command is kept; later ones do not
            // replace it.
            _do_cmd = cmd;
            _flags.do_cmd_loaded = true;
        }
        index = uint16_t(cmd.index + 1);
    }
    if (!_flags.do_cmd_loaded) {
        _flags.do_cmd_all_done = true;
    }
    _flags.state = MISSION_STOPPED;
    return true;
}

uint16_t ZV_Mission::get_index_of_jump_tag(uint16_t tag) const
{
    // The search starts at 1, so 0 is free to mean that the tag was not found. With duplicate tags
    // the lowest index wins. The id is tested first so that just the tag commands are read in
    // full.
    for (uint16_t i = 1; i < num_commands(); i++) {
        Mission_Command cmd;
        if (get_command_id(i) == MAV_CMD_JUMP_TAG && read_cmd_from_storage(i, cmd)) {
            uint16_t t;
            memcpy(&t, &cmd.content.bytes[0], 2);
            if (t == tag) {
                return i;
            }
        }
    }
    return 0;
}

bool ZV_Mission::jump_to_tag(uint16_t tag)
{
    const uint16_t index = get_index_of_jump_tag(tag);
    if (index == 0) {
        return false;
    }
    return set_current_cmd(index);
}

// Follows jumps until some other command turns up, so a jump itself is not returned. The count of
// jumps is changed only when the caller asks for it. cmd is written on success and left as it was
// on failure.
bool ZV_Mission::get_next_cmd(uint16_t start_index, Mission_Command &cmd, bool increment_jump_num_times_if_found,
                              bool send_gcs_msg)
{
    uint16_t cmd_index = start_index;
    uint16_t jump_index = CMD_INDEX_NONE;
    uint8_t max_loops = JUMPS_FOLLOWED_MAX;
    while (cmd_index < num_commands()) {
        Mission_Command temp;
        if (!read_cmd_from_storage(cmd_index, temp)) {
            return false;
        }
        if (temp.id == MAV_CMD_DO_JUMP_TAG) {
            // A jump to the tag's command, with the tag's repeat count.
            uint16_t tag;
            memcpy(&tag, &temp.content.bytes[0], 2);
            const uint16_t target = get_index_of_jump_tag(tag);
            // Only the local copy is rewritten. It keeps its own index, so repeats are counted per
            // jump command, and the repeat count already sits at byte 2 in both layouts. An
            // unknown tag gives target 0, which ends the search below.
            temp.id = MAV_CMD_DO_JUMP;
            memcpy(&temp.content.bytes[0], &target, 2);
        }
        if (temp.id != MAV_CMD_DO_JUMP) {
            cmd = temp;
            return true;
        }
        uint16_t target;
        int16_t num_times;
        memcpy(&target, &temp.content.bytes[0], 2);
        memcpy(&num_times, &temp.content.bytes[2], 2);
        // Bounds chains of jumps that lead to each other. With a limit of 2, two jumps are handled
        // and the third ends the search; jumps passed over because they are used up count too.
        if (max_loops-- == 0) {
            return false;
        }
        if (target == 0 || target >= num_commands()) {
            return false;
        }
        // Without counting, a jump that leads back to itself would look the same every time, so
        // meeting the first jump again means a loop. Loops that do not contain that first jump are
        // left to max_loops.
        if (!increment_jump_num_times_if_found) {
            if (jump_index == cmd_index) {
                return false;
            }
            if (jump_index == CMD_INDEX_NONE) {
                jump_index = cmd_index;
            }
        }
        // With 3 repeats, the jump is followed at counts 0, 1 and 2 and passed over at 3. A repeat
        // count of 0 is passed over at once, and -1 skips the test and is followed without limit.
        if (num_times != -1 && get_jump_times_run(temp) >= num_times) {
            cmd_index++;
            continue;
        }
        if (increment_jump_num_times_if_found && !_flags.resuming_mission) {
            increment_jump_times_run(temp, send_gcs_msg);
        }
        cmd_index = target;
    }
    return false;
}

int8_t ZV_Mission::find_jump_entry(uint16_t index, bool claim)
{
    // The whole table is searched for the index before a free entry is taken; otherwise one jump
    // could end up with two counters.
    for (uint8_t i = 0; i < JUMP_TRACKING_MAX; i++) {
        if (_jump_tracking[i].index == index) {
            return int8_t(i);
        }
    }
    if (!claim) {
        return -1;
    }
    for (uint8_t i = 0; i < JUMP_TRACKING_MAX; i++) {
        if (_jump_tracking[i].index == CMD_INDEX_NONE) {
            _jump_tracking[i].index = index;
            _jump_tracking[i].num_times_run = 0;
            return int8_t(i);
        }
    }
    return -1;
}

int16_t ZV_Mission::get_jump_times_run(const Mission_Command &cmd)
{
    uint16_t target;
    memcpy(&target, &cmd.content.bytes[0], 2);
    if (cmd.id != MAV_CMD_DO_JUMP || target == 0 || target >= num_commands()) {
        return JUMP_TIMES_MAX;
    }
    // A read claims an entry: later counts of this jump are kept from here on.
    const int8_t i = find_jump_entry(cmd.index, true);
    // With no entry left the jump reads as already run JUMP_TIMES_MAX times, so a full table tends
    // to end a jump rather than repeat it without a count.
    return i < 0 ? JUMP_TIMES_MAX : _jump_tracking[i].num_times_run;
}

void ZV_Mission::increment_jump_times_run(Mission_Command &cmd, bool send_gcs_msg)
{
    const int8_t found = find_jump_entry(cmd.index, false);
    if (found < 0) {
        // Limited jumps had their entry claimed when the count was read, so an unlimited jump
        // normally comes here on its first pass. It starts at 1 and no text is sent for that pass.
        const int8_t i = find_jump_entry(cmd.index, true);
        if (i >= 0) {
            _jump_tracking[i].num_times_run = 1;
        }
        return;
    }
    JumpTracking &j = _jump_tracking[found];
    j.num_times_run++;
    if (!send_gcs_msg) {
        return;
    }
    int16_t repeat;
    memcpy(&repeat, &cmd.content.bytes[2], 2);
    if (repeat == -1) {
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Mission: %u Jump %i/unlimited", unsigned(cmd.index), int(j.num_times_run));
    } else {
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Mission: %u Jump %i/%i", unsigned(cmd.index), int(j.num_times_run),
                     int(repeat));
    }
}

bool ZV_Mission::advance_current_nav_cmd(uint16_t starting_index)
{
    if (_flags.state != MISSION_RUNNING || _flags.nav_cmd_loaded) {
        return false;
    }
    set_do_cmd_none();
    uint16_t cmd_index = starting_index;
    // 0 stands for continuing after the current navigation command, or from command 1 when there
    // is none.
    if (cmd_index == 0) {
        cmd_index = _nav_cmd.index == CMD_INDEX_NONE ? 1 : uint16_t(_nav_cmd.index + 1);
    }
    bool found_nav = false;
    // The cap ends the walk when a jump loop contains nothing but do commands, which would
    // otherwise never reach a navigation command.
    for (uint16_t n = 0; n < ADVANCE_COMMANDS_MAX && !found_nav; n++) {
        Mission_Command cmd;
        if (!get_next_cmd(cmd_index, cmd, true)) {
            return false;
        }
        if (is_nav_cmd(cmd)) {
            _prev_nav_cmd_id = _nav_cmd.id;
            _prev_nav_cmd_index = _nav_cmd.index;
            if (cmd.content.location.lat != 0 || cmd.content.location.lng != 0) {
                _prev_nav_cmd_wp_index = _nav_cmd.index;
            }
            _nav_cmd = cmd;
            // A command that refuses to start leaves nav_cmd_loaded false, yet the function still
            // returns true. The mission is therefore not completed, and a later call goes on with
            // the command after it.
            if (start_command(_nav_cmd)) {
                _flags.nav_cmd_loaded = true;
                // The age grows by one for each navigation command started after the tag. It stops
                // at 0xFFFF because wrapping to 0 would read as no tag in get_last_jump_tag().
                if (_jump_tag.age >= 1 && _jump_tag.age < 0xFFFF) {
                    _jump_tag.age++;
                }
            }
            if (_repeat_dist > 0 && !_flags.resuming_mission && stored_in_location(cmd.id)) {
                add_to_wp_history(cmd.index);
            }
            if (_flags.resuming_mission && _wp_index_history[WP_HISTORY_LEN - 1] == cmd.index) {
                ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Mission: Returned to interrupted WP");
                _flags.resuming_mission = false;
            }
            found_nav = true;
        } else if (!_flags.do_cmd_loaded) {
            // At most one do command is started per call; the walk goes past the others to find
            // the navigation command.
            _do_cmd = cmd;
            _flags.do_cmd_loaded = true;
            start_command(_do_cmd);
        }
        cmd_index = uint16_t(cmd.index + 1);
    }
    if (!_flags.do_cmd_loaded) {
        _flags.do_cmd_all_done = true;
    }
    return found_nav;
}

bool ZV_Mission::calc_rewind_pos(Mission_Command &rewind_cmd)
{
    // Zero latitude and longitude together stand for no recorded position.
    if (_exit_position.lat == 0 && _exit_position.lng == 0) {
        return false;
    }
    // Walk back from the waypoint passed last until the repeat distance is used up.
    float rewind_distance = float(_repeat_dist);
    Location prev_loc = _exit_position;
    for (int8_t i = WP_HISTORY_LEN - 1; i >= 0; i--) {
        if (_wp_index_history[i] == CMD_INDEX_NONE) {
            return false;
        }
        Mission_Command cmd;
        if (!read_cmd_from_storage(_wp_index_history[i], cmd)) {
            return false;
        }
        const Location &loc = cmd.content.location;
        const float leg = prev_loc.get_distance(loc);
        // With 50 to cover, a first leg of 30 leaves 20. If the next leg is 80 long, the fraction
        // is 20 / 80 = 0.25, and the point lies a quarter of the way along it. Altitude follows
        // the same fraction: from 1000 to 2000 it gives 1250.
        if (leg >= rewind_distance) {
            const float fraction = leg > 0.0f ? rewind_distance / leg : 0.0f;
            const Vector2f ne = prev_loc.get_distance_NE(loc);
            rewind_cmd = cmd;
            Location &r = rewind_cmd.content.location;
            r = prev_loc;
            r.offset(ne.x * fraction, ne.y * fraction);
            r.alt = prev_loc.alt + int32_t(float(loc.alt - prev_loc.alt) * fraction);
            // The history can hold loiters or takeoffs, whose p1 has its own meaning, so the point
            // is turned into a plain waypoint with p1 cleared.
            rewind_cmd.id = MAV_CMD_NAV_WAYPOINT;
            rewind_cmd.p1 = 0;
            return true;
        }
        rewind_distance -= leg;
        prev_loc = loc;
    }
    return false;
}

// The result tells whether the command was taken on. The landing flag is updated before that is
// known, so it changes even when the start fails.
bool ZV_Mission::start_command(const Mission_Command &cmd)
{
    if (is_landing_type_cmd(cmd.id) || cmd.id == MAV_CMD_DO_LAND_START) {
        _flags.in_landing_sequence = true;
    } else if (is_takeoff_type_cmd(cmd.id)) {
        _flags.in_landing_sequence = false;
    }
    switch (cmd.id) {
    case MAV_CMD_DO_JUMP:
    case MAV_CMD_JUMP_TAG:
    case MAV_CMD_DO_JUMP_TAG:
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Mission: %u %s %u", unsigned(cmd.index), cmd.type(), unsigned(cmd.p1));
        break;
    default:
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Mission: %u %s", unsigned(cmd.index), cmd.type());
        break;
    }
    switch (cmd.id) {
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
        return start_command_do_servorelayevents(cmd);
    case MAV_CMD_DO_DIGICAM_CONFIGURE:
    case MAV_CMD_DO_DIGICAM_CONTROL:
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
    case MAV_CMD_SET_CAMERA_ZOOM:
    case MAV_CMD_SET_CAMERA_FOCUS:
    case MAV_CMD_SET_CAMERA_SOURCE:
    case MAV_CMD_IMAGE_START_CAPTURE:
    case MAV_CMD_IMAGE_STOP_CAPTURE:
    case MAV_CMD_VIDEO_START_CAPTURE:
    case MAV_CMD_VIDEO_STOP_CAPTURE:
        return start_command_camera(cmd);
    case MAV_CMD_DO_PARACHUTE:
        return start_command_parachute(cmd);
    case CMD_DO_SET_RESUME_REPEAT_DIST:
        return command_do_set_repeat_dist(cmd);
    case CMD_DO_SPRAYER:
    case CMD_DO_SEND_SCRIPT_MESSAGE:
    case MAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
        // Answered here without asking the start callback.
        return false;
    case CMD_DO_AUX_FUNCTION:
        return start_command_do_aux_function(cmd);
    case MAV_CMD_JUMP_TAG:
        // Recorded before the callback below runs, so the callback can already query the new tag.
        // The tag sits in the same two bytes that get_index_of_jump_tag() compares.
        memcpy(&_jump_tag.tag, &cmd.content.bytes[0], 2);
        _jump_tag.age = 1;
        break;
    default:
        break;
    }
    // Without a callback nothing can be started, so navigation commands are reported as refused.
    return _cmd_start_fn ? _cmd_start_fn(cmd) : false;
}
