// Names: path segments to long names and 8.3 names, long-name entries, and names as text.
#include "lib/fat/fat_internal.h"

namespace fat {

namespace {

// Offsets of the 13 UTF-16 characters in a long-name entry.
constexpr uint8_t LFN_OFFSETS[CHARS_PER_LFN_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Both slashes split a path, so neither can be part of a name.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Characters no name may hold (besides separators and control characters).
bool is_forbidden(uint32_t c) { return c < 0x20 || c == 0x7F || (c < 0x80 && strchr("\"*:<>?|", int(c)) != nullptr); }

// Characters a long name may hold but an 8.3 name may not.
bool needs_replacement(uint16_t c) { return c < 0x80 && strchr("+,;=[]", int(c)) != nullptr; }

// Folds ASCII letters only. Names that differ in the case of an accented letter count as
// different.
uint16_t upper(uint16_t c) { return (c >= 'a' && c <= 'z') ? uint16_t(c - 'a' + 'A') : c; }

// One code point from UTF-8; 0xFFFFFFFF for a malformed sequence.
uint32_t decode_utf8(const char *&p)
{
    // p moves past each byte accepted. The bytes E2 82 AC give 0x02, then 0x82, then 0x20AC.
    const uint8_t c = uint8_t(*p++);
    if (c < 0x80) {
        return c;
    }
    int extra;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0xFFFFFFFFu;
    }
    for (int i = 0; i < extra; i++) {
        // The byte is tested before p moves, so a sequence cut short by the end of the string
        // stops at the terminating zero instead of running past it.
        const uint8_t t = uint8_t(*p);
        if ((t & 0xC0) != 0x80) {
            return 0xFFFFFFFFu;
        }
        p++;
        cp = (cp << 6) | (t & 0x3F);
    }
    // Smallest code point for each number of extra bytes. Longer spellings are refused: C0 AF
    // would decode to 0x2F, a slash that the separator test on raw bytes had not seen. Surrogate
    // values are refused too, as create_name makes those itself.
    static const uint32_t min_for_length[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0xFFFFFFFFu;
    }
    return cp;
}

// Fills 8.3 name bytes from the long name; returns the loss and case flags.
uint8_t build_sfn(uint8_t sfn[11], const uint16_t *lfn, uint32_t len)
{
    memset(sfn, ' ', 11);
    uint8_t flags = 0;
    // Leading dots and spaces cannot be kept in 8.3 form: ".profile" becomes PROFILE and is
    // flagged as a loss.
    uint32_t start = 0;
    while (start < len && (lfn[start] == ' ' || lfn[start] == '.')) {
        start++;
        flags |= NS_LOSS;
    }
    // The last dot starts the extension. Without one, dot stays at len and the second part below
    // has nothing to copy.
    uint32_t dot = len;
    for (uint32_t i = len; i > start; i--) {
        if (lfn[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    bool lower[2] = {false, false};
    bool upper_seen[2] = {false, false};
    for (int part = 0; part < 2; part++) {
        const uint32_t from = part == 0 ? start : dot + 1;
        const uint32_t to = part == 0 ? dot : len;
        const uint32_t room = part == 0 ? 8 : 3;
        uint8_t *out = sfn + (part == 0 ? 0 : 8);
        uint32_t n = 0;
        for (uint32_t i = from; i < to && i < len; i++) {
            uint16_t c = lfn[i];
            // Inner dots and spaces are dropped: "a.b.txt" becomes AB.TXT with the loss flag.
            if (c == ' ' || c == '.') {
                flags |= NS_LOSS;
                continue;
            }
            if (n == room) {
                flags |= NS_LOSS;
                break;
            }
            // Works on UTF-16 units, so a character stored as a surrogate pair leaves two
            // underscores.
            if (c >= 0x80 || needs_replacement(c)) {
                c = '_';
                flags |= NS_LOSS;
            } else if (c >= 'a' && c <= 'z') {
                lower[part] = true;
                c = upper(c);
            } else if (c >= 'A' && c <= 'Z') {
                upper_seen[part] = true;
            }
            out[n++] = uint8_t(c);
        }
    }
    if (sfn[0] == ENTRY_FREE) {
        sfn[0] = ENTRY_KANJI_E5;
    }
    // A lossy name needs its long entries anyway, and those hold the case, so the case flags are
    // left out.
    if (flags & NS_LOSS) {
        return NS_LOSS | NS_LFN;
    }
    if ((lower[0] && upper_seen[0]) || (lower[1] && upper_seen[1])) {
        // The upper-case 8.3 name is exact; the long name keeps the case.
        return NS_LFN;
    }
    // Case that is uniform within each part fits in two flags, with no long name: "readme.TXT"
    // gives NS_BODY_LOWER alone, and "README.TXT" gives 0.
    return uint8_t((lower[0] ? NS_BODY_LOWER : 0) | (lower[1] ? NS_EXT_LOWER : 0));
}

// Hashes the upper-case form, so spellings that differ only in ASCII case give the same number.
uint16_t name_hash(const uint16_t *lfn, uint8_t len)
{
    uint32_t h = 0x4E67u;
    for (uint8_t i = 0; i < len; i++) {
        h = (h * 31u + upper(lfn[i])) & 0xFFFFu;
    }
    return uint16_t(h);
}

} // namespace

// Takes one segment off path. The long name goes into fs->lfn, which the next call overwrites, so
// it must be used before then. path stays put when a character or the length is refused, but has
// already moved on when the name turns out empty. An empty segment is an error, so leading
// separators must be skipped beforehand.
FRESULT create_name(FAT_Volume *fs, const char *&path, Name &name)
{
    uint16_t *lfn = fs->lfn;
    uint32_t len = 0;
    const char *p = path;
    while (*p != 0 && !is_separator(*p)) {
        const uint32_t cp = decode_utf8(p);
        if (cp == 0xFFFFFFFFu || is_forbidden(cp)) {
            return FR_INVALID_NAME;
        }
        // The limit counts UTF-16 units, not characters or bytes, and trailing dots and spaces
        // count too because they are trimmed later.
        const uint32_t units = cp >= 0x10000 ? 2 : 1;
        if (len + units > FAT_MAX_NAME) {
            return FR_INVALID_NAME;
        }
        if (units == 2) {
            // U+1F600 leaves 0xF600 after the subtraction: the upper bits 0x3D give 0xD83D, the
            // lower ten bits 0x200 give 0xDE00.
            lfn[len++] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
            lfn[len++] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            lfn[len++] = uint16_t(cp);
        }
    }
    // A run of separators counts as one, and a trailing one is swallowed, so "dir/" still marks
    // dir as the last segment.
    while (is_separator(*p)) {
        p++;
    }
    path = p;
    // Trailing dots and spaces are not part of a name; "." and ".." become empty.
    while (len > 0 && (lfn[len - 1] == ' ' || lfn[len - 1] == '.')) {
        len--;
    }
    if (len == 0) {
        return FR_INVALID_NAME;
    }
    // The buffer needs room for FAT_MAX_NAME units plus this terminator.
    lfn[len] = 0;
    name.lfn_len = uint8_t(len);
    name.flags = build_sfn(name.sfn, lfn, len);
    if (*p == 0) {
        name.flags |= NS_LAST;
    }
    return FR_OK;
}

// Builds the n-th candidate for a short name that is taken or inexact; the extension is kept from
// src. LONGFILE with n = 2 becomes LONGFI~2. From n = 5 on, two characters, four hex digits and
// "~1" fill the eight places.
void make_numbered_sfn(uint8_t dst[11], const uint8_t src[11], const uint16_t *lfn, uint8_t lfn_len, uint32_t n)
{
    memcpy(dst, src, 11);
    char tail[10];
    uint8_t tail_len = 0;
    uint8_t keep;
    if (n <= 4) {
        tail[tail_len++] = '~';
        tail[tail_len++] = char('0' + n);
        keep = 6;
    } else {
        // Past a few, a hash of the long name spreads the names out so the search stays short.
        const uint16_t h = uint16_t(name_hash(lfn, lfn_len) + n * 0x9E37u);
        static const char hex[] = "0123456789ABCDEF";
        for (int shift = 12; shift >= 0; shift -= 4) {
            tail[tail_len++] = hex[(h >> shift) & 0xF];
        }
        tail[tail_len++] = '~';
        tail[tail_len++] = '1';
        keep = 2;
    }
    // A short body keeps all its characters and the tail follows directly: AB becomes AB~1.
    uint8_t body = 0;
    while (body < keep && src[body] != ' ') {
        body++;
    }
    for (uint8_t i = 0; i < tail_len; i++) {
        dst[body + i] = uint8_t(tail[i]);
    }
    for (uint8_t i = uint8_t(body + tail_len); i < 8; i++) {
        dst[i] = ' ';
    }
}

// Rotates the sum right by one bit before adding each byte: after 'A' it is 0x41, which rotates to
// 0xA0, and adding 'B' gives 0xE2. Each long-name entry stores this value, which ties it to its
// 8.3 entry.
uint8_t sfn_checksum(const uint8_t sfn[11])
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) {
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    }
    return sum;
}

// Compares one entry with its own slice of the name, so a whole match needs all the entries of the
// set checked. ASCII case is ignored.
bool lfn_entry_matches(const uint16_t *lfn, uint8_t lfn_len, const uint8_t *entry)
{
    if (ld16(entry + LDIR_FST_CLUS_LO) != 0) {
        return false;
    }
    // Ordinals start at 1: entry 1 holds characters 0 to 12, entry 2 starts at 13. Zero has to be
    // refused before the subtraction.
    const uint8_t ord = entry[LDIR_ORD] & LDIR_ORD_MASK;
    if (ord == 0) {
        return false;
    }
    const uint32_t base = uint32_t(ord - 1) * CHARS_PER_LFN_ENTRY;
    if (base > lfn_len) {
        return false;
    }
    for (uint8_t k = 0; k < CHARS_PER_LFN_ENTRY; k++) {
        const uint16_t c = ld16(entry + LFN_OFFSETS[k]);
        const uint32_t i = base + k;
        if (i < lfn_len) {
            if (upper(c) != upper(lfn[i])) {
                return false;
            }
        } else {
            // The name ends in this entry.
            return c == 0 || i > lfn_len;
        }
    }
    // Every character matched: the last entry must not leave part of the name over.
    return !(entry[LDIR_ORD] & LDIR_LAST) || base + CHARS_PER_LFN_ENTRY == lfn_len;
}

// Places the characters by ordinal, so the entries can come in any order; on disk the last part of
// the name comes first. A false result may leave lfn partly overwritten.
bool lfn_entry_collect(uint16_t *lfn, const uint8_t *entry)
{
    if (ld16(entry + LDIR_FST_CLUS_LO) != 0) {
        return false;
    }
    const uint8_t ord = entry[LDIR_ORD] & LDIR_ORD_MASK;
    const uint32_t base = uint32_t(ord - 1) * CHARS_PER_LFN_ENTRY;
    // An ordinal of 0 makes base wrap to a huge value, but it is refused here before base is used
    // as an index.
    if (ord == 0 || base >= FAT_MAX_NAME) {
        return false;
    }
    bool ended = false;
    for (uint8_t k = 0; k < CHARS_PER_LFN_ENTRY; k++) {
        const uint16_t c = ld16(entry + LFN_OFFSETS[k]);
        if (ended) {
            continue;
        }
        if (base + k >= FAT_MAX_NAME) {
            return c == 0;
        }
        lfn[base + k] = c;
        ended = c == 0;
    }
    // A name that fills its last entry has no stored terminator. A name of 13 characters gets its
    // zero at index 13.
    if ((entry[LDIR_ORD] & LDIR_LAST) && !ended) {
        lfn[base + CHARS_PER_LFN_ENTRY] = 0;
    }
    return true;
}

// ord runs from 1 and checksum has to come from sfn_checksum of the matching 8.3 name. The memset
// leaves LDIR_FST_CLUS_LO zero, which lfn_entry_matches and lfn_entry_collect require.
void lfn_entry_fill(uint8_t *entry, const uint16_t *lfn, uint8_t lfn_len, uint8_t ord, uint8_t checksum)
{
    memset(entry, 0, DIR_ENTRY_SIZE);
    const uint32_t base = uint32_t(ord - 1) * CHARS_PER_LFN_ENTRY;
    for (uint8_t k = 0; k < CHARS_PER_LFN_ENTRY; k++) {
        const uint32_t i = base + k;
        // For a name of 15 characters, entry 2 holds two characters, one zero and ten 0xFFFF
        // fillers.
        const uint16_t c = i < lfn_len ? lfn[i] : (i == lfn_len ? 0 : 0xFFFF);
        st16(entry + LFN_OFFSETS[k], c);
    }
    // A name of exactly 13 characters ends in entry 1 with no terminator stored.
    const bool last = base + CHARS_PER_LFN_ENTRY >= lfn_len;
    entry[LDIR_ORD] = uint8_t(ord | (last ? LDIR_LAST : 0));
    entry[LDIR_ATTR] = ATTR_LONG_NAME;
    entry[LDIR_TYPE] = 0;
    entry[LDIR_CHKSUM] = checksum;
}

// Returns false when the text does not fit, and dst then has no terminator. An empty name still
// writes one byte, so size must be at least 1.
bool utf16_to_utf8(char *dst, size_t size, const uint16_t *src, uint32_t len)
{
    size_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint32_t cp = src[i];
        // A valid pair becomes one code point and uses up both units. A lone half turns into '?',
        // which create_name refuses, so that text cannot be used to open the file again.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = '?';
        }
        uint8_t buf[4];
        size_t k;
        if (cp < 0x80) {
            buf[0] = uint8_t(cp);
            k = 1;
        } else if (cp < 0x800) {
            buf[0] = uint8_t(0xC0 | (cp >> 6));
            buf[1] = uint8_t(0x80 | (cp & 0x3F));
            k = 2;
        } else if (cp < 0x10000) {
            buf[0] = uint8_t(0xE0 | (cp >> 12));
            buf[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = uint8_t(0x80 | (cp & 0x3F));
            k = 3;
        } else {
            buf[0] = uint8_t(0xF0 | (cp >> 18));
            buf[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = uint8_t(0x80 | (cp & 0x3F));
            k = 4;
        }
        // The extra 1 keeps room for the terminator, and a character is written whole or not at
        // all.
        if (n + k + 1 > size) {
            return false;
        }
        memcpy(dst + n, buf, k);
        n += k;
    }
    dst[n] = 0;
    return true;
}

// The 13 bytes are the longest case: 8 for the body, a dot, 3 for the extension and the
// terminator.
void sfn_to_text(char dst[13], const uint8_t *entry, bool apply_case)
{
    const uint8_t ntres = apply_case ? entry[DIR_NTRES] : 0;
    uint8_t n = 0;
    auto put = [&](uint8_t c, bool lower) {
        if (c >= 0x80) {
            // A code-page character we cannot show.
            c = '_';
        }
        if (lower && c >= 'A' && c <= 'Z') {
            c = uint8_t(c + ('a' - 'A'));
        }
        dst[n++] = char(c);
    };
    // Only trailing padding is cut; a space inside the body stays.
    uint8_t body = 8;
    while (body > 0 && entry[body - 1] == ' ') {
        body--;
    }
    uint8_t ext = 3;
    while (ext > 0 && entry[8 + ext - 1] == ' ') {
        ext--;
    }
    for (uint8_t i = 0; i < body; i++) {
        // The first byte is stored as a substitute when it would equal ENTRY_FREE, which marks a
        // deleted entry, so it is turned back here.
        put(i == 0 && entry[0] == ENTRY_KANJI_E5 ? ENTRY_FREE : entry[i], (ntres & NTRES_LOWER_BODY) != 0);
    }
    if (ext > 0) {
        dst[n++] = '.';
        for (uint8_t i = 0; i < ext; i++) {
            put(entry[8 + i], (ntres & NTRES_LOWER_EXT) != 0);
        }
    }
    dst[n] = 0;
}

} // namespace fat
