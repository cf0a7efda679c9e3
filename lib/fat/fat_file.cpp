// Files: open, read, write, seek and sync.
#include "lib/fat/fat_internal.h"

namespace fat {

namespace {

// Entry check of every operation on an open file. The mount id stored at open is validated before
// fp->err is looked at, so an object from a former mount gets validate's answer, not its own old
// error. A recorded error is returned unchanged on each later call.
FRESULT check_file(FAT_File *fp)
{
    if (fp == nullptr) {
        return FR_INVALID_OBJECT;
    }
    const FRESULT res = validate(fp->fs, fp->id);
    if (res != FR_OK) {
        return res;
    }
    return fp->err != 0 ? FRESULT(fp->err) : FR_OK;
}

// A hard error ends every further access but closing.
FRESULT fail(FAT_File *fp, FRESULT res)
{
    if (res == FR_DISK_ERR || res == FR_INT_ERR) {
        fp->err = res;
    }
    return res;
}

// While growth is unsynced, the FAT entry of commit_last still ends the old chain, and the link to
// pending_first exists only in memory. Walks through the file must use this function, since
// get_fat alone would stop at the old end.
uint32_t next_cluster(FAT_File *fp, uint32_t clst)
{
    if (fp->pending_first != 0 && fp->commit_last != 0 && clst == fp->commit_last) {
        return fp->pending_first;
    }
    return get_fat(fp->fs, clst);
}

// A new cluster after clst (0: the file's first). Growth after the last sync stays a chain of
// its own on disk until the sync links it.
uint32_t grow(FAT_File *fp, uint32_t clst)
{
    // The unsynced chain already exists, so linking straight after clst touches only clusters the
    // synced file does not reach.
    if (fp->pending_first != 0) {
        return create_chain(fp->fs, clst);
    }
    // First growth since the sync: passing 0 makes a chain with no predecessor. For a file ending
    // in cluster 9 that gets cluster 20, this records commit_last 9 and pending_first 20, and
    // f_sync later writes 9 -> 20.
    const uint32_t ncl = create_chain(fp->fs, 0);
    // On a full volume or an error nothing is recorded, so both fields keep describing the last
    // good state. The raw result goes back to the caller, which has to tell 0 from the error
    // values.
    if (cluster_valid(fp->fs, ncl)) {
        fp->commit_last = clst;
        fp->pending_first = ncl;
        if (clst == 0) {
            fp->sclust = ncl;
        }
    }
    return ncl;
}

// Makes fp->clust the k-th cluster of the file (from 0), adding clusters when extend is set.
// FR_DENIED when the volume is full.
FRESULT walk_to(FAT_File *fp, uint32_t k, bool extend)
{
    FAT_Volume *fs = fp->fs;
    // Sequential access inside one cluster ends here without reading the FAT.
    if (fp->clust != 0 && fp->clust_index == k) {
        return FR_OK;
    }
    // The chain links forward only, so a target behind the cached cluster restarts at the first
    // one. Going from index 5 to 3 takes three steps from the start; going from 5 to 7 takes two
    // from where it stands.
    if (fp->clust == 0 || fp->clust_index > k) {
        if (fp->sclust == 0) {
            // Readers come here only for bytes below the file size, so a missing first cluster
            // means the entry contradicts itself.
            if (!extend) {
                return FR_INT_ERR;
            }
            const uint32_t ncl = grow(fp, 0);
            if (ncl == 0) {
                return FR_DENIED;
            }
            if (!cluster_valid(fs, ncl)) {
                return ncl == CLUSTER_ERROR_DISK ? FR_DISK_ERR : FR_INT_ERR;
            }
        }
        fp->clust = fp->sclust;
        fp->clust_index = 0;
    }
    while (fp->clust_index < k) {
        uint32_t ncl = next_cluster(fp, fp->clust);
        if (ncl == CLUSTER_ERROR_DISK) {
            return FR_DISK_ERR;
        }
        // Free (0) and the internal error value (1) are both below 2, and neither may occur inside
        // a chain.
        if (ncl < 2) {
            return FR_INT_ERR;
        }
        // End of chain. The disk error value is also at or above n_fatent, so it has to be tested
        // before this line.
        if (ncl >= fs->n_fatent) {
            if (!extend) {
                return FR_INT_ERR;
            }
            ncl = grow(fp, fp->clust);
            if (ncl == 0) {
                return FR_DENIED;
            }
            if (!cluster_valid(fs, ncl)) {
                return ncl == CLUSTER_ERROR_DISK ? FR_DISK_ERR : FR_INT_ERR;
            }
        }
        // clust and clust_index move together after each successful step. If a later step fails,
        // they still name a real cluster of the file, which f_lseek uses to see how far the growth
        // got.
        fp->clust = ncl;
        fp->clust_index++;
    }
    return FR_OK;
}

// The disk sector holding byte fptr.
FRESULT sector_of(FAT_File *fp, bool extend, fat_lba_t &sect, uint32_t &sector_in_cluster)
{
    const uint32_t cb = cluster_bytes(fp->fs);
    const FRESULT res = walk_to(fp, fp->fptr / cb, extend);
    if (res != FR_OK) {
        return res;
    }
    // With 512-byte sectors and 4096-byte clusters, fptr 5000 gives cluster index 1, 904 bytes
    // into it, hence sector 1 of that cluster.
    sector_in_cluster = (fp->fptr % cb) / FAT_SECTOR_SIZE;
    sect = clust2sect(fp->fs, fp->clust);
    if (sect == 0) {
        return FR_INT_ERR;
    }
    sect += sector_in_cluster;
    return FR_OK;
}

// The dirty flag is cleared only after the write succeeded, so a failed write leaves the data
// marked as unwritten.
FRESULT flush_buffer(FAT_File *fp)
{
    if (!(fp->flag & FILE_BUF_DIRTY)) {
        return FR_OK;
    }
    if (disk_write_sectors(fp->fs->drive, fp->buf, fp->sect, 1) != FR_OK) {
        return FR_DISK_ERR;
    }
    fp->flag &= uint8_t(~FILE_BUF_DIRTY);
    return FR_OK;
}

// Makes buf hold sector sect; load reads it from disk.
FRESULT load_buffer(FAT_File *fp, fat_lba_t sect, bool load)
{
    // A match returns at once whatever load says, because the buffer may hold newer bytes than the
    // disk.
    if (fp->sect == sect) {
        return FR_OK;
    }
    // The old sector must be written before its bytes are replaced, or the data waiting in the
    // buffer would be lost.
    FRESULT res = flush_buffer(fp);
    if (res != FR_OK) {
        return res;
    }
    if (load) {
        if (disk_read_sectors(fp->fs->drive, fp->buf, sect, 1) != FR_OK) {
            // The failed read may have left partial data in buf. Sector 0 stands for an empty
            // buffer; sector_of never yields it, so the next access has to load again.
            fp->sect = 0;
            return FR_DISK_ERR;
        }
    } else {
        // Zeroing keeps bytes of the previous sector from reaching the disk behind the new data.
        memset(fp->buf, 0, sizeof(fp->buf));
    }
    fp->sect = sect;
    return FR_OK;
}

// Forgets the buffer when a direct transfer of [sect, sect + n) overwrote it on disk.
void drop_buffer_in(FAT_File *fp, fat_lba_t sect, uint32_t n)
{
    // The first test keeps the unsigned subtraction from wrapping. With sect 100 and n 4, buffered
    // sectors 100 to 103 match. Unwritten bytes can be discarded because the transfer replaced
    // whole sectors.
    if (fp->sect >= sect && fp->sect - sect < n) {
        fp->sect = 0;
        fp->flag &= uint8_t(~FILE_BUF_DIRTY);
    }
}

} // namespace

} // namespace fat

