/*
 * "@MISSION/": the stored mission, fence and rally lists as files of MAVLink mission items
 * ("mission.dat", "fence.dat", "rally.dat"), and uploads of the same form. The lists come
 * from a store the mission library hands in; a list with no store reads as an empty header
 * and takes no upload.
 */
#pragma once

#include "core/common/ExpandingString.h"
#include "core/filesystem/ZV_Filesystem_Backend.h"
#include "core/hal/Semaphores.h"
#include "lib/mavlink/mavlink.h"

class ZV_Filesystem_Mission : public ZV_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint16_t MAGIC = 0x763D;
    static constexpr uint8_t HEADER_SIZE = 10;
    static constexpr uint8_t ITEM_SIZE = 38;
    static constexpr uint16_t OPTION_PARTIAL = 1U << 0;
    static constexpr uint32_t IDLE_CLOSE_MS = 30000;
    static constexpr uint32_t STAT_SIZE = 1024 * 1024;

    enum ListType : uint8_t { MISSION = 0, FENCE = 1, RALLY = 2 };

    // The lists behind the files.
    class Store {
    public:
        virtual ~Store() {}
        // Items in the list.
        virtual uint16_t count(ListType type) = 0;
        // One item as a MISSION_ITEM_INT; false when it cannot be made.
        virtual bool get_item(ListType type, uint16_t index, mavlink_mission_item_int_t &item) = 0;
        // Applies an upload of n items from index start, clearing the list first unless
        // partial. Every item is checked and converted before anything changes: false leaves
        // the list as it was.
        virtual bool replace(ListType type, bool partial, uint16_t start, const mavlink_mission_item_int_t *items,
                             uint16_t n) = 0;
    };

    void set_store(Store *store) { _store = store; }

    int open(const char *fname, int flags, bool allow_absolute_paths) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;

    // The 38-byte payload of a MISSION_ITEM_INT, in its wire order.
    static void item_to_bytes(const mavlink_mission_item_int_t &item, uint8_t out[ITEM_SIZE]);
    static void bytes_to_item(const uint8_t in[ITEM_SIZE], mavlink_mission_item_int_t &item);

private:
    struct File {
        bool open;
        ListType type;
        uint32_t ofs;
        uint16_t num_items;
        ExpandingString *upload;
        uint32_t written;  // the end of the furthest write
        uint32_t last_op_ms;
    };

    File *file_of(int fd);
    bool apply(const File &f);
    // Bytes of the file at ofs: the header, then items made one by one.
    uint32_t produce(File &f, uint8_t *buf, uint32_t count);

    HAL_Semaphore _sem;
    File _files[MAX_OPEN_FILES] = {};
    Store *_store = nullptr;
};
