/*
 * Describes each record type in two forms that must agree: a table row whose texts tell a reader
 * how to decode it, and, for many types, a packed struct that a writer fills. LogMessages supplies
 * the id that ties a record to its row, and log_format_record_length derives the length from the
 * format letters. The checks compare lengths and column counts, not the order of fields, so a
 * field moved in a struct must be moved in its row too.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/common/LogPacketHeader.h"

/*
 * The binary log's record format. A log is a plain run of records; each is the two header
 * bytes, a type id and the fields packed in the order of the type's format letters,
 * little-endian, without padding. A reader learns every type's length and layout from its
 * FMT record, which comes before the first record of that type.
 */


// Limits of a type's texts, without terminator.
static constexpr uint8_t LS_NAME_SIZE = 4;
// Equals the format field of log_Format, so a format of sixteen letters fills it completely. It
// also caps the number of fields in a record, the time stamp included.
static constexpr uint8_t LS_FORMAT_SIZE = 16;
// The commas count towards this limit, which is why types with many columns have very short
// labels.
static constexpr uint8_t LS_LABELS_SIZE = 64;
// Units need one letter for each format letter, so this limit has to follow LS_FORMAT_SIZE.
static constexpr uint8_t LS_UNITS_SIZE = 16;
// The same holds for multipliers, which also take one letter for each format letter.
static constexpr uint8_t LS_MULTIPLIERS_SIZE = 16;

// One row of a record-type table.
struct LogStructure {
    // The third byte of every record of this type, and the key by which a reader finds the
    // matching FMT.
    uint8_t msg_type;
    // Whole record, header included.
    uint8_t msg_len;
    // At most four characters.
    const char *name;
    // One letter per field, in the order of the packed struct. The letters fix both the width and
    // the meaning of the bytes.
    const char *format;
    // Column names separated by commas, without spaces, as many as there are format letters.
    const char *labels;
    const char *units;
    // One letter from log_Multipliers for each field. A stored value times its multiplier is in
    // the unit given: an altitude of 1234 with 'm' and 'B' is 12.34 m.
    const char *multipliers;
    // Written continuously: the rate limiter may thin it out.
    bool streaming;
};

// Ties a letter used in a row's units to the text a reader shows for it.
struct LogUnit {
    char ID;
    const char *unit;
};

// Ties a letter used in a row's multipliers to its factor. With 'G', which is 1e-7, a stored
// latitude of 473977420 reads as 47.397742 degrees.
struct LogMultiplier {
    char ID;
    // A single-precision constant widened to double.
    double multiplier;
};

// This must equal the number of entries in the table. Too many entries fail to compile, but too
// few leave zeroed entries at the end without any error.
static constexpr uint8_t LOG_UNITS_COUNT = 36;
static constexpr uint8_t LOG_MULTIPLIERS_COUNT = 15;
extern const LogUnit log_Units[LOG_UNITS_COUNT];
extern const LogMultiplier log_Multipliers[LOG_MULTIPLIERS_COUNT];

// Bytes a format letter occupies; 0 for a letter outside the table.
constexpr uint8_t log_format_letter_size(char c)
{
    switch (c) {
    // 'M' is a flight mode number; it takes one byte like 'B' but tells a reader to show it as a
    // mode.
    case 'b': case 'B': case 'M':
        return 1;
    case 'h': case 'H': case 'c': case 'C':
        return 2;
    // All of these are four bytes wide but differ in kind: 'f' is a float, 'n' is four characters,
    // and 'L' is an integer latitude or longitude.
    case 'i': case 'I': case 'e': case 'E': case 'L': case 'f': case 'n':
        return 4;
    // 'd' is a double, as in the Mult column of MULT; the other two are 64-bit integers.
    case 'q': case 'Q': case 'd':
        return 8;
    // Sixteen characters of text, as in a parameter name.
    case 'N':
        return 16;
    // The width is the same for two different things: 'Z' is 64 characters and 'a' is an array of
    // 32 signed 16-bit values.
    case 'Z': case 'a':
        return 64;
    default:
        return 0;
    }
}

// Whole record length of a format, or 0 when it holds an unknown letter, is longer than
// LS_FORMAT_SIZE letters or does not fit the 8-bit length.
constexpr uint16_t log_format_record_length(const char *format)
{
    // Starts from the header, so the result can be compared with msg_len directly. "QBB", the
    // format of ERR, gives 3 + 8 + 1 + 1 = 13.
    uint16_t len = LOG_PACKET_HEADER_LEN;
    uint8_t letters = 0;
    for (const char *p = format; *p != '\0'; p++) {
        const uint8_t w = log_format_letter_size(*p);
        // The width is tested first, so an unknown letter ends the scan at once. The letter count
        // is raised in the same test and lets the sixteenth letter pass but not the seventeenth.
        if (w == 0 || ++letters > LS_FORMAT_SIZE) {
            return 0;
        }
        // The sum cannot overflow: sixteen letters of 64 bytes with the header make 1027.
        len = uint16_t(len + w);
    }
    // Four 'Z' fields would make 259 bytes, which the one-byte length cannot express, so the
    // result is 0.
    return len <= 255 ? len : 0;
}

// The no-value and no-default marker: a quiet NaN with a recognisable payload.
static constexpr uint32_t LOG_NO_VALUE_BITS = 0x7fc05a56;
// Look for this value by its bits. It is a NaN, so comparing it with == is false even against
// itself.
float log_no_value();