using namespace fat;

// Works in stages: find the entry, create or empty it if the mode asks, check the lock, then fill
// fp from the entry in the sector window. Until that last stage fp->fs stays null, so a failed
// open leaves fp detached.
FRESULT f_open(FAT_File *fp, const char *path, uint8_t mode)
{
    if (fp == nullptr) {
        return FR_INVALID_OBJECT;
    }
    fp->fs = nullptr;
    mode &= uint8_t(FAT_READ | FAT_WRITE | FAT_CREATE_ALWAYS | FAT_CREATE_NEW | FAT_OPEN_APPEND);
    const bool creating = (mode & (FAT_CREATE_ALWAYS | FAT_OPEN_ALWAYS | FAT_CREATE_NEW)) != 0;
    FAT_Volume *fs;
    // Creating changes the directory even without FAT_WRITE, so it also asks for a writable disk.
    FRESULT res = find_volume(path, fs, (mode & FAT_WRITE) || creating);
    if (res != FR_OK) {
        return res;
    }
    FAT_DirCursor dp;
    dp.fs = fs;
    Name name;
    res = follow_path(dp, path, name);
    if (res == FR_OK && (name.flags & NS_NONAME)) {
        return FR_INVALID_NAME;
    }
    bool changed = false;
    if (creating) {
        if (res == FR_NO_FILE) {
            // The new entry has no position yet, so the check runs with 0xFFFFFFFF for both
            // values. A refusal here comes before the directory is changed.
            res = lock_check(fs, 0xFFFFFFFFu, 0xFFFFFFFFu, true);
            if (res == FR_OK) {
                res = dir_register(dp, name);
            }
            if (res == FR_OK) {
                uint8_t *e = dir_entry(dp);
                const uint32_t now = fat_time_now();
                e[DIR_ATTR] = FAT_ATTR_ARCHIVE;
                st16(e + DIR_CRT_TIME, uint16_t(now));
                st16(e + DIR_CRT_DATE, uint16_t(now >> 16));
                st16(e + DIR_WRT_TIME, uint16_t(now));
                st16(e + DIR_WRT_DATE, uint16_t(now >> 16));
                st16(e + DIR_LST_ACC_DATE, uint16_t(now >> 16));
                fs->win_dirty = true;
                res = sync_window(fs);
                changed = true;
            }
        } else if (res == FR_OK) {
            const uint8_t *e = dir_entry(dp);
            if (e[DIR_ATTR] & (FAT_ATTR_READ_ONLY | FAT_ATTR_DIRECTORY)) {
                res = FR_DENIED;
            } else if (mode & FAT_CREATE_NEW) {
                res = FR_EXIST;
            } else if (mode & FAT_CREATE_ALWAYS) {
                // Checked as a writer before anything is altered, whatever access the mode asks
                // for, since emptying the file affects others that have it open.
                res = lock_check(fs, dp.sclust, dp.index, true);
                if (res == FR_OK) {
                    // The entry lets go of the clusters before they are freed.
                    uint8_t *w = dir_entry(dp);
                    // The old first cluster must be read before the entry is cleared, as nothing
                    // else leads to that chain.
                    const uint32_t old = entry_cluster(fs, w);
                    const uint32_t now = fat_time_now();
                    set_entry_cluster(fs, w, 0);
                    st32(w + DIR_FILE_SIZE, 0);
                    st16(w + DIR_WRT_TIME, uint16_t(now));
                    st16(w + DIR_WRT_DATE, uint16_t(now >> 16));
                    w[DIR_ATTR] |= FAT_ATTR_ARCHIVE;
                    fs->win_dirty = true;
                    const fat_lba_t dir_sect = dp.sect;
                    res = sync_window(fs);
                    if (res == FR_OK && old != 0) {
                        res = remove_chain(fs, old, 0);
                        if (res == FR_OK) {
                            res = sync_fs(fs);
                        }
                        if (res == FR_OK) {
                            // Freeing the chain works through the same window. The entry's sector
                            // has to be back in it, because fp is filled from dir_entry below.
                            res = move_window(fs, dir_sect);
                        }
                    }
                    changed = true;
                }
            }
        }
    } else if (res == FR_OK) {
        const uint8_t *e = dir_entry(dp);
        if (e[DIR_ATTR] & FAT_ATTR_DIRECTORY) {
            res = FR_NO_FILE;
        } else if ((mode & FAT_WRITE) && (e[DIR_ATTR] & FAT_ATTR_READ_ONLY)) {
            res = FR_DENIED;
        }
    }
    const bool for_write = (mode & FAT_WRITE) != 0;
    if (res == FR_OK) {
        res = lock_check(fs, dp.sclust, dp.index, for_write);
    }
    if (res != FR_OK) {
        return res;
    }
    const uint8_t *e = dir_entry(dp);
    fp->fs = fs;
    fp->id = fs->id;
    fp->flag = uint8_t(mode & (FAT_READ | FAT_WRITE));
    // Makes the next f_sync write the entry even if no data follows.
    if (changed) {
        fp->flag |= FILE_MODIFIED;
    }
    fp->err = 0;
    fp->sclust = entry_cluster(fs, e);
    fp->size = ld32(e + DIR_FILE_SIZE);
    fp->fptr = 0;
    fp->clust = 0;
    fp->clust_index = 0;
    fp->sect = 0;
    fp->dir_clust = dp.sclust;
    fp->dir_index = dp.index;
    fp->dir_sect = dp.sect;
    fp->commit_last = 0;
    fp->pending_first = 0;
    lock_add(fs, dp.sclust, dp.index, for_write);
    // Compared with the whole mask, so a mode carrying only part of its bits does not move to the
    // end.
    if ((mode & FAT_OPEN_APPEND) == FAT_OPEN_APPEND) {
        res = f_lseek(fp, fp->size);
        if (res != FR_OK) {
            f_close(fp);
            return res;
        }
    }
    return FR_OK;
}

