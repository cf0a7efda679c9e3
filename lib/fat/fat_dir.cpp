// Directories: walking entries, finding and adding names, and the calls on paths.
#include "lib/fat/fat_internal.h"

namespace fat {

namespace {

// Turns a path into a directory entry and reads, adds or removes entries for the f_* calls. A
// cursor says where a walk stands: dir_sdi places it, dir_next advances it, and follow_path
// repeats dir_find for each path component. All steps share the volume's one sector window and its
// one name buffer, so a pointer into an entry holds only until the window moves, and dir_register
// needs the name that follow_path left in the buffer. Changes are made in the window and marked
// dirty; the f_* calls flush them in an order that keeps the disk usable after a power cut.
constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;
// A directory holds at most 65,536 entries (2 MiB).
constexpr uint32_t MAX_DIR_ENTRIES = 0x10000;
// Bounds the search in dir_register, where each number tried costs a scan of the directory.
constexpr uint32_t MAX_NUMBERED_NAMES = 100;

// Start cluster 0 stands for the fixed root of FAT12/16, which has no cluster chain: its sectors
// are consecutive and it cannot grow.
bool is_fixed_root(const FAT_DirCursor &dp) { return dp.sclust == 0; }

// The value a cursor's sclust has in the root directory. On FAT32 this is a real cluster, while
// ".." entries that lead to the root hold 0, so code that compares directories has to deal with
// both.
uint32_t root_cluster(const FAT_Volume *fs) { return fs->fs_type == FAT_TYPE_FAT32 ? fs->dirbase : 0; }

// The packed stamp has the time in its low half and the date in its high half. The default stamp,
// for example, stores 0x5821 as the date (44 << 9 | 1 << 5 | 1) and 0 as the time. The caller
// marks the window dirty.
void stamp(uint8_t *entry, uint16_t time_off, uint16_t date_off, uint32_t now)
{
    st16(entry + time_off, uint16_t(now));
    st16(entry + date_off, uint16_t(now >> 16));
}

// Looks for name in dp's directory; dp stands at the 8.3 entry when found.
FRESULT dir_find(FAT_DirCursor &dp, const Name &name)
{
    FAT_Volume *fs = dp.fs;
    FRESULT res = dir_sdi(dp, 0);
    if (res != FR_OK) {
        return res;
    }
    // ord is the ordinal expected in the next long-name part, and 0xFF means that no usable run is
    // in progress. A name of 20 units has two parts, stored as 2 then 1, so ord goes 2, 1, 0; only
    // 0 at the 8.3 entry means that every part was seen and matched.
    uint8_t ord = 0xFF;
    uint8_t sum = 0xFF;
    dp.blk_index = NO_INDEX;
    for (;;) {
        res = move_window(fs, dp.sect);
        if (res != FR_OK) {
            return res;
        }
        const uint8_t *e = dir_entry(dp);
        uint8_t c = e[DIR_NAME];
        if (c == ENTRY_END) {
            return FR_NO_FILE;
        }
        const uint8_t a = e[DIR_ATTR] & ATTR_MASK;
        // A free entry or a volume label breaks a long-name run, so parts before it cannot be
        // joined to a later 8.3 entry.
        if (c == ENTRY_FREE || ((a & FAT_ATTR_VOLUME) && a != ATTR_LONG_NAME)) {
            ord = 0xFF;
            dp.blk_index = NO_INDEX;
        } else if (a == ATTR_LONG_NAME) {
            // With lfn_len 0 long-name parts are passed over and only 8.3 names are compared.
            // dir_register uses this to look for a free numbered name.
            if (name.lfn_len > 0) {
                if (c & LDIR_LAST) {
                    sum = e[LDIR_CHKSUM];
                    c &= LDIR_ORD_MASK;
                    ord = c;
                    dp.blk_index = dp.index;
                }
                ord = (c == ord && sum == e[LDIR_CHKSUM] && lfn_entry_matches(fs->lfn, name.lfn_len, e))
                          ? uint8_t(ord - 1)
                          : 0xFF;
            }
        } else {
            // Each long-name part carries the checksum of the 8.3 name it belongs to. Comparing it
            // here rejects parts left over from another entry.
            if (ord == 0 && sum == sfn_checksum(e)) {
                return FR_OK;
            }
            // With NS_LOSS set, the 8.3 form does not stand for the whole name, so an equal 8.3
            // entry may belong to a different file and must not count as a match.
            if (!(name.flags & NS_LOSS) && memcmp(e, name.sfn, 11) == 0) {
                dp.blk_index = dp.index;
                return FR_OK;
            }
            ord = 0xFF;
            dp.blk_index = NO_INDEX;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) {
            return res;
        }
    }
}

// Finds room for n consecutive entries; dp stands at the first. Where n fits in a sector the
// entries share one, so that the name is written by one sector write.
FRESULT dir_alloc(FAT_DirCursor &dp, uint32_t n)
{
    FAT_Volume *fs = dp.fs;
    FRESULT res = dir_sdi(dp, 0);
    if (res != FR_OK) {
        return res;
    }
    uint32_t run = 0;
    uint32_t start = 0;
    uint32_t first_end = NO_INDEX;
    for (;;) {
        res = move_window(fs, dp.sect);
        if (res != FR_OK) {
            return res;
        }
        // For names that fit in a sector, the count restarts at each sector boundary. With n = 3
        // and entries 14 to 18 unused, the run 14, 15 is given up at 16 and the name goes to 16,
        // 17 and 18. Longer names, up to 21 entries, may cross sectors.
        if (n <= ENTRIES_PER_SECTOR && dp.index % ENTRIES_PER_SECTOR == 0) {
            run = 0;
        }
        const uint8_t c = dir_entry(dp)[DIR_NAME];
        if (c == ENTRY_FREE || c == ENTRY_END) {
            // Remembers the first end mark, because the run chosen may start after it. In the
            // example above, with the end mark at 14, entries 14 and 15 would hide the new name
            // from readers.
            if (c == ENTRY_END && first_end == NO_INDEX) {
                first_end = dp.index;
            }
            if (run++ == 0) {
                start = dp.index;
            }
            if (run == n) {
                break;
            }
        } else {
            run = 0;
        }
        res = dir_next(dp, true);
        // Even with stretching allowed, a full fixed root or the entry limit ends the walk. To the
        // caller this means no room, not a missing file.
        if (res == FR_NO_FILE) {
            return FR_DENIED;
        }
        if (res != FR_OK) {
            return res;
        }
    }
    if (first_end != NO_INDEX && first_end < start) {
        // Readers stop at the end mark: the marks before the new entries become free ones,
        // on disk before the entries themselves.
        res = dir_sdi(dp, first_end);
        while (res == FR_OK && dp.index < start) {
            res = move_window(fs, dp.sect);
            if (res == FR_OK) {
                uint8_t *e = dir_entry(dp);
                if (e[DIR_NAME] == ENTRY_END) {
                    e[DIR_NAME] = ENTRY_FREE;
                    fs->win_dirty = true;
                }
                res = dir_next(dp, false);
            }
        }
        if (res != FR_OK) {
            return res;
        }
        res = sync_window(fs);
        if (res != FR_OK) {
            return res;
        }
    }
    // The search has moved dp past the start of the run, and may have loaded other sectors, so the
    // caller still has to call move_window before it writes.
    return dir_sdi(dp, start);
}

// True when the directory holds nothing but its dot entries.
FRESULT dir_is_empty(FAT_Volume *fs, uint32_t sclust, bool &empty)
{
    FAT_DirCursor sub;
    sub.fs = fs;
    sub.sclust = sclust;
    FRESULT res = dir_sdi(sub, 0);
    if (res != FR_OK) {
        return res;
    }
    uint8_t lfn_len;
    // dir_read skips dot entries, free entries and volume labels, so FR_NO_FILE means that nothing
    // else is there. It also overwrites fs->lfn, so a name waiting for dir_register would be lost.
    res = dir_read(sub, lfn_len);
    empty = res == FR_NO_FILE;
    return (res == FR_OK || res == FR_NO_FILE) ? FR_OK : res;
}

// The ".." entry's cluster of a sub-directory (0 for the root).
FRESULT parent_of(FAT_Volume *fs, uint32_t dclust, uint32_t &parent)
{
    const fat_lba_t sect = clust2sect(fs, dclust);
    if (sect == 0) {
        return FR_INT_ERR;
    }
    FRESULT res = move_window(fs, sect);
    if (res != FR_OK) {
        return res;
    }
    // The second entry of a sub-directory's first sector must be ".."; anything else is taken as a
    // damaged directory.
    const uint8_t *e = fs->win + DIR_ENTRY_SIZE;
    if (e[0] != '.' || e[1] != '.') {
        return FR_INT_ERR;
    }
    parent = entry_cluster(fs, e);
    return FR_OK;
}

// Whether directory dclust lies at or below directory ancestor.
FRESULT is_within(FAT_Volume *fs, uint32_t dclust, uint32_t ancestor, bool &within)
{
    within = false;
    const uint32_t root = root_cluster(fs);
    // Climbs through the ".." entries until it meets the ancestor or the root. The number of steps
    // is bounded by the cluster count, so a damaged chain that loops ends in FR_INT_ERR instead of
    // running forever.
    for (uint32_t depth = 0; depth < fs->n_fatent; depth++) {
        if (dclust == ancestor) {
            within = true;
            return FR_OK;
        }
        if (dclust == 0 || dclust == root) {
            return FR_OK;
        }
        FRESULT res = parent_of(fs, dclust, dclust);
        if (res != FR_OK) {
            return res;
        }
    }
    return FR_INT_ERR;
}

// Positions dp at the first entry of the name found at dp and reads the name into fs->lfn.
FRESULT reread_name(FAT_DirCursor &dp)
{
    // Without a long name there is nothing to collect. The empty buffer makes fill_info use the
    // 8.3 name.
    if (dp.blk_index == NO_INDEX || dp.blk_index == dp.index) {
        dp.fs->lfn[0] = 0;
        return move_window(dp.fs, dp.sect);
    }
    const uint32_t sfn_index = dp.index;
    FRESULT res = dir_sdi(dp, dp.blk_index);
    if (res != FR_OK) {
        return res;
    }
    uint8_t lfn_len;
    res = dir_read(dp, lfn_len);
    if (res == FR_OK && dp.index != sfn_index) {
        res = FR_INT_ERR;
    }
    return res;
}

// Opens path for a change: the volume writable, dp at an existing entry (not the root).
FRESULT find_entry_for_change(const char *path, FAT_DirCursor &dp, Name &name)
{
    FRESULT res = find_path(path, true, dp, name);
    // The root has no entry of its own that could be changed or removed.
    if (res == FR_OK && (name.flags & NS_NONAME)) {
        res = FR_INVALID_NAME;
    }
    return res;
}

} // namespace

// Places dp at an entry counted from the start of the directory by following the cluster chain
// from sclust. With 4 sectors per cluster, a cluster holds 64 entries, so index 100 takes one
// link, leaves 36, and lands in the third sector of that cluster. The entry's sector is not loaded
// here, and reading the FAT may have replaced the window.
FRESULT dir_sdi(FAT_DirCursor &dp, uint32_t index)
{
    FAT_Volume *fs = dp.fs;
    dp.index = index;
    if (is_fixed_root(dp)) {
        if (index >= fs->n_rootdir) {
            return FR_INT_ERR;
        }
        dp.clust = 0;
        dp.sect = fs->dirbase + index / ENTRIES_PER_SECTOR;
        return FR_OK;
    }
    if (index >= MAX_DIR_ENTRIES) {
        return FR_INT_ERR;
    }
    const uint32_t per_cluster = uint32_t(fs->csize) * ENTRIES_PER_SECTOR;
    uint32_t clst = dp.sclust;
    uint32_t i = index;
    while (i >= per_cluster) {
        clst = get_fat(fs, clst);
        if (clst == CLUSTER_ERROR_DISK) {
            return FR_DISK_ERR;
        }
        if (!cluster_valid(fs, clst)) {
            return FR_INT_ERR;
        }
        i -= per_cluster;
    }
    dp.clust = clst;
    dp.sect = clust2sect(fs, clst) + i / ENTRIES_PER_SECTOR;
    return dp.sect != 0 ? FR_OK : FR_INT_ERR;
}

// Moves to the next entry, changing sector or cluster when needed. At the end it sets sect to 0,
// so later calls keep returning FR_NO_FILE. With stretch set, a chained directory gets a new
// cluster there instead; the fixed root cannot.
FRESULT dir_next(FAT_DirCursor &dp, bool stretch)
{
    FAT_Volume *fs = dp.fs;
    const uint32_t i = dp.index + 1;
    if (dp.sect == 0 || i >= MAX_DIR_ENTRIES) {
        dp.sect = 0;
        return FR_NO_FILE;
    }
    if (i % ENTRIES_PER_SECTOR != 0) {
        dp.index = i;
        return FR_OK;
    }
    if (is_fixed_root(dp)) {
        if (i >= fs->n_rootdir) {
            dp.sect = 0;
            return FR_NO_FILE;
        }
        dp.index = i;
        dp.sect++;
        return FR_OK;
    }
    // Still inside the cluster unless the sector number is a multiple of csize. With 8 sectors per
    // cluster, entry 128 starts sector 8, so the FAT has to be read for the next cluster.
    if ((i / ENTRIES_PER_SECTOR) % fs->csize != 0) {
        dp.index = i;
        dp.sect++;
        return FR_OK;
    }
    uint32_t clst = get_fat(fs, dp.clust);
    if (clst == CLUSTER_ERROR_DISK) {
        return FR_DISK_ERR;
    }
    // Values 0 and 1 are not data clusters, so a directory chain that leads to one is broken,
    // unlike one that ends with an end mark.
    if (clst < 2) {
        return FR_INT_ERR;
    }
    if (clst >= fs->n_fatent) {
        if (!stretch) {
            dp.sect = 0;
            return FR_NO_FILE;
        }
        // A zeroed cluster is linked in only once it is on disk.
        clst = create_chain(fs, 0);
        if (clst == 0) {
            return FR_DENIED;
        }
        if (clst == CLUSTER_ERROR_DISK) {
            return FR_DISK_ERR;
        }
        if (clst == CLUSTER_ERROR_INTERNAL) {
            return FR_INT_ERR;
        }
        FRESULT res = clear_cluster(fs, clst);
        if (res == FR_OK) {
            res = put_fat(fs, dp.clust, clst);
        }
        if (res != FR_OK) {
            return res;
        }
    }
    dp.clust = clst;
    dp.sect = clust2sect(fs, clst);
    dp.index = i;
    return FR_OK;
}

uint32_t entry_cluster(const FAT_Volume *fs, const uint8_t *entry)
{
    // FAT12/16 cluster numbers fit in 16 bits, and the high field is ignored there because it need
    // not be part of a cluster number. The result is 0 for an empty file.
    uint32_t c = ld16(entry + DIR_FST_CLUS_LO);
    if (fs->fs_type == FAT_TYPE_FAT32) {
        c |= uint32_t(ld16(entry + DIR_FST_CLUS_HI)) << 16;
    }
    return c;
}

void set_entry_cluster(const FAT_Volume *fs, uint8_t *entry, uint32_t clst)
{
    st16(entry + DIR_FST_CLUS_LO, uint16_t(clst));
    st16(entry + DIR_FST_CLUS_HI, fs->fs_type == FAT_TYPE_FAT32 ? uint16_t(clst >> 16) : 0);
}

// Resolves a path from the root. FR_NO_FILE means that only the last component is missing:
// dp.sclust is then the directory it would go in, and name and fs->lfn describe it, ready for
// dir_register. A missing component before that gives FR_NO_PATH.
FRESULT follow_path(FAT_DirCursor &dp, const char *path, Name &name)
{
    FAT_Volume *fs = dp.fs;
    while (*path == '/' || *path == '\\') {
        path++;
    }
    dp.sclust = root_cluster(fs);
    dp.blk_index = NO_INDEX;
    // A path of nothing but separators is the root, marked by NS_NONAME because there is no entry
    // at dp to use.
    if (*path == 0) {
        name.flags = NS_NONAME;
        name.lfn_len = 0;
        return dir_sdi(dp, 0);
    }
    for (;;) {
        FRESULT res = create_name(fs, path, name);
        if (res != FR_OK) {
            return res;
        }
        res = dir_find(dp, name);
        if (res != FR_OK) {
            return (res == FR_NO_FILE && !(name.flags & NS_LAST)) ? FR_NO_PATH : res;
        }
        if (name.flags & NS_LAST) {
            return FR_OK;
        }
        // dir_find leaves the entry's sector in the window, so the entry can be read without
        // loading it again.
        const uint8_t *e = dir_entry(dp);
        if (!(e[DIR_ATTR] & FAT_ATTR_DIRECTORY)) {
            return FR_NO_PATH;
        }
        dp.sclust = entry_cluster(fs, e);
        if (!cluster_valid(fs, dp.sclust)) {
            return FR_INT_ERR;
        }
    }
}

FRESULT find_path(const char *path, bool for_write, FAT_DirCursor &dp, Name &name)
{
    FAT_Volume *fs;
    const FRESULT res = find_volume(path, fs, for_write);
    if (res != FR_OK) {
        return res;
    }
    // When find_volume fails, dp.fs stays null; callers must check the result before they use it.
    dp.fs = fs;
    return follow_path(dp, path, name);
}

// Reads the entry at dp or the next real one after it, and stays on its 8.3 entry; the caller
// advances with dir_next. The long name is left in fs->lfn, ended by a zero and empty when there
// is none. lfn_len is set only on FR_OK.
FRESULT dir_read(FAT_DirCursor &dp, uint8_t &lfn_len)
{
    FAT_Volume *fs = dp.fs;
    uint8_t ord = 0xFF;
    uint8_t sum = 0xFF;
    dp.blk_index = NO_INDEX;
    while (dp.sect != 0) {
        FRESULT res = move_window(fs, dp.sect);
        if (res != FR_OK) {
            return res;
        }
        const uint8_t *e = dir_entry(dp);
        uint8_t c = e[DIR_NAME];
        if (c == ENTRY_END) {
            dp.sect = 0;
            return FR_NO_FILE;
        }
        const uint8_t a = e[DIR_ATTR] & ATTR_MASK;
        if (c == ENTRY_FREE || c == '.' || ((a & FAT_ATTR_VOLUME) && a != ATTR_LONG_NAME)) {
            ord = 0xFF;
            dp.blk_index = NO_INDEX;
        } else if (a == ATTR_LONG_NAME) {
            if (c & LDIR_LAST) {
                sum = e[LDIR_CHKSUM];
                c &= LDIR_ORD_MASK;
                ord = c;
                dp.blk_index = dp.index;
            }
            // A part with the wrong ordinal or checksum spoils the whole run. The file is then
            // listed by its 8.3 name and not with a mixed-up long name.
            ord = (c == ord && sum == e[LDIR_CHKSUM] && lfn_entry_collect(fs->lfn, e)) ? uint8_t(ord - 1) : 0xFF;
        } else {
            lfn_len = 0;
            if (ord == 0 && sum == sfn_checksum(e)) {
                while (lfn_len < FAT_MAX_NAME && fs->lfn[lfn_len] != 0) {
                    lfn_len++;
                }
            } else {
                // Parts that do not belong to this 8.3 entry are not counted as part of the name,
                // so it starts at the entry itself.
                dp.blk_index = dp.index;
            }
            fs->lfn[lfn_len] = 0;
            return FR_OK;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) {
            return res;
        }
    }
    return FR_NO_FILE;
}

// Adds the entries for a name that the caller has already found to be absent from dp's directory.
// On success the window holds the new 8.3 entry, zeroed except for its name and case flags; the
// caller must fill in attributes, times and cluster before the window moves, and then sync.
FRESULT dir_register(FAT_DirCursor &dp, Name &name)
{
    FAT_Volume *fs = dp.fs;
    if (name.flags & NS_NONAME) {
        return FR_INVALID_NAME;
    }
    uint8_t sfn[11];
    memcpy(sfn, name.sfn, sizeof(sfn));
    if (name.flags & NS_LOSS) {
        // The probe has no flags and no long name, so dir_find compares only 8.3 names. The first
        // number that is not found is taken.
        Name probe;
        probe.lfn_len = 0;
        probe.flags = 0;
        uint32_t n = 1;
        for (; n <= MAX_NUMBERED_NAMES; n++) {
            make_numbered_sfn(probe.sfn, name.sfn, fs->lfn, name.lfn_len, n);
            FAT_DirCursor probe_dp = dp;
            const FRESULT res = dir_find(probe_dp, probe);
            if (res == FR_NO_FILE) {
                break;
            }
            if (res != FR_OK) {
                return res;
            }
        }
        if (n > MAX_NUMBERED_NAMES) {
            return FR_DENIED;
        }
        memcpy(sfn, probe.sfn, sizeof(sfn));
    }
    // Rounds up to whole parts of 13 units: 13 units need one entry, 14 need two, and the longest
    // name of 255 needs 20, plus the 8.3 entry.
    const uint32_t n_lfn = (name.flags & NS_LFN) ? (uint32_t(name.lfn_len) + CHARS_PER_LFN_ENTRY - 1) / CHARS_PER_LFN_ENTRY : 0;
    FRESULT res = dir_alloc(dp, n_lfn + 1);
    if (res != FR_OK) {
        return res;
    }
    const uint32_t first = dp.index;
    const uint8_t sum = sfn_checksum(sfn);
    // Parts are written from the highest ordinal down to 1, directly before the 8.3 entry.
    // dir_find and dir_read count down in this order.
    for (uint32_t ord = n_lfn; ord > 0; ord--) {
        res = move_window(fs, dp.sect);
        if (res != FR_OK) {
            return res;
        }
        lfn_entry_fill(dir_entry(dp), fs->lfn, name.lfn_len, uint8_t(ord), sum);
        fs->win_dirty = true;
        res = dir_next(dp, false);
        if (res != FR_OK) {
            return res == FR_NO_FILE ? FR_INT_ERR : res;
        }
    }
    res = move_window(fs, dp.sect);
    if (res != FR_OK) {
        return res;
    }
    uint8_t *e = dir_entry(dp);
    memset(e, 0, DIR_ENTRY_SIZE);
    memcpy(e, sfn, sizeof(sfn));
    // A name without long-name entries keeps its lower case only through these flags, one for the
    // body and one for the extension.
    if (n_lfn == 0) {
        e[DIR_NTRES] = uint8_t(((name.flags & NS_BODY_LOWER) ? NTRES_LOWER_BODY : 0) |
                               ((name.flags & NS_EXT_LOWER) ? NTRES_LOWER_EXT : 0));
    }
    fs->win_dirty = true;
    dp.blk_index = first;
    return FR_OK;
}

FRESULT dir_remove(FAT_DirCursor &dp)
{
    FAT_Volume *fs = dp.fs;
    // dir_sdi below moves dp back to the first part, so the place of the 8.3 entry is kept as the
    // end of the loop. The last sector changed stays dirty in the window for the caller to flush.
    const uint32_t last = dp.index;
    // Long-name parts first, the 8.3 entry last: a cut in between leaves a short name.
    FRESULT res = dir_sdi(dp, dp.blk_index == NO_INDEX ? last : dp.blk_index);
    while (res == FR_OK) {
        res = move_window(fs, dp.sect);
        if (res != FR_OK) {
            break;
        }
        dir_entry(dp)[DIR_NAME] = ENTRY_FREE;
        fs->win_dirty = true;
        if (dp.index >= last) {
            break;
        }
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Needs the entry's sector in the window and its name in fs->lfn, as dir_read and reread_name
// leave them.
void fill_info(FAT_DirCursor &dp, FAT_FileInfo &fno)
{
    FAT_Volume *fs = dp.fs;
    const uint8_t *e = dir_entry(dp);
    fno.fsize = (e[DIR_ATTR] & FAT_ATTR_DIRECTORY) ? 0 : ld32(e + DIR_FILE_SIZE);
    fno.fdate = ld16(e + DIR_WRT_DATE);
    fno.ftime = ld16(e + DIR_WRT_TIME);
    fno.fattrib = e[DIR_ATTR] & ATTR_MASK;
    sfn_to_text(fno.altname, e, false);
    uint32_t len = 0;
    while (len < FAT_MAX_NAME && fs->lfn[len] != 0) {
        len++;
    }
    // fname has 256 bytes, while 100 units that take three bytes each in UTF-8 need 300. When the
    // conversion fails, the 8.3 name is given instead.
    if (len == 0 || !utf16_to_utf8(fno.fname, sizeof(fno.fname), fs->lfn, len)) {
        sfn_to_text(fno.fname, e, true);
    }
}

} // namespace fat

using namespace fat;

FRESULT f_opendir(FAT_Dir *dir, const char *path)
{
    if (dir == nullptr) {
        return FR_INVALID_OBJECT;
    }
    // Makes the object invalid first, so that a failed open leaves nothing that f_readdir could
    // use.
    dir->cur.fs = nullptr;
    FAT_DirCursor dp;
    Name name;
    FRESULT res = find_path(path, false, dp, name);
    FAT_Volume *fs = dp.fs;
    if (res == FR_NO_FILE) {
        return FR_NO_PATH;
    }
    if (res != FR_OK) {
        return res;
    }
    bool lock = false;
    // Locks are keyed by the directory that holds the entry and the index in it. Both are saved
    // here because dp is about to be moved into the directory itself.
    const uint32_t entry_clust = dp.sclust;
    const uint32_t entry_index = dp.index;
    if (!(name.flags & NS_NONAME)) {
        const uint8_t *e = dir_entry(dp);
        if (!(e[DIR_ATTR] & FAT_ATTR_DIRECTORY)) {
            return FR_NO_PATH;
        }
        dp.sclust = entry_cluster(fs, e);
        if (!cluster_valid(fs, dp.sclust)) {
            return FR_INT_ERR;
        }
        res = lock_check(fs, entry_clust, entry_index, false);
        if (res != FR_OK) {
            return res;
        }
        lock = true;
    }
    res = dir_sdi(dp, 0);
    if (res != FR_OK) {
        return res;
    }
    // The lock is taken only after the last step that can fail, so an error return never leaves
    // one behind. The root has no entry and takes no lock.
    if (lock) {
        lock_add(fs, entry_clust, entry_index, false);
    }
    dir->cur = dp;
    dir->id = fs->id;
    dir->locked = lock;
    dir->entry_clust = entry_clust;
    dir->entry_index = entry_index;
    return FR_OK;
}

FRESULT f_readdir(FAT_Dir *dir, FAT_FileInfo *fno)
{
    if (dir == nullptr) {
        return FR_INVALID_OBJECT;
    }
    FRESULT res = validate(dir->cur.fs, dir->id);
    if (res != FR_OK) {
        return res;
    }
    // A null fno rewinds the listing to its start.
    if (fno == nullptr) {
        return dir_sdi(dir->cur, 0);
    }
    fno->fname[0] = 0;
    uint8_t lfn_len;
    res = dir_read(dir->cur, lfn_len);
    if (res == FR_NO_FILE) {
        dir->cur.sect = 0;
        return FR_OK;
    }
    if (res != FR_OK) {
        return res;
    }
    // Must come before dir_next, which may read the FAT and so replace the window that holds this
    // entry.
    fill_info(dir->cur, *fno);
    res = dir_next(dir->cur, false);
    // Reaching the end while advancing does not spoil the entry just returned; the next call
    // reports the end with an empty fname.
    return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_closedir(FAT_Dir *dir)
{
    if (dir == nullptr) {
        return FR_INVALID_OBJECT;
    }
    const FRESULT res = validate(dir->cur.fs, dir->id);
    // The lock is released only while the volume is still the one the directory was opened on.
    // After a new mount the same slot could belong to another object.
    if (res == FR_OK && dir->locked) {
        lock_remove(dir->cur.fs, dir->entry_clust, dir->entry_index, false);
    }
    dir->locked = false;
    dir->cur.fs = nullptr;
    return res == FR_NOT_READY ? FR_OK : res;
}

FRESULT f_stat(const char *path, FAT_FileInfo *fno)
{
    FAT_DirCursor dp;
    Name name;
    FRESULT res = find_path(path, false, dp, name);
    if (res != FR_OK) {
        return res;
    }
    if (name.flags & NS_NONAME) {
        return FR_INVALID_NAME;
    }
    res = reread_name(dp);
    // A null fno turns the call into a test of whether the path exists.
    if (res == FR_OK && fno != nullptr) {
        fill_info(dp, *fno);
    }
    return res;
}

FRESULT f_unlink(const char *path)
{
    FAT_DirCursor dp;
    Name name;
    FRESULT res = find_entry_for_change(path, dp, name);
    if (res != FR_OK) {
        return res;
    }
    FAT_Volume *fs = dp.fs;
    const uint8_t *e = dir_entry(dp);
    if (e[DIR_ATTR] & FAT_ATTR_READ_ONLY) {
        return FR_DENIED;
    }
    if (lock_any_in(fs, dp.sclust, dp.index)) {
        return FR_LOCKED;
    }
    // Read before dir_is_empty, which moves the window and leaves e pointing at other data.
    const uint32_t clst = entry_cluster(fs, e);
    if (e[DIR_ATTR] & FAT_ATTR_DIRECTORY) {
        if (!cluster_valid(fs, clst)) {
            return FR_INT_ERR;
        }
        bool empty = false;
        res = dir_is_empty(fs, clst, empty);
        if (res != FR_OK) {
            return res;
        }
        if (!empty) {
            return FR_DENIED;
        }
    }
    res = dir_remove(dp);
    if (res == FR_OK) {
        // The entry goes before its clusters: a cut in between leaves lost clusters only.
        res = sync_window(fs);
    }
    // An empty file has cluster 0 and no chain to free.
    if (res == FR_OK && clst != 0) {
        res = remove_chain(fs, clst, 0);
    }
    if (res == FR_OK) {
        res = sync_fs(fs);
    }
    return res;
}

FRESULT f_mkdir(const char *path)
{
    FAT_DirCursor dp;
    Name name;
    FRESULT res = find_path(path, true, dp, name);
    FAT_Volume *fs = dp.fs;
    // Success means that the name is taken, by a file, a directory or the root itself. Only
    // FR_NO_FILE leaves dp at an existing parent directory with a free name.
    if (res == FR_OK) {
        return FR_EXIST;
    }
    if (res != FR_NO_FILE) {
        return res;
    }
    const uint32_t dcl = create_chain(fs, 0);
    if (dcl == 0) {
        return FR_DENIED;
    }
    if (dcl == CLUSTER_ERROR_DISK) {
        return FR_DISK_ERR;
    }
    if (dcl == CLUSTER_ERROR_INTERNAL) {
        return FR_INT_ERR;
    }
    const uint32_t now = fat_time_now();
    res = clear_cluster(fs, dcl);
    if (res != FR_OK) {
        return res;
    }
    // The dot entries, in the cluster's first sector.
    memset(fs->win, 0, sizeof(fs->win));
    uint8_t *dot = fs->win;
    memset(dot, ' ', 11);
    dot[0] = '.';
    dot[DIR_ATTR] = FAT_ATTR_DIRECTORY;
    stamp(dot, DIR_WRT_TIME, DIR_WRT_DATE, now);
    stamp(dot, DIR_CRT_TIME, DIR_CRT_DATE, now);
    st16(dot + DIR_LST_ACC_DATE, uint16_t(now >> 16));
    set_entry_cluster(fs, dot, dcl);
    uint8_t *dotdot = fs->win + DIR_ENTRY_SIZE;
    memcpy(dotdot, dot, DIR_ENTRY_SIZE);
    dotdot[1] = '.';
    // By FAT convention, ".." holds 0 when the parent is the root, even on FAT32, where the root
    // has a cluster number. is_within relies on this when it stops at 0.
    set_entry_cluster(fs, dotdot, dp.sclust == root_cluster(fs) ? 0 : dp.sclust);
    // The sector was built in memory, so the window is pointed at it without a read. It is written
    // before dir_register adds the name, so that no entry leads to an unfinished directory.
    fs->winsect = clust2sect(fs, dcl);
    fs->win_dirty = true;
    res = sync_window(fs);
    if (res == FR_OK) {
        res = dir_register(dp, name);
    }
    if (res != FR_OK) {
        // No entry refers to the new cluster yet, so it is given back.
        remove_chain(fs, dcl, 0);
        return res;
    }
    uint8_t *e = dir_entry(dp);
    e[DIR_ATTR] = FAT_ATTR_DIRECTORY;
    stamp(e, DIR_WRT_TIME, DIR_WRT_DATE, now);
    stamp(e, DIR_CRT_TIME, DIR_CRT_DATE, now);
    st16(e + DIR_LST_ACC_DATE, uint16_t(now >> 16));
    set_entry_cluster(fs, e, dcl);
    fs->win_dirty = true;
    return sync_fs(fs);
}

FRESULT f_rename(const char *path_old, const char *path_new)
{
    FAT_DirCursor old_dp;
    Name name;
    FRESULT res = find_entry_for_change(path_old, old_dp, name);
    if (res != FR_OK) {
        return res;
    }
    FAT_Volume *fs = old_dp.fs;
    if (lock_any_in(fs, old_dp.sclust, old_dp.index)) {
        return FR_LOCKED;
    }
    uint8_t saved[DIR_ENTRY_SIZE];
    // The entry is copied because following the new path moves the window. old_dp stays usable:
    // adding the new name takes only free entries and moves none.
    memcpy(saved, dir_entry(old_dp), sizeof(saved));
    const bool is_dir = (saved[DIR_ATTR] & FAT_ATTR_DIRECTORY) != 0;
    const uint32_t moved = entry_cluster(fs, saved);

    uint8_t drive;
    res = parse_drive(path_new, drive);
    if (res != FR_OK) {
        return res;
    }
    if (drive != fs->drive) {
        return FR_INVALID_DRIVE;
    }
    FAT_DirCursor new_dp;
    new_dp.fs = fs;
    res = follow_path(new_dp, path_new, name);
    if (res == FR_OK) {
        if (name.flags & NS_NONAME) {
            return FR_INVALID_NAME;
        }
        // Only a new spelling of the same entry may stand where the new name is.
        if (new_dp.sclust != old_dp.sclust || new_dp.index != old_dp.index) {
            return FR_EXIST;
        }
        // Changing "a.txt" to "A.TXT" finds the old entry itself. It is treated as absent, so a
        // second entry is added and the old one is removed afterwards.
        res = FR_NO_FILE;
    }
    if (res != FR_NO_FILE) {
        return res;
    }
    const bool other_parent = new_dp.sclust != old_dp.sclust;
    if (is_dir && other_parent) {
        bool within = false;
        // Moving /A to /A/B/C starts at B, whose parent is A, and is refused. Otherwise the
        // directory would be cut off from the root in a loop of its own.
        res = is_within(fs, new_dp.sclust, moved, within);
        if (res != FR_OK) {
            return res;
        }
        if (within) {
            return FR_INVALID_NAME;
        }
    }
    res = dir_register(new_dp, name);
    if (res != FR_OK) {
        return res;
    }
    uint8_t *e = dir_entry(new_dp);
    memcpy(e + DIR_ATTR, saved + DIR_ATTR, 1);
    // Copies times, cluster and size, 19 bytes from offset 13. The byte at offset 12 is left out
    // because it holds the case flags that dir_register set for the new name.
    memcpy(e + DIR_CRT_TIME_TENTH, saved + DIR_CRT_TIME_TENTH, DIR_ENTRY_SIZE - DIR_CRT_TIME_TENTH);
    if (!is_dir) {
        e[DIR_ATTR] |= FAT_ATTR_ARCHIVE;
    }
    fs->win_dirty = true;
    // A directory that changes parents must have its ".." entry redirected, or climbing from it
    // would lead to the old parent. Within one parent it is already right.
    if (is_dir && other_parent) {
        const fat_lba_t sect = clust2sect(fs, moved);
        res = sect != 0 ? move_window(fs, sect) : FR_INT_ERR;
        if (res != FR_OK) {
            return res;
        }
        uint8_t *dotdot = fs->win + DIR_ENTRY_SIZE;
        if (dotdot[0] == '.' && dotdot[1] == '.') {
            set_entry_cluster(fs, dotdot, new_dp.sclust == root_cluster(fs) ? 0 : new_dp.sclust);
            fs->win_dirty = true;
        }
    }
    // The new entry reaches the disk before the old one goes.
    res = sync_window(fs);
    if (res == FR_OK) {
        res = dir_remove(old_dp);
    }
    if (res == FR_OK) {
        res = sync_fs(fs);
    }
    return res;
}

FRESULT f_utime(const char *path, const FAT_FileInfo *fno)
{
    if (fno == nullptr) {
        return FR_INVALID_PARAMETER;
    }
    FAT_DirCursor dp;
    Name name;
    FRESULT res = find_entry_for_change(path, dp, name);
    if (res != FR_OK) {
        return res;
    }
    uint8_t *e = dir_entry(dp);
    // Values are stored as given, already in the packed FAT form. Only the write time changes;
    // creation and access stamps are left alone.
    st16(e + DIR_WRT_TIME, fno->ftime);
    st16(e + DIR_WRT_DATE, fno->fdate);
    dp.fs->win_dirty = true;
    return sync_fs(dp.fs);
}