// Record type ids of the vehicle's table.
enum LogMessages : uint8_t {
    // FMT describes every type, itself included, and so has a row like the others. Ids are set by
    // hand, need not follow the order of the rows, and must fit one byte.
    LOG_FMT_MSG = 128,
    // UNIT, FMTU and MULT add the meaning of the columns to the bare layout in FMT: UNIT and MULT
    // explain the letters, and FMTU gives the letters for each type.
    LOG_UNIT_MSG = 115,
    LOG_FMTU_MSG = 114,
    LOG_MULT_MSG = 116,
    LOG_PARM_MSG = 32,
    LOG_GPS_MSG = 90,
    LOG_GPA_MSG = 91,
    LOG_UBX1_MSG = 95,
    LOG_UBX2_MSG = 96,
    LOG_GRAW_MSG = 92,
    LOG_GRXH_MSG = 93,
    LOG_GRXS_MSG = 94,
    LOG_MSG_MSG = 59,
    LOG_RCIN_MSG = 60,
    // Carries on from RCIN with channels 15 and 16, which would not fit there.
    LOG_RCI2_MSG = 61,
    LOG_RCOU_MSG = 62,
    // Outputs are spread over three types: RCOU has 1 to 14, RCO2 has 15 to 18 and RCO3 has 19 to
    // 32.
    LOG_RCO2_MSG = 202,
    LOG_RCO3_MSG = 203,
    LOG_RSSI_MSG = 63,
    LOG_BARO_MSG = 64,
    LOG_BARD_MSG = 65,
    LOG_PL_MSG = 191,
    LOG_POWR_MSG = 66,
    LOG_MCU_MSG = 67,
    LOG_CMD_MSG = 76,
    LOG_MAVC_MSG = 77,
    LOG_RAD_MSG = 78,
    LOG_CAM_MSG = 80,
    LOG_TRIG_MSG = 81,
    LOG_MNT_MSG = 82,
    LOG_ARSP_MSG = 110,
    LOG_BAT_MSG = 86,
    LOG_BCL_MSG = 87,
    LOG_MAG_MSG = 109,
    LOG_MODE_MSG = 118,
    LOG_RFND_MSG = 112,
    LOG_DMS_MSG = 113,
    LOG_BCN_MSG = 174,
    LOG_PM_MSG = 179,
    LOG_SRTL_MSG = 178,
    LOG_OABR_MSG = 170,
    LOG_OADJ_MSG = 171,
    LOG_SA_MSG = 172,
    LOG_OAVG_MSG = 173,
    LOG_SIM_MSG = 75,
    LOG_TERR_MSG = 83,
    LOG_ESC_MSG = 85,
    LOG_CSRV_MSG = 84,
    // The rows from PIDR to PIDE have the same format and length and differ just in id and name.
    LOG_PIDR_MSG = 101,
    LOG_PIDP_MSG = 102,
    LOG_PIDY_MSG = 103,
    LOG_PIDA_MSG = 104,
    LOG_PIDS_MSG = 105,
    LOG_PIDN_MSG = 106,
    LOG_PIDE_MSG = 107,
    // ACC and GYR have the same layout, with a sample time next to the log time; their units
    // differ, m/s/s against rad/s.
    LOG_ACC_MSG = 161,
    LOG_GYR_MSG = 162,
    LOG_IMU_MSG = 163,
    LOG_VIBE_MSG = 166,
    // ISBH and ISBD belong together: the first describes a batch of samples and the second carries
    // the samples in pieces.
    LOG_ISBH_MSG = 164,
    LOG_ISBD_MSG = 165,
    // Of the types from here to RBOH, RFRH alone has a TimeUS column. None of them is marked as
    // streaming, so the rate limiter has no leave to thin them out.
    LOG_RFRH_MSG = 129,
    LOG_RFRF_MSG = 130,
    LOG_RFRN_MSG = 138,
    LOG_REV2_MSG = 131,
    LOG_RSO2_MSG = 132,
    LOG_RWA2_MSG = 133,
    LOG_REV3_MSG = 134,
    LOG_RSO3_MSG = 135,
    LOG_RWA3_MSG = 136,
    LOG_REY3_MSG = 137,
    LOG_RISH_MSG = 139,
    LOG_RISI_MSG = 140,
    LOG_RASH_MSG = 148,
    LOG_RASI_MSG = 149,
    LOG_RBRH_MSG = 141,
    LOG_RBRI_MSG = 142,
    LOG_RRNH_MSG = 143,
    LOG_RRNI_MSG = 144,
    LOG_RGPH_MSG = 145,
    LOG_RGPI_MSG = 146,
    LOG_RGPJ_MSG = 147,
    LOG_RMGH_MSG = 153,
    LOG_RMGI_MSG = 154,
    LOG_RBCH_MSG = 150,
    LOG_RBCI_MSG = 151,
    LOG_RVOH_MSG = 152,
    LOG_ROFH_MSG = 155,
    LOG_REPH_MSG = 156,
    LOG_RSLL_MSG = 157,
    LOG_REVH_MSG = 158,
    LOG_RWOH_MSG = 159,
    LOG_RBOH_MSG = 160,
    LOG_XKF0_MSG = 43,
    LOG_XKF1_MSG = 44,
    LOG_XKF2_MSG = 45,
    LOG_XKF3_MSG = 46,
    LOG_XKF4_MSG = 47,
    LOG_XKF5_MSG = 48,
    LOG_XKFD_MSG = 49,
    LOG_XKFM_MSG = 50,
    LOG_XKFS_MSG = 51,
    LOG_XKQ_MSG = 52,
    LOG_XKT_MSG = 53,
    LOG_XKTV_MSG = 54,
    LOG_XKV1_MSG = 55,
    LOG_XKV2_MSG = 56,
    LOG_XKY0_MSG = 57,
    LOG_XKY1_MSG = 58,
    LOG_NKY0_MSG = 41,
    LOG_NKY1_MSG = 42,
    LOG_AHR2_MSG = 68,
    LOG_AOA_MSG = 69,
    LOG_ATT_MSG = 70,
    LOG_ORGN_MSG = 71,
    LOG_POS_MSG = 72,
    LOG_RATE_MSG = 73,
    LOG_ATSC_MSG = 74,
    LOG_VSTB_MSG = 199,
    LOG_MON_MSG = 88,
    LOG_WDOG_MSG = 89,
    LOG_RPM_MSG = 111,
    LOG_FNCE_MSG = 204,
    LOG_DSF_MSG = 177,
    LOG_RALY_MSG = 117,
    LOG_MAV_MSG = 183,
    LOG_VISO_MSG = 167,
    LOG_VISP_MSG = 168,
    LOG_VISV_MSG = 169,
    LOG_OF_MSG = 180,
    LOG_WENC_MSG = 182,
    LOG_ADSB_MSG = 185,
    LOG_EV_MSG = 181,
    LOG_ARM_MSG = 186,
    LOG_ERR_MSG = 184,
    LOG_WINC_MSG = 187,
    // PSCN, PSCE and PSCD share one layout, so a change to one row belongs in all three.
    LOG_PSCN_MSG = 188,
    LOG_PSCE_MSG = 189,
    LOG_PSCD_MSG = 190,
    LOG_STAK_MSG = 196,
    LOG_FILE_MSG = 197,
    LOG_SCR_MSG = 198,
    LOG_VER_MSG = 201,
    LOG_MOTB_MSG = 200,
    // This type and VPOS have no row among the common ones. Zero is a real id here, so it cannot
    // be used to mean that there is no type.
    LOG_VBAR_MSG = 0,
    LOG_VPOS_MSG = 1,
    // Run-time types are given ids from here down.
    LOG_FIRST_RUNTIME_ID = 254,
};