// Whole aligned sectors go straight into the caller's memory; partial ones pass through fp->buf.
// The count in br grows piece by piece, so after an error it tells how much arrived before it.
// Reading at the end gives FR_OK with 0 bytes.
FRESULT f_read(FAT_File *fp, void *buf, uint32_t btr, uint32_t *br)
{
    uint32_t dummy;
    uint32_t &done = br != nullptr ? *br : dummy;
    done = 0;
    FRESULT res = check_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (!(fp->flag & FAT_READ)) {
        return FR_DENIED;
    }
    FAT_Volume *fs = fp->fs;
    uint8_t *out = static_cast<uint8_t *>(buf);
    const uint32_t remain = fp->size > fp->fptr ? fp->size - fp->fptr : 0;
    if (btr > remain) {
        btr = remain;
    }
    while (btr > 0) {
        fat_lba_t sect;
        uint32_t csect;
        res = sector_of(fp, false, sect, csect);
        if (res != FR_OK) {
            return fail(fp, res);
        }
        const uint32_t off = fp->fptr % FAT_SECTOR_SIZE;
        uint32_t n;
        if (off == 0 && btr >= FAT_SECTOR_SIZE) {
            uint32_t cc = btr / FAT_SECTOR_SIZE;
            // Only sectors within one cluster are sure to be adjacent. With 8 sectors per cluster,
            // starting at sector 6 with 5 wanted, this reads 2 and the next round finds the
            // following cluster.
            if (csect + cc > fs->csize) {
                cc = fs->csize - csect;
            }
            // What the buffer holds unwritten must reach the disk before it is read back.
            if (fp->sect >= sect && fp->sect - sect < cc) {
                res = flush_buffer(fp);
                if (res != FR_OK) {
                    return fail(fp, res);
                }
            }
            if (disk_read_sectors(fs->drive, out, sect, cc) != FR_OK) {
                return fail(fp, FR_DISK_ERR);
            }
            n = cc * FAT_SECTOR_SIZE;
        } else {
            res = load_buffer(fp, sect, true);
            if (res != FR_OK) {
                return fail(fp, res);
            }
            n = FAT_SECTOR_SIZE - off;
            if (n > btr) {
                n = btr;
            }
            memcpy(out, fp->buf + off, n);
        }
        out += n;
        fp->fptr += n;
        done += n;
        btr -= n;
    }
    return FR_OK;
}

