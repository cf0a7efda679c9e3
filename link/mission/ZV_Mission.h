/*
 * The mission: commands kept in the mission area of storage as 15-byte records, their
 * conversion to and from the MAVLink mission items, and the execution side (start, resume,
 * jumps and the do-commands the store carries out itself).
 *
 * The area's first 13 bytes are the vehicle's home record. Command 0 is the home and is never
 * stored, so a record can never overwrite those bytes.
 */
#pragma once

#include <stdint.h>

#include "core/hal/Functor.h"
#include "core/hal/Semaphores.h"
#include "core/math/Location.h"
#include "core/param/ZV_Param.h"
#include "core/storage/StorageManager.h"
#include "lib/mavlink/mavlink.h"

class ZV_Mission {
public:
    // One command: its position in the mission, the MAV_CMD number, the first parameter in a
    // compact form, and a location or a packed record of the other parameters.
    struct Mission_Command {
        union Content {
            Content() : location() {}
            Location location;
            uint8_t bytes[16];
        };

        uint16_t index = 0;
        uint16_t id = 0;
        uint16_t p1 = 0;
        Content content;
        // Per-command meaning (NAV_LOITER_TURNS: bit 0 radius in tens of metres, bit 1 turns
        // in 256ths).
        uint8_t type_specific_bits = 0;

        // The display name, "?" for an unknown command.
        const char *type() const;
        static const char *type(uint16_t id);
    };

    enum mission_state : uint8_t {
        MISSION_STOPPED = 0,
        MISSION_RUNNING = 1,
        MISSION_COMPLETE = 2,
    };

    FUNCTOR_TYPEDEF(mission_cmd_fn_t, bool, const Mission_Command &);
    FUNCTOR_TYPEDEF(mission_complete_fn_t, void);

    static constexpr uint16_t CMD_INDEX_NONE = 0xFFFF;
    static constexpr uint8_t JUMP_TRACKING_MAX = 15;
    static constexpr int16_t JUMP_TIMES_MAX = 32767;
    static constexpr uint8_t JUMPS_FOLLOWED_MAX = 64;
    static constexpr uint8_t ADVANCE_COMMANDS_MAX = 255;
    static constexpr uint8_t WP_HISTORY_LEN = 7;
    static constexpr uint16_t RECORD_SIZE = 15;
    // Records start after the area's header bytes (index 0 would sit at 4, over the home).
    static constexpr uint16_t RECORDS_START = 4;

    ZV_Mission(mission_cmd_fn_t start_cmd, mission_cmd_fn_t verify_cmd, mission_complete_fn_t exit_mission);
    ZV_Mission(const ZV_Mission &) = delete;
    ZV_Mission &operator=(const ZV_Mission &) = delete;

    static ZV_Mission *get_singleton() { return _singleton; }

    // Store.
    uint16_t num_commands() const { return uint16_t(_cmd_total.get()); }
    uint16_t num_commands_max() const { return _commands_max; }
    // The firmware never gives the store room; tests do. Limited to what the area holds.
    void set_num_commands_max(uint16_t max);
    bool read_cmd_from_storage(uint16_t index, Mission_Command &cmd) const;
    bool write_cmd_to_storage(uint16_t index, const Mission_Command &cmd);
    bool add_cmd(Mission_Command &cmd);
    bool replace_cmd(uint16_t index, const Mission_Command &cmd);
    void truncate(uint16_t count);
    bool clear();
    uint16_t get_command_id(uint16_t index) const;
    bool get_item(uint16_t index, mavlink_mission_item_int_t &item) const;
    bool contains_item(uint16_t id) const;
    bool contains_terrain_alt_items();
    uint32_t last_change_time_ms() const { return _last_change_time_ms; }
    HAL_Semaphore &get_semaphore() { return _rsem; }