// Event ids of EV records; producers add their own numbers.
enum class LogEvent : uint8_t {
    // These numbers are what the id byte of log_Event holds, so changing one alters the meaning of
    // logs already written.
    ARMED = 10,
    DISARMED = 11,
    SET_HOME = 25,
    PARACHUTE_DISABLED = 49,
    PARACHUTE_ENABLED = 50,
    PARACHUTE_RELEASED = 51,
    SERVO_OUTPUTS_STOPPED = 54,
    SERVO_OUTPUTS_RESUMED = 55,
};

// Subsystems and codes of ERR records; producers add their own numbers.
enum class LogErrorSubsystem : uint8_t {
    // Stored in sub_system of log_Error. An error code is meaningful just together with this
    // number.
    COMPASS = 3,
    BARO = 18,
    INTERNAL_ERROR = 30,
};

// Codes are read per subsystem, and two names share the value 1. With BARO, 18 and 1, it is a
// failed initialisation; with INTERNAL_ERROR, 30 and 1, it is an internal error that has occurred.
// A switch cannot list both names as cases.
enum class LogErrorCode : uint8_t {
    // Zero closes an error reported earlier by the same subsystem.
    ERROR_RESOLVED = 0,
    FAILED_TO_INITIALISE = 1,
    INTERNAL_ERROR_OCCURRED = 1,
    UNHEALTHY = 4,
};

/*
 * The rows every vehicle shares, in table order; the vehicle's own rows follow them (see
 * the vehicle's table). Rows that nothing in this firmware writes carry a placeholder
 * layout of the right length, so that every log still describes them.
 */