// Takes the same two routes as f_read, adding clusters as it goes. A full volume still returns
// FR_OK, so callers must compare bw with btw. New size and links reach the disk only with f_sync
// or f_close.
FRESULT f_write(FAT_File *fp, const void *buf, uint32_t btw, uint32_t *bw)
{
    uint32_t dummy;
    uint32_t &done = bw != nullptr ? *bw : dummy;
    done = 0;
    FRESULT res = check_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (!(fp->flag & FAT_WRITE)) {
        return FR_DENIED;
    }
    FAT_Volume *fs = fp->fs;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    // Sizes are 32 bits wide, so fptr + btw must not wrap. At fptr 0xFFFFFF00 a request for 1000
    // bytes is cut to 255.
    if (btw > 0xFFFFFFFFu - fp->fptr) {
        btw = 0xFFFFFFFFu - fp->fptr;
    }
    while (btw > 0) {
        fat_lba_t sect;
        uint32_t csect;
        res = sector_of(fp, true, sect, csect);
        if (res == FR_DENIED) {
            // The volume is full: what fitted is written.
            break;
        }
        if (res != FR_OK) {
            return fail(fp, res);
        }
        const uint32_t off = fp->fptr % FAT_SECTOR_SIZE;
        uint32_t n;
        if (off == 0 && btw >= FAT_SECTOR_SIZE) {
            uint32_t cc = btw / FAT_SECTOR_SIZE;
            if (csect + cc > fs->csize) {
                cc = fs->csize - csect;
            }
            if (disk_write_sectors(fs->drive, in, sect, cc) != FR_OK) {
                return fail(fp, FR_DISK_ERR);
            }
            // Without this, a later flush could put older buffered bytes over the data just
            // written.
            drop_buffer_in(fp, sect, cc);
            n = cc * FAT_SECTOR_SIZE;
        } else {
            // Sectors wholly past the end hold nothing worth reading.
            const uint32_t sector_start = fp->fptr - off;
            // A sector that starts below the size may hold file data around the bytes being
            // written, so it is read first.
            res = load_buffer(fp, sect, sector_start < fp->size);
            if (res != FR_OK) {
                return fail(fp, res);
            }
            n = FAT_SECTOR_SIZE - off;
            if (n > btw) {
                n = btw;
            }
            memcpy(fp->buf + off, in, n);
            fp->flag |= FILE_BUF_DIRTY;
        }
        in += n;
        fp->fptr += n;
        done += n;
        btw -= n;
        if (fp->fptr > fp->size) {
            fp->size = fp->fptr;
        }
        fp->flag |= FILE_MODIFIED;
    }
    return FR_OK;
}