    // Conversions.
    static MAV_MISSION_RESULT mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t &packet,
                                                         Mission_Command &cmd);
    static bool mission_cmd_to_mavlink_int(const Mission_Command &cmd, mavlink_mission_item_int_t &packet);
    static MAV_MISSION_RESULT convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t &packet,
                                                                       mavlink_mission_item_int_t &mav_cmd);
    static MAV_MISSION_RESULT convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t &item_int,
                                                                       mavlink_mission_item_t &item);
    static bool stored_in_location(uint16_t id);
    static bool is_nav_cmd(const Mission_Command &cmd);
    static bool is_landing_type_cmd(uint16_t id);
    static bool is_takeoff_type_cmd(uint16_t id);

    // Execution.
    mission_state state() const { return _flags.state; }
    void start();
    void reset();
    void complete();
    void resume();
    bool set_current_cmd(uint16_t index);
    bool jump_to_tag(uint16_t tag);
    bool start_command(const Mission_Command &cmd);
    bool get_next_cmd(uint16_t start_index, Mission_Command &cmd, bool increment_jump_num_times_if_found,
                      bool send_gcs_msg = true);
    bool advance_current_nav_cmd(uint16_t starting_index = 0);
    uint16_t get_index_of_jump_tag(uint16_t tag) const;
    int16_t get_jump_times_run(const Mission_Command &cmd);
    void increment_jump_times_run(Mission_Command &cmd, bool send_gcs_msg);
    bool calc_rewind_pos(Mission_Command &rewind_cmd);

    uint16_t get_current_nav_index() const { return _nav_cmd.index; }
    uint16_t get_current_do_cmd_id() const { return _do_cmd.id; }
    const Mission_Command &get_current_nav_cmd() const { return _nav_cmd; }
    const Mission_Command &get_current_do_cmd() const { return _do_cmd; }
    uint16_t get_prev_nav_cmd_id() const { return _prev_nav_cmd_id; }
    uint16_t get_prev_nav_cmd_index() const { return _prev_nav_cmd_index; }
    uint16_t get_prev_nav_cmd_with_wp_index() const { return _prev_nav_cmd_wp_index; }
    bool get_in_landing_sequence_flag() const { return _flags.in_landing_sequence; }
    bool do_cmds_completed() const { return _flags.do_cmd_all_done; }
    uint16_t repeat_dist_m() const { return _repeat_dist; }
    // The jump tag seen last and how many navigation commands ago (age 0: none).
    bool get_last_jump_tag(uint16_t &tag, uint16_t &age) const;
    // The waypoint history, oldest first (CMD_INDEX_NONE: empty).
    const uint16_t *wp_history() const { return _wp_index_history; }

    // TOTAL, RESTART and OPTIONS: not in the vehicle's tree, so always their defaults.
    static const ZV_Param::GroupInfo var_info[];

private:
    static ZV_Mission *_singleton;
    static StorageAccess _storage;
    static HAL_Semaphore _rsem;

    struct Flags {
        mission_state state;
        bool nav_cmd_loaded;
        bool do_cmd_loaded;
        bool do_cmd_all_done;
        bool in_landing_sequence;
        bool resuming_mission;
    };

    struct JumpTracking {
        uint16_t index;
        int16_t num_times_run;
    };

    mission_cmd_fn_t _cmd_start_fn;
    mission_cmd_fn_t _cmd_verify_fn;
    mission_complete_fn_t _mission_complete_fn;

    ZV_Int16 _cmd_total;
    ZV_Int8 _restart;
    ZV_Int16 _options;

    uint16_t _commands_max = 0;
    uint32_t _last_change_time_ms = 0;
    // Counts changes: two within one millisecond look alike by their time.
    uint32_t _changes = 0;
    uint32_t _terrain_checked_changes = UINT32_MAX;
    bool _contains_terrain_alt_items = false;

    void note_change();

    Flags _flags{};
    Mission_Command _nav_cmd;
    Mission_Command _do_cmd;
    Mission_Command _resume_cmd;
    uint16_t _prev_nav_cmd_id = 0;
    uint16_t _prev_nav_cmd_index = CMD_INDEX_NONE;
    uint16_t _prev_nav_cmd_wp_index = CMD_INDEX_NONE;
    Location _exit_position;
    uint16_t _repeat_dist = 0;
    uint16_t _wp_index_history[WP_HISTORY_LEN];
    struct {
        uint16_t tag;
        uint16_t age;
    } _jump_tag{};
    JumpTracking _jump_tracking[JUMP_TRACKING_MAX];

    void init_jump_tracking();
    int8_t find_jump_entry(uint16_t index, bool claim);
    void reset_wp_history();
    void add_to_wp_history(uint16_t index);
    void set_do_cmd_none();

    // Do-commands the store carries out itself.
    bool start_command_do_aux_function(const Mission_Command &cmd);
    bool start_command_do_servorelayevents(const Mission_Command &cmd);
    bool start_command_camera(const Mission_Command &cmd);
    bool start_command_parachute(const Mission_Command &cmd);
    bool command_do_set_repeat_dist(const Mission_Command &cmd);
};

namespace ZV {
// Null when no mission store is built.
ZV_Mission *mission();
}