#define LOG_COMMON_STRUCTURES \
    { LOG_FMT_MSG, 89, "FMT", "BBnNZ", "Type,Length,Name,Format,Columns", "-b---", "-----", false }, \
    { LOG_UNIT_MSG, 76, "UNIT", "QbZ", "TimeUS,Id,Label", "s--", "F--", false }, \
    { LOG_FMTU_MSG, 44, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds", "s---", "F---", false }, \
    { LOG_MULT_MSG, 20, "MULT", "Qbd", "TimeUS,Id,Mult", "s--", "F--", false }, \
    { LOG_PARM_MSG, 35, "PARM", "QNff", "TimeUS,Name,Value,Default", "s---", "F---", false }, \
    { LOG_GPS_MSG, 51, "GPS", "QBBIHBcLLeffffB", "TimeUS,I,Status,GMS,GWk,NSats,HDop,Lat,Lng,Alt,Spd,GCrs,VZ,Yaw,U", "s#-s-S-DUmnhnh-", "F--C--BGGB-----", true }, \
    { LOG_GPA_MSG, 39, "GPA", "QBCCCCfBIHfHH", "TimeUS,I,VDop,HAcc,VAcc,SAcc,YAcc,VV,SMS,Delta,Und,RTCMFU,RTCMFD", "s#-mmnd-ssm--", "F-BBBB--CC---", true }, \
    { LOG_UBX1_MSG, 22, "UBX1", "QBHBBHI", "TimeUS,Instance,noisePerMS,jamInd,aPower,agcCnt,config", "s#-----", "F------", true }, \
    { LOG_UBX2_MSG, 16, "UBX2", "QBbBbB", "TimeUS,Instance,ofsI,magI,ofsQ,magQ", "s#----", "F-----", true }, \
    { LOG_GRAW_MSG, 42, "GRAW", "QIHBBddfBbB", "TimeUS,WkMS,Week,numSV,sv,cpMes,prMes,doMes,mesQI,cno,lli", "ss---------", "FC---------", true }, \
    { LOG_GRXH_MSG, 24, "GRXH", "QdHbBB", "TimeUS,rcvTime,week,leapS,numMeas,recStat", "s-----", "F-----", true }, \
    { LOG_GRXS_MSG, 41, "GRXS", "QddfBBBHBBBBB", "TimeUS,prMes,cpMes,doMes,gnss,sv,freq,lock,cno,prD,cpD,doD,trk", "s------------", "F------------", true }, \
    { LOG_MSG_MSG, 75, "MSG", "QZ", "TimeUS,Message", "s-", "F-", false }, \
    { LOG_RCIN_MSG, 39, "RCIN", "QHHHHHHHHHHHHHH", "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14", "sYYYYYYYYYYYYYY", "F--------------", true }, \
    { LOG_RCI2_MSG, 18, "RCI2", "QHHHB", "TimeUS,C15,C16,OMask,Flags", "sYY--", "F----", true }, \
    { LOG_RCOU_MSG, 39, "RCOU", "QHHHHHHHHHHHHHH", "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14", "sYYYYYYYYYYYYYY", "F--------------", true }, \
    { LOG_RCO2_MSG, 19, "RCO2", "QHHHH", "TimeUS,C15,C16,C17,C18", "sYYYY", "F----", true }, \
    { LOG_RCO3_MSG, 39, "RCO3", "QHHHHHHHHHHHHHH", "TimeUS,C19,C20,C21,C22,C23,C24,C25,C26,C27,C28,C29,C30,C31,C32", "sYYYYYYYYYYYYYY", "F--------------", true }, \
    { LOG_RSSI_MSG, 19, "RSSI", "Qff", "TimeUS,V1,V2", "s--", "F--", true }, \
    { LOG_BARO_MSG, 39, "BARO", "QBffcfIffB", "TimeUS,I,Alt,Press,Temp,CRt,SMS,Offset,GndTemp,Health", "s#mPOnsmO-", "F-00B0C00-", true }, \
    { LOG_BARD_MSG, 24, "BARD", "QBfff", "TimeUS,I,DynPrX,DynPrY,DynPrZ", "s#PPP", "F-000", true }, \
    { LOG_PL_MSG, 50, "PL", "QfffffffffBBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12", "s------------", "F------------", true }, \
    { LOG_POWR_MSG, 24, "POWR", "QffHHB", "TimeUS,Vcc,VServo,Flags,AccFlags,Safety", "svv---", "F00---", true }, \
    { LOG_MCU_MSG, 27, "MCU", "Qffff", "TimeUS,V1,V2,V3,V4", "s----", "F----", true }, \
    { LOG_CMD_MSG, 46, "CMD", "QHHHffffLLfB", "TimeUS,CTot,CNum,CId,Prm1,Prm2,Prm3,Prm4,Lat,Lng,Alt,Frame", "s-------DUm-", "F-------GG0-", false }, \
    { LOG_MAVC_MSG, 48, "MAVC", "QBBBBBHffffiifBB", "TimeUS,TS,TC,SS,SC,Fr,Cmd,P1,P2,P3,P4,X,Y,Z,Res,WL", "s---------------", "F---------------", false }, \
    { LOG_RAD_MSG, 20, "RAD", "QffB", "TimeUS,V1,V2,V3", "s---", "F---", true }, \
    { LOG_CAM_MSG, 46, "CAM", "QBHIHLLeeeccC", "TimeUS,I,Img,GPSTime,GPSWeek,Lat,Lng,Alt,RelAlt,GPSAlt,R,P,Y", "s#-s-DUmmmddh", "F--C-GGBBBBBB", false }, \
    { LOG_TRIG_MSG, 46, "TRIG", "QBHIHLLeeeccC", "TimeUS,I,Img,GPSTime,GPSWeek,Lat,Lng,Alt,RelAlt,GPSAlt,R,P,Y", "s#-s-DUmmmddh", "F--C-GGBBBBBB", false }, \
    { LOG_MNT_MSG, 48, "MNT", "QfffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10", "s----------", "F----------", false }, \
    { LOG_ARSP_MSG, 41, "ARSP", "QfffffffBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9", "s---------", "F---------", true }, \
    { LOG_BAT_MSG, 41, "BAT", "QBfffffcfBBB", "TimeUS,Inst,Volt,VoltR,Curr,CurrTot,EnrgTot,Temp,Res,RemPct,H,SH", "s#vvAaXOw%-%", "F-000C0B0---", true }, \
    { LOG_BCL_MSG, 40, "BCL", "QBfHHHHHHHHHHHH", "TimeUS,Instance,Volt,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12", "s#vvvvvvvvvvvvv", "F-0CCCCCCCCCCCC", true }, \
    { LOG_MAG_MSG, 35, "MAG", "QBhhhhhhhhhBI", "TimeUS,I,MagX,MagY,MagZ,OfsX,OfsY,OfsZ,MOX,MOY,MOZ,Health,S", "s#GGGGGGGGG-s", "F-CCCCCCCCC-F", true }, \
    { LOG_MODE_MSG, 14, "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn", "s---", "F---", false }, \
    { LOG_RFND_MSG, 17, "RFND", "QfBB", "TimeUS,V1,V2,V3", "s---", "F---", true }, \
    { LOG_DMS_MSG, 36, "DMS", "QIIIIBBBBBBBBB", "TimeUS,N,Dp,RT,RS,Fa,Fmn,Fmx,Pa,Pmn,Pmx,Sa,Smn,Smx", "s-------------", "F-------------", false }, \
    { LOG_BCN_MSG, 41, "BCN", "QfffffffBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9", "s---------", "F---------", true }, \
    { LOG_PM_MSG, 53, "PM", "QffffffffffBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12", "s------------", "F------------", false }, \
    { LOG_SRTL_MSG, 29, "SRTL", "QffffBB", "TimeUS,V1,V2,V3,V4,V5,V6", "s------", "F------", false }, \
    { LOG_OABR_MSG, 48, "OABR", "QfffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10", "s----------", "F----------", true }, \
    { LOG_OADJ_MSG, 31, "OADJ", "Qfffff", "TimeUS,V1,V2,V3,V4,V5", "s-----", "F-----", true }, \
    { LOG_SA_MSG, 37, "SA", "QffffffBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8", "s--------", "F--------", true }, \
    { LOG_OAVG_MSG, 21, "OAVG", "QffBB", "TimeUS,V1,V2,V3,V4", "s----", "F----", true }, \
    { LOG_SIM_MSG, 45, "SIM", "QffffffffBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10", "s----------", "F----------", true }, \
    { LOG_TERR_MSG, 38, "TERR", "QffffffBBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9", "s---------", "F---------", true }, \
    { LOG_ESC_MSG, 40, "ESC", "QBffffcfcf", "TimeUS,Instance,RPM,RawRPM,Volt,Curr,Temp,CTot,MotTemp,Err", "s#qqvAOaO%", "F-0000BCB0", true }, \
    { LOG_CSRV_MSG, 46, "CSRV", "QBfffBfffffB", "TimeUS,Id,Pos,Force,Speed,Pow,PosCmd,V,A,MotT,PCBT,Err", "s#---%dvAOO-", "F-000000000-", true }, \
    { LOG_PIDR_MSG, 52, "PIDR", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_PIDP_MSG, 52, "PIDP", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_PIDY_MSG, 52, "PIDY", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_PIDA_MSG, 52, "PIDA", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_PIDS_MSG, 52, "PIDS", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_PIDN_MSG, 52, "PIDN", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_PIDE_MSG, 52, "PIDE", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_ACC_MSG, 32, "ACC", "QBQfff", "TimeUS,I,SampleUS,AccX,AccY,AccZ", "s#sooo", "F-F000", true }, \
    { LOG_GYR_MSG, 32, "GYR", "QBQfff", "TimeUS,I,SampleUS,GyrX,GyrY,GyrZ", "s#sEEE", "F-F000", true }, \
    { LOG_IMU_MSG, 54, "IMU", "QBffffffIIfBBHH", "TimeUS,I,GyrX,GyrY,GyrZ,AccX,AccY,AccZ,EG,EA,T,GH,AH,GHz,AHz", "s#EEEooo--O--zz", "F-000000--0--00", true }, \
    { LOG_VIBE_MSG, 28, "VIBE", "QffffB", "TimeUS,V1,V2,V3,V4,V5", "s-----", "F-----", true }, \
    { LOG_ISBH_MSG, 31, "ISBH", "QHBBHHQf", "TimeUS,N,type,instance,mul,smp_cnt,SampleUS,smp_rate", "s--#--sz", "F-----F-", false }, \
    { LOG_ISBD_MSG, 207, "ISBD", "QHHaaa", "TimeUS,N,seqno,x,y,z", "s-----", "F-----", false }, \
    { LOG_RFRH_MSG, 15, "RFRH", "QI", "TimeUS,TF", "ss", "FC", false }, \
    { LOG_RFRF_MSG, 5, "RFRF", "BB", "FTypes,Slow", "--", "--", false }, \
    { LOG_RFRN_MSG, 38, "RFRN", "IIIfIfffBBB", "HLat,HLon,HAlt,E2T,AM,TX,TY,TZ,VC,EKT,Flags", "DUm-brrr---", "GGB--------", false }, \
    { LOG_REV2_MSG, 4, "REV2", "B", "Event", "-", "-", false }, \
    { LOG_RSO2_MSG, 15, "RSO2", "III", "Lat,Lon,Alt", "DUm", "GGB", false }, \
    { LOG_RWA2_MSG, 11, "RWA2", "ff", "V1,V2", "--", "--", false }, \
    { LOG_REV3_MSG, 4, "REV3", "B", "Event", "-", "-", false }, \
    { LOG_RSO3_MSG, 15, "RSO3", "III", "Lat,Lon,Alt", "DUm", "GGB", false }, \
    { LOG_RWA3_MSG, 11, "RWA3", "ff", "V1,V2", "--", "--", false }, \
    { LOG_REY3_MSG, 16, "REY3", "fffB", "V1,V2,V3,V4", "----", "----", false }, \
    { LOG_RISH_MSG, 13, "RISH", "HBBfBB", "LR,PG,PA,LD,AC,GC", "z--s--", "------", false }, \
    { LOG_RISI_MSG, 37, "RISI", "ffffffffBB", "DVX,DVY,DVZ,DAX,DAY,DAZ,DVDT,DADT,Flags,I", "nnnrrrss-#", "00000000--", false }, \
    { LOG_RASH_MSG, 5, "RASH", "BB", "Primary,NumInst", "--", "--", false }, \
    { LOG_RASI_MSG, 14, "RASI", "fIBBB", "pd,UpdateMS,H,Use,I", "Ps--#", "0C---", false }, \
    { LOG_RBRH_MSG, 5, "RBRH", "BB", "Primary,NumInst", "--", "--", false }, \
    { LOG_RBRI_MSG, 13, "RBRI", "IfBB", "LastUpdate,Alt,H,I", "sm-#", "C0--", false }, \
    { LOG_RRNH_MSG, 8, "RRNH", "hhB", "GCl,MaxD,NumSensors", "mm-", "BB-", false }, \
    { LOG_RRNI_MSG, 20, "RRNI", "fffHBBB", "PX,PY,PZ,Dist,Orient,Status,I", "mmmm--#", "000B---", false }, \
    { LOG_RGPH_MSG, 5, "RGPH", "BB", "NumInst,Primary", "--", "--", false }, \
    { LOG_RGPI_MSG, 23, "RGPI", "ffffBBBB", "OX,OY,OZ,Lg,Flags,Stat,NSats,I", "mmms--S#", "0000----", false }, \
    { LOG_RGPJ_MSG, 58, "RGPJ", "IffffffIiiiffHB", "TS,VX,VY,VZ,SA,Y,YA,YT,Lat,Lon,Alt,HA,VA,HD,I", "snnnnddsDUmmm-#", "C000000CGGB00B-", false }, \
    { LOG_RMGH_MSG, 14, "RMGH", "fBBBBBBB", "Dec,Avail,NumInst,AutoDec,NumEna,LOE,C,FUsable", "r-------", "0-------", false }, \
    { LOG_RMGI_MSG, 35, "RMGI", "IffffffBBBB", "LU,OX,OY,OZ,FX,FY,FZ,UFY,H,HSF,I", "sGGGGGG---#", "FCCCCCC----", false }, \
    { LOG_RBCH_MSG, 33, "RBCH", "fffffffBB", "V1,V2,V3,V4,V5,V6,V7,V8,V9", "---------", "---------", false }, \
    { LOG_RBCI_MSG, 25, "RBCI", "fffffBB", "V1,V2,V3,V4,V5,V6,V7", "-------", "-------", false }, \
    { LOG_RVOH_MSG, 21, "RVOH", "fffIBB", "OX,OY,OZ,Del,H,Ena", "mmms--", "000C--", false }, \
    { LOG_ROFH_MSG, 40, "ROFH", "fffffffffB", "V1,V2,V3,V4,V5,V6,V7,V8,V9,V10", "----------", "----------", false }, \
    { LOG_REPH_MSG, 49, "REPH", "fffffffffIIH", "PX,PY,PZ,Q1,Q2,Q3,Q4,PEr,AEr,TS,RT,D", "mmm----mrsss", "000----00CCC", false }, \
    { LOG_RSLL_MSG, 19, "RSLL", "ffff", "V1,V2,V3,V4", "----", "----", false }, \
    { LOG_REVH_MSG, 25, "REVH", "ffffIH", "VX,VY,VZ,Er,TS,D", "nnnnss", "0000CC", false }, \
    { LOG_RWOH_MSG, 31, "RWOH", "fffffff", "V1,V2,V3,V4,V5,V6,V7", "-------", "-------", false }, \
    { LOG_RBOH_MSG, 53, "RBOH", "ffffffffIfffH", "Q,DPX,DPY,DPZ,DAX,DAY,DAZ,DT,TS,OX,OY,OZ,D", "-mmmrrrssmmms", "-0000000C000C", false }, \
    { LOG_XKF0_MSG, 37, "XKF0", "QffffffBB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8", "s--------", "F--------", true }, \
    { LOG_XKF1_MSG, 56, "XKF1", "QBccCfffffffhhhi", "TimeUS,C,Roll,Pitch,Yaw,VN,VE,VD,dPD,PN,PE,PD,GX,GY,GZ,OH", "s#ddhnnnnmmmkkkm", "F-BBB0000000BBBB", true }, \
    { LOG_XKF2_MSG, 46, "XKF2", "QBhhhhhhhhhhhfff", "TimeUS,C,AX,AY,AZ,VWN,VWE,MN,ME,MD,MX,MY,MZ,IDX,IDY,IS", "s#---nnGGGGGG---", "F-BBBBBCCCCCC---", true }, \
    { LOG_XKF3_MSG, 42, "XKF3", "QBhhhhhhhhhhhff", "TimeUS,C,IVN,IVE,IVD,IPN,IPE,IPD,IMX,IMY,IMZ,IYAW,IVT,RErr,ErSc", "s#nnnmmmGGGdn--", "F-BBBBBBCCCBB--", true }, \
    { LOG_XKF4_MSG, 44, "XKF4", "QBhhhhhfffHBIHb", "TimeUS,C,SV,SP,SH,SM,SVT,errRP,OFN,OFE,FS,TS,SS,GPS,PI", "s#-----dmm-----", "F-BBBBB000-----", true }, \
    { LOG_XKF5_MSG, 41, "XKF5", "QBBhhhhhhHHfff", "TimeUS,C,NI,FIX,FIY,AFI,HAGL,offset,RI,rng,Herr,eAng,eVel,ePos", "s#----mmmmmrnm", "F-----BBBBB000", true }, \
    { LOG_XKFD_MSG, 36, "XKFD", "QffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7", "s-------", "F-------", true }, \
    { LOG_XKFM_MSG, 29, "XKFM", "QBBffff", "TimeUS,C,OGNM,GLR,ALR,GDR,ADR", "s#-----", "F------", true }, \
    { LOG_XKFS_MSG, 17, "XKFS", "QBBBBBB", "TimeUS,C,MI,BI,GI,AI,SS", "s#-----", "F------", true }, \
    { LOG_XKQ_MSG, 28, "XKQ", "QBffff", "TimeUS,C,Q1,Q2,Q3,Q4", "s#----", "F-----", true }, \
    { LOG_XKT_MSG, 48, "XKT", "QBIffffffff", "TimeUS,C,Cnt,IMUMin,IMUMax,EKFMin,EKFMax,AngMin,AngMax,VMin,VMax", "s#-ssssssss", "F--00000000", true }, \
    { LOG_XKTV_MSG, 20, "XKTV", "QffB", "TimeUS,V1,V2,V3", "s---", "F---", true }, \
    { LOG_XKV1_MSG, 60, "XKV1", "QBffffffffffff", "TimeUS,C,V00,V01,V02,V03,V04,V05,V06,V07,V08,V09,V10,V11", "s#------------", "F-------------", true }, \
    { LOG_XKV2_MSG, 60, "XKV2", "QBffffffffffff", "TimeUS,C,V12,V13,V14,V15,V16,V17,V18,V19,V20,V21,V22,V23", "s#------------", "F-------------", true }, \
    { LOG_XKY0_MSG, 60, "XKY0", "QBffffffffffff", "TimeUS,C,YC,YCS,Y0,Y1,Y2,Y3,Y4,W0,W1,W2,W3,W4", "s#ddddddd-----", "F-00000000----", true }, \
    { LOG_XKY1_MSG, 52, "XKY1", "QBffffffffff", "TimeUS,C,IVN0,IVN1,IVN2,IVN3,IVN4,IVE0,IVE1,IVE2,IVE3,IVE4", "s#nnnnnnnnnn", "F-0000000000", true }, \
    { LOG_NKY0_MSG, 60, "NKY0", "QffffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12,V13", "s-------------", "F-------------", true }, \
    { LOG_NKY1_MSG, 52, "NKY1", "QffffffffffB", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11", "s-----------", "F-----------", true }, \
    { LOG_AHR2_MSG, 45, "AHR2", "QccCfLLffff", "TimeUS,Roll,Pitch,Yaw,Alt,Lat,Lng,Q1,Q2,Q3,Q4", "sddhmDU----", "FBBB0GG----", true }, \
    { LOG_AOA_MSG, 19, "AOA", "Qff", "TimeUS,V1,V2", "s--", "F--", true }, \
    { LOG_ATT_MSG, 28, "ATT", "QccccCCCCB", "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw,ErrRP,ErrYaw,AEKF", "sddddhhdh-", "FBBBBBBBB-", true }, \
    { LOG_ORGN_MSG, 24, "ORGN", "QBLLe", "TimeUS,Type,Lat,Lng,Alt", "s#DUm", "F-GGB", false }, \
    { LOG_POS_MSG, 31, "POS", "QLLfff", "TimeUS,Lat,Lng,Alt,RelHomeAlt,RelOriginAlt", "sDUmmm", "FGG000", true }, \
    { LOG_RATE_MSG, 63, "RATE", "Qfffffffffffff", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12,V13", "s-------------", "F-------------", true }, \
    { LOG_ATSC_MSG, 35, "ATSC", "Qffffff", "TimeUS,V1,V2,V3,V4,V5,V6", "s------", "F------", true }, \
    { LOG_VSTB_MSG, 51, "VSTB", "Qffffffffff", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10", "s----------", "F----------", false }, \
    { LOG_MON_MSG, 38, "MON", "QIbIHHHHHII", "TimeUS,Dly,Tsk,IErr,IErrCnt,IErrLn,MM,MC,SmLn,SPICnt,I2CCnt", "ss---------", "FC---------", false }, \
    { LOG_WDOG_MSG, 47, "WDOG", "QbIHHHHHHBIBIInB", "TimeUS,Tsk,IE,IEC,IEL,MM,MC,SL,FL,FT,FA,FP,ICSR,LR,TN,Arm", "s---------------", "F---------------", false }, \
    { LOG_RPM_MSG, 19, "RPM", "Qff", "TimeUS,V1,V2", "s--", "F--", true }, \
    { LOG_FNCE_MSG, 27, "FNCE", "QBBBLLBf", "TimeUS,Tot,Seq,Type,Lat,Lng,Count,Radius", "s---DU-m", "F---GG--", false }, \
    { LOG_DSF_MSG, 33, "DSF", "QIHIIII", "TimeUS,Dp,Blk,Bytes,FMn,FMx,FAv", "s--b---", "F--0---", false }, \
    { LOG_RALY_MSG, 24, "RALY", "QBBLLhB", "TimeUS,Tot,Seq,Lat,Lng,Alt,Flags", "s--DUm-", "F--GGB-", false }, \
    { LOG_MAV_MSG, 23, "MAV", "QBHHHBHH", "TimeUS,chan,txp,rxp,rxdp,flags,ss,tf", "s#----s-", "F-----C-", false }, \
    { LOG_VISO_MSG, 43, "VISO", "Qffffffff", "TimeUS,dt,AngDX,AngDY,AngDZ,PosDX,PosDY,PosDZ,conf", "ssrrrmmm-", "F0000000-", false }, \
    { LOG_VISP_MSG, 58, "VISP", "QQIffffffffBBb", "TimeUS,RTimeUS,CTimeMS,PX,PY,PZ,R,P,Y,PErr,AErr,Rst,Ign,Q", "sssmmmdddmd---", "FFC00000000---", false }, \
    { LOG_VISV_MSG, 42, "VISV", "QQIffffBBb", "TimeUS,RTimeUS,CTimeMS,VX,VY,VZ,VErr,Rst,Ign,Q", "sssnnnn---", "FFC0000---", false }, \
    { LOG_OF_MSG, 28, "OF", "QffffB", "TimeUS,V1,V2,V3,V4,V5", "s-----", "F-----", true }, \
    { LOG_WENC_MSG, 21, "WENC", "QffBB", "TimeUS,V1,V2,V3,V4", "s----", "F----", true }, \
    { LOG_ADSB_MSG, 35, "ADSB", "Qffffff", "TimeUS,V1,V2,V3,V4,V5,V6", "s------", "F------", false }, \
    { LOG_EV_MSG, 12, "EV", "QB", "TimeUS,Id", "s-", "F-", false }, \
    { LOG_ARM_MSG, 18, "ARM", "QBIBB", "TimeUS,ArmState,ArmChecks,Forced,Method", "s----", "F----", false }, \
    { LOG_ERR_MSG, 13, "ERR", "QBB", "TimeUS,Subsys,ECode", "s--", "F--", false }, \
    { LOG_WINC_MSG, 35, "WINC", "Qffffff", "TimeUS,V1,V2,V3,V4,V5,V6", "s------", "F------", false }, \
    { LOG_PSCN_MSG, 43, "PSCN", "Qffffffff", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8", "s--------", "F--------", false }, \
    { LOG_PSCE_MSG, 43, "PSCE", "Qffffffff", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8", "s--------", "F--------", false }, \
    { LOG_PSCD_MSG, 43, "PSCD", "Qffffffff", "TimeUS,V1,V2,V3,V4,V5,V6,V7,V8", "s--------", "F--------", false }, \
    { LOG_STAK_MSG, 33, "STAK", "QBBHHN", "TimeUS,Id,Pri,Total,Free,Name", "s#-bb-", "F-----", true }, \
    { LOG_FILE_MSG, 88, "FILE", "NIBZ", "FileName,Offset,Length,Data", "----", "----", false }, \
    { LOG_SCR_MSG, 39, "SCR", "Qfffffff", "TimeUS,V1,V2,V3,V4,V5,V6,V7", "s-------", "F-------", true }, \
    { LOG_VER_MSG, 89, "VER", "QBHBBBBIZHB", "TimeUS,BT,BST,Maj,Min,Pat,FWT,GH,FWS,ZVJ,BU", "s----------", "F----------", false }, \
    { LOG_MOTB_MSG, 32, "MOTB", "QfffffB", "TimeUS,V1,V2,V3,V4,V5,V6", "s------", "F------", true }

// Has to be raised with each row added to the list above; a static_assert compares the two.
static constexpr uint8_t LOG_COMMON_STRUCTURES_COUNT = 144;

// True when the row's texts fit their limits, its format gives its length, and its labels,
// units and multipliers name one entry per format letter.
bool log_structure_valid(const LogStructure &s);

/* The records written by the logger itself and by its Write helpers. */

struct __attribute__((packed)) log_Format {
    // The header macro comes first in every record and takes three bytes. FMT has no time stamp,
    // so its length is 3 + 1 + 1 + 4 + 16 + 64 = 89.
    LOG_PACKET_HEADER
    uint8_t type;
    // The length of the described record with its header, not of this one. A reader needs it to
    // step over types it does not know.
    uint8_t length;
    // The text fields here have no room for a terminator when full: "UNIT" uses all four bytes,
    // and the format of MAVC uses all sixteen below.
    char name[4];
    char format[16];
    char labels[64];
};

// Carries one entry of the unit table, letter and text, so that a log can be read without this
// source: 3 + 8 + 1 + 64 = 76 bytes.
struct __attribute__((packed)) log_Unit {
    LOG_PACKET_HEADER
    uint64_t time_us;
    char type;
    char unit[64];
};

// Carries one entry of the multiplier table in 20 bytes.
struct __attribute__((packed)) log_Format_Multiplier {
    LOG_PACKET_HEADER
    uint64_t time_us;
    char type;
    // Packing puts this double at offset 12, which is not a multiple of 8. Use it through the
    // struct, not through a plain pointer to double.
    double multiplier;
};

struct __attribute__((packed)) log_Format_Units {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // The id of the type being described, which a reader matches with the type field of an FMT
    // record.
    uint8_t format_type;
    // Position counts: the letter at index 3 belongs to the fourth format letter, and likewise in
    // multipliers.
    char units[16];
    char multipliers[16];
};

struct __attribute__((packed)) log_Parameter {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // A name of exactly sixteen characters has no terminator, so it must be read with its length
    // bounded.
    char name[16];
    float value;
    // A parameter without a default is marked by the NaN of log_no_value, which keeps it apart
    // from a default of 0.
    float default_value;
};

struct __attribute__((packed)) log_Message {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // At most 64 characters fit in one record, and a text that fills the field has no terminator.
    char msg[64];
};

struct __attribute__((packed)) log_Event {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // A LogEvent value or a producer's own number.
    uint8_t id;
};

struct __attribute__((packed)) log_Error {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // The subsystem decides how error_code is to be read, so the two are written as a pair.
    uint8_t sub_system;
    uint8_t error_code;
};

struct __attribute__((packed)) log_Mode {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // Matches 'M' in the row, while mode_num is a plain 'B' number. Swapping the two would keep
    // the length right and the checks silent.
    uint8_t mode;
    uint8_t mode_num;
    uint8_t mode_reason;
};

// Fourteen channels and the time take fifteen format letters. All sixteen channels would need
// seventeen, one over LS_FORMAT_SIZE, so the last two go into log_RCI2.
struct __attribute__((packed)) log_RCIN {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // Pulse widths in microseconds, with channel 1 at index 0.
    uint16_t chan[14];
};

struct __attribute__((packed)) log_RCI2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t chan15;
    uint16_t chan16;
    // The mask and the flags have neither unit nor multiplier in the row and are read as plain
    // numbers.
    uint16_t override_mask;
    uint8_t flags;
};

// The same shape as log_RCIN, for outputs. RCO3 has this format and length too, with outputs 19 to
// 32.
struct __attribute__((packed)) log_RCOUT {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t chan[14];
};

struct __attribute__((packed)) log_RCOUT2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // Index 0 is output 15, since log_RCOUT ends at 14.
    uint16_t chan[4];
};