// The order makes the growth visible last: the entry gets the new size and first cluster only
// after data and links are written. An error before that leaves the entry on disk as it was.
FRESULT f_sync(FAT_File *fp)
{
    FRESULT res = check_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (!(fp->flag & (FILE_MODIFIED | FILE_BUF_DIRTY))) {
        return FR_OK;
    }
    FAT_Volume *fs = fp->fs;
    // Data, then the FAT, then the directory entry.
    res = flush_buffer(fp);
    if (res != FR_OK) {
        return fail(fp, res);
    }
    if (fp->pending_first != 0) {
        // With commit_last 0 the file had no clusters before, so there is no FAT link to write;
        // the entry's first cluster joins the chain to the file.
        if (fp->commit_last != 0) {
            res = put_fat(fs, fp->commit_last, fp->pending_first);
        }
        if (res == FR_OK) {
            res = sync_window(fs);
        }
        if (res != FR_OK) {
            return fail(fp, res);
        }
        // From here the chain on disk is complete, and the next growth starts a new pending one.
        fp->pending_first = 0;
        fp->commit_last = 0;
    }
    res = move_window(fs, fp->dir_sect);
    if (res != FR_OK) {
        return fail(fp, res);
    }
    // The slot within the sector: with 16 entries per sector, index 37 is slot 5, at byte 160.
    uint8_t *e = fs->win + (fp->dir_index % ENTRIES_PER_SECTOR) * DIR_ENTRY_SIZE;
    const uint32_t now = fat_time_now();
    e[DIR_ATTR] |= FAT_ATTR_ARCHIVE;
    set_entry_cluster(fs, e, fp->sclust);
    st32(e + DIR_FILE_SIZE, fp->size);
    st16(e + DIR_WRT_TIME, uint16_t(now));
    st16(e + DIR_WRT_DATE, uint16_t(now >> 16));
    st16(e + DIR_LST_ACC_DATE, uint16_t(now >> 16));
    fs->win_dirty = true;
    res = sync_fs(fs);
    if (res != FR_OK) {
        return fail(fp, res);
    }
    fp->flag &= uint8_t(~FILE_MODIFIED);
    return FR_OK;
}

FRESULT f_close(FAT_File *fp)
{
    FRESULT res = check_file(fp);
    if (res == FR_OK && (fp->flag & FAT_WRITE)) {
        res = f_sync(fp);
    }
    if (res == FR_INVALID_OBJECT) {
        if (fp != nullptr) {
            fp->fs = nullptr;
        }
        return res;
    }
    // Closed whatever the sync said: the object must not be used again.
    if (fp->fs != nullptr && fp->fs->id == fp->id) {
        // Reached after a failed sync or a recorded error too, so the lock does not outlive the
        // object. The id comparison keeps an object of another mount from removing an entry here.
        lock_remove(fp->fs, fp->dir_clust, fp->dir_index, (fp->flag & FAT_WRITE) != 0);
    }
    fp->fs = nullptr;
    return res;
}

// A reader is held at the end of the file, while a writer going past it enlarges the file. On
// failure fptr stays where it was.
FRESULT f_lseek(FAT_File *fp, uint32_t ofs)
{
    FRESULT res = check_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (ofs > fp->size && !(fp->flag & FAT_WRITE)) {
        ofs = fp->size;
    }
    if (ofs > fp->size) {
        // Growing: the clusters up to the new end are allocated now.
        const uint32_t cb = cluster_bytes(fp->fs);
        // The last byte is at ofs - 1, so an end on a cluster boundary takes no extra cluster:
        // with 4096-byte clusters, 8192 needs index 1, not 2.
        res = walk_to(fp, (ofs - 1) / cb, true);
        if (res == FR_DENIED) {
            // Volume full: the end moves back to what the allocated clusters hold. With 4096-byte
            // clusters and index 2 reached, that is 12288. It never drops below the existing size,
            // so no data is cut off.
            ofs = fp->clust != 0 ? (fp->clust_index + 1) * cb : 0;
            if (ofs < fp->size) {
                ofs = fp->size;
            }
            res = FR_OK;
        }
        if (res != FR_OK) {
            return fail(fp, res);
        }
        fp->size = ofs;
        fp->flag |= FILE_MODIFIED;
    }
    fp->fptr = ofs;
    return FR_OK;
}
