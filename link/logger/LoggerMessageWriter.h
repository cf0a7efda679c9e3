#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

class ZV_Logger_Backend;

/*
 * The records every log starts with, written a few at a time on main-loop passes so that
 * the loop keeps its rate. A record the backend refuses is tried again at the next step;
 * none is ever skipped.
 */
class LoggerMessageWriter {
public:
    LoggerMessageWriter() {}
    virtual ~LoggerMessageWriter() {}
    LoggerMessageWriter(const LoggerMessageWriter &) = delete;
    LoggerMessageWriter &operator=(const LoggerMessageWriter &) = delete;

    // Virtual operations, in slot order.
    virtual void reset() = 0;
    virtual void process() = 0;
    virtual bool finished() const { return _finished; }
    virtual void set_logger_backend(ZV_Logger_Backend *backend) { _logger_backend = backend; }

    // A step stops writing after this long.
    static constexpr uint32_t MAX_STEP_US = 1000;
    // Less than this left in the main-loop pass: no step.
    static constexpr uint16_t MIN_LOOP_TIME_REMAINING_US = 50;

protected:
    bool _finished = false;
    ZV_Logger_Backend *_logger_backend = nullptr;

    // The main loop has too little time left for a step.
    bool out_of_time_for_writing_messages() const;
};

class LoggerMessageWriter_WriteSysInfo : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t {
        FIRMWARE_STRING = 0,
        GIT_VERSIONS = 1,
        VER = 2,
        SYSTEM_ID = 3,
        PARAM_SPACE_USED = 4,
        RC_PROTOCOL = 5,
        RC_OUTPUT = 6,
    };
    Stage _stage = Stage::FIRMWARE_STRING;
};

class LoggerMessageWriter_WriteEntireMission : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t { WRITE_NEW_MISSION_MESSAGE = 0, WRITE_MISSION_ITEMS = 1, DONE = 2 };
    Stage _stage = Stage::WRITE_NEW_MISSION_MESSAGE;
    uint16_t _mission_number_to_send = 0;
};

class LoggerMessageWriter_WriteAllRallyPoints : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t { WRITE_NEW_RALLY_MESSAGE = 0, WRITE_ALL_RALLY_POINTS = 1, DONE = 2 };
    Stage _stage = Stage::WRITE_NEW_RALLY_MESSAGE;
    uint8_t _rally_number_to_send = 0;
};

// The fence is compiled out of this firmware: nothing to write.
class LoggerMessageWriter_Write_Polyfence : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t { WRITE_NEW_FENCE_MESSAGE = 0, WRITE_FENCE_ITEMS = 1, DONE = 2 };
    Stage _stage = Stage::WRITE_NEW_FENCE_MESSAGE;
    uint16_t _fence_number_to_send = 0;
};

class LoggerMessageWriter_DFLogStart : public LoggerMessageWriter {
public:
    LoggerMessageWriter_DFLogStart();

    void reset() override;
    void process() override;
    bool finished() const override { return _finished; }
    void set_logger_backend(ZV_Logger_Backend *backend) override;

    bool fmt_done() const { return _fmt_done; }
    bool params_done() const { return _params_done; }

    // Only once the sequence is done; false otherwise.
    bool writeentiremission();
    bool writeallrallypoints();

    enum class Stage : uint8_t {
        FORMATS = 0,
        UNITS = 1,
        MULTIPLIERS = 2,
        FORMAT_UNITS = 3,
        PARMS = 4,
        VEHICLE_MESSAGES = 5,
        RUNNING_SUBWRITERS = 6,
        DONE = 7,
    };
    Stage stage() const { return _stage; }

private:
    Stage _stage = Stage::FORMATS;
    bool _fmt_done = false;
    bool _params_done = false;
    uint16_t _next_format_to_send = 0;
    uint8_t _next_unit_to_send = 0;
    uint8_t _next_multiplier_to_send = 0;
    uint8_t _next_format_unit_to_send = 0;

    ZV_Param::ParamToken _token{};
    ZV_Param *_param = nullptr;
    zv_var_type _type = ZV_PARAM_NONE;
    float _param_default = 0.0f;

    LoggerMessageWriter_WriteSysInfo _writesysinfo;
    LoggerMessageWriter_WriteEntireMission _writeentiremission;
    LoggerMessageWriter_WriteAllRallyPoints _writeallrallypoints;
    LoggerMessageWriter_Write_Polyfence _writeallpolyfence;

    bool out_of_time_for_formats() const;
};