struct __attribute__((packed)) log_POWR {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float vcc;
    float vservo;
    // Flags and accumulated_flags are separate columns of equal width, so exchanging them would
    // pass the length check.
    uint16_t flags;
    uint16_t accumulated_flags;
    uint8_t safety_and_arm;
};

// Adds up to 54 bytes with the rates first, then the accelerations. The row gives rad/s and m/s/s
// with a multiplier of 1, so the floats are stored as they are.
struct __attribute__((packed)) log_IMU {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    uint32_t gyro_error, accel_error;
    // In degrees Celsius, as the row's 'O' says.
    float temperature;
    uint8_t gyro_health, accel_health;
    // Sampling rates in whole hertz, gyro before accelerometer, like each other pair in this
    // record.
    uint16_t gyro_rate, accel_rate;
};

// Opens a batch of raw samples. It says which sensor they come from, how they are scaled and how
// fast they were taken, none of which log_ISBD repeats.
struct __attribute__((packed)) log_ISBH {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // The number of the batch. isb_seqno in the log_ISBD records points back to it, so a reader
    // can join the two.
    uint16_t seqno;
    uint8_t sensor_type;
    uint8_t instance;
    uint16_t multiplier;
    uint16_t sample_count;
    // The time of the samples, apart from time_us, which is the record's own time. Both are in
    // microseconds.
    uint64_t sample_us;
    float sample_rate_hz;
};

// One piece of a batch: 15 bytes of header and numbering and 192 of samples, 207 in all. Twice as
// many samples would need 399 bytes, more than the 255 a record may have.
struct __attribute__((packed)) log_ISBD {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t isb_seqno;
    // The place of this piece within its batch; isb_seqno above says which batch.
    uint16_t seqno;
    // Thirty-two values per axis, one 'a' in the format. The axes are stored one after another,
    // not interleaved, so sample 5 is x[5], y[5] and z[5].
    int16_t x[32];
    int16_t y[32];
    int16_t z[32];
};

struct __attribute__((packed)) log_MAG {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    // The row gives these and the two groups of offsets in gauss with a multiplier of 0.001, so
    // the stored number is in milligauss: 450 is 0.45 gauss.
    int16_t mag_x, mag_y, mag_z;
    int16_t offset_x, offset_y, offset_z;
    int16_t motor_offset_x, motor_offset_y, motor_offset_z;
    uint8_t health;
    // A sensor time in microseconds, cut to 32 bits, so it wraps after about 71.6 minutes while
    // time_us does not.
    uint32_t SUS;
};

struct __attribute__((packed)) log_CSRV {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    float position;
    float force;
    float speed;
    // A percentage in one byte between the floats. Because of it the floats that follow are not
    // aligned to four bytes.
    uint8_t power_pct;
    float pos_cmd;
    float voltage;
    float current;
    float mot_temp;
    float pcb_temp;
    uint8_t error;
};

struct __attribute__((packed)) log_Cmd {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t command_total;
    // The place of the command within command_total, so a log shows whether a mission was recorded
    // in full.
    uint16_t sequence;
    uint16_t command;
    float param1, param2, param3, param4;
    // In units of 1e-7 degree, as is longitude. A float could not hold a coordinate that finely,
    // which is why these are integers.
    int32_t latitude;
    int32_t longitude;
    // Already in metres, unlike the scaled integer altitude of log_Rally.
    float altitude;
    uint8_t frame;
};

// Uses all sixteen format letters, so another field would need a second record type. The target
// comes before the source, in the order of the labels TS, TC, SS, SC.
struct __attribute__((packed)) log_MAVLink_Command {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t target_system;
    uint8_t target_component;
    uint8_t source_system;
    uint8_t source_component;
    uint8_t frame;
    uint16_t command;
    float param1, param2, param3, param4;
    // Logged as received, without unit or multiplier, because the meaning of x and y depends on
    // the command and the frame.
    int32_t x;
    int32_t y;
    float z;
    uint8_t result;
    // Tells the two MAVLink command messages apart: COMMAND_LONG carries its coordinates as
    // floats, COMMAND_INT as integers.
    uint8_t was_command_long;
};

struct __attribute__((packed)) log_Rally {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t total;
    uint8_t sequence;
    int32_t latitude;
    int32_t longitude;
    // The row scales this by 0.01 to metres, so 1500 reads as 15 m, and sixteen bits reach about
    // 327 m either way.
    int16_t altitude;
    uint8_t flags;
};

// One point or circle of the fence per record, numbered by sequence out of total.
struct __attribute__((packed)) log_Fence {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t total;
    uint8_t sequence;
    uint8_t type;
    int32_t latitude;
    int32_t longitude;
    uint8_t vertex_count;
    // In metres, stored as a float without scaling.
    float radius;
};

struct __attribute__((packed)) log_VER {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t board_type;
    // Two bytes between single ones, so the fields after it do not sit on natural boundaries; the
    // order must stay that of the format "QBHBBBBIZHB".
    uint16_t board_subtype;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t fw_type;
    // Thirty-two bits hold the first eight hex digits of a commit hash, enough to find the build's
    // source.
    uint32_t git_hash;
    // Up to 64 characters, with no terminator when full.
    char fw_string[64];
    uint16_t board_id;
    uint8_t build_type;
};

struct __attribute__((packed)) log_DSF {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint32_t dropped;
    uint16_t blocks;
    uint32_t bytes;
    // Minimum, maximum and average stand in the order of the labels FMn, FMx and FAv. All three
    // are four bytes wide, so a swap would pass the size check.
    uint32_t buf_space_min;
    uint32_t buf_space_max;
    uint32_t buf_space_avg;
};

// Four counters and three groups of three bytes: 3 + 8 + 16 + 9 = 36.
struct __attribute__((packed)) log_DMS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint32_t blocks_sent;
    uint32_t dropped;
    uint32_t blocks_retry;
    uint32_t resends;
    // In this and the next two groups the average comes first, then the minimum and the maximum.
    // log_DSF puts its average last.
    uint8_t free_avg, free_min, free_max;
    uint8_t pending_avg, pending_min, pending_max;
    uint8_t sent_avg, sent_min, sent_max;
};

// Carries a file inside the log in pieces of up to 64 bytes. It has no time stamp; the name and
// the offset tell where a piece belongs.
struct __attribute__((packed)) log_File {
    LOG_PACKET_HEADER
    char filename[16];
    uint32_t offset;
    // The number of bytes of data in use. A file of 150 bytes takes pieces at offsets 0, 64 and
    // 128, the last with a length of 22.
    uint8_t length;
    char data[64];
};

struct __attribute__((packed)) log_MON {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // In milliseconds; the row scales it by 0.001 to seconds.
    uint32_t loop_delay_ms;
    // Signed, matching 'b' in the row, unlike the other one-byte fields of most records.
    int8_t task;
    uint32_t internal_errors;
    uint16_t internal_error_count;
    uint16_t internal_error_line;
    // The last five 16-bit fields are written one after another without units, so the labels
    // IErrCnt, IErrLn, MM, MC and SmLn depend entirely on this order.
    uint16_t mavmsg;
    uint16_t mavcmd;
    uint16_t semline;
    uint32_t spicnt;
    uint32_t i2ccnt;
};

// Uses all sixteen format letters and 47 bytes. Much of it matches log_MON, but here the scheduler
// task comes straight after the time and the semaphore line is followed by details of the fault.
struct __attribute__((packed)) log_WDOG {
    LOG_PACKET_HEADER
    uint64_t time_us;
    int8_t scheduler_task;
    uint32_t internal_errors;
    uint16_t internal_error_count;
    uint16_t internal_error_line;
    uint16_t last_mavlink_msgid;
    uint16_t last_mavlink_cmd;
    uint16_t semaphore_line;
    uint16_t fault_line;
    uint8_t fault_type;
    // A 32-bit address at an odd place in the record; packing keeps it directly behind the
    // one-byte fault type.
    uint32_t fault_addr;
    uint8_t fault_thd_prio;
    uint32_t fault_icsr;
    uint32_t fault_lr;
    // The four bytes match 'n' in the format. A longer thread name has to be cut to fit, and there
    // is then no terminator.
    char thread_name4[4];
    uint8_t armed;
};
