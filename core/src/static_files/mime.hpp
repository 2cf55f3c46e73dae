/*
 * Maps a lower-case extension to a content type through a hash table that is built during
 * compilation. The constructor copies the entries, then tries seeds until each extension has a
 * slot of its own; get hashes with that same seed, reads one slot and compares one entry.
 * mime_for_path prepares the text for get, taking the extension from the path and lowering its
 * case, and supplies the default on a miss.
 */
#pragma once
// Content types of served files, from the extension of the file's name alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::static_files::mime {

struct MimeEntry {
    std::string_view extension;  // lower case, without the dot
    std::string_view content_type;
};

// The known extensions and their content types, a compile-time perfect-hash map.
class MimeMap {
public:
    static constexpr std::size_t kSlots = 256;
    // Marks a slot that no entry uses. Slots hold an entry's index in one byte, so no index may
    // reach this value.
    static constexpr std::uint8_t kNoEntry = 0xFF;

    template <std::size_t N>
    consteval explicit MimeMap(const std::array<MimeEntry, N>& entries);

    // Exact, whole-text lookup.
    constexpr std::optional<std::string_view> get(std::string_view extension) const noexcept;
    constexpr std::size_t size() const noexcept { return count_; }
    constexpr const MimeEntry* begin() const noexcept { return entries_.data(); }
    constexpr const MimeEntry* end() const noexcept { return entries_.data() + count_; }

private:
    // The seed changes only the starting value, which is enough to spread the same texts
    // differently. The last shift folds high bits into the low ones, as the modulo by 256 keeps
    // just the lowest eight.
    static constexpr std::uint32_t hash(std::uint32_t seed, std::string_view s) noexcept {
        std::uint32_t h = 2166136261u ^ seed;
        for (char c : s) {
            // Without the cast a negative char would widen with its upper bits set, and the hash
            // would depend on the signedness of char.
            h ^= static_cast<std::uint8_t>(c);
            h *= 16777619u;
        }
        return h ^ (h >> 15);
    }

    std::array<MimeEntry, kNoEntry> entries_{};
    std::array<std::uint8_t, kSlots> slots_{};
    std::size_t count_ = 0;
    std::uint32_t seed_ = 0;
};

template <std::size_t N>
consteval MimeMap::MimeMap(const std::array<MimeEntry, N>& entries) {
    // At most 254 entries, so the largest index is 253 and stays clear of the marker.
    static_assert(N < kNoEntry);
    for (std::size_t i = 0; i < N; ++i) entries_[i] = entries[i];
    count_ = N;
    // Search for a seed under which no two extensions share a slot.
    for (std::uint32_t seed = 0;; ++seed) {
        // Slots left from the previous seed would count as clashes, so each try starts from an
        // empty table. Equal extensions clash under any seed and the search would not end, so keys
        // must be unique.
        slots_.fill(kNoEntry);
        bool clash = false;
        for (std::size_t i = 0; i < N && !clash; ++i) {
            auto& slot = slots_[hash(seed, entries[i].extension) % kSlots];
            if (slot != kNoEntry) {
                clash = true;
            } else {
                slot = static_cast<std::uint8_t>(i);
            }
        }
        if (!clash) {
            seed_ = seed;
            return;
        }
    }
}

constexpr std::optional<std::string_view> MimeMap::get(std::string_view extension) const noexcept {
    const std::uint8_t i = slots_[hash(seed_, extension) % kSlots];
    // An unknown extension can hash to a used slot, so the stored key has the last word.
    if (i == kNoEntry || entries_[i].extension != extension) return std::nullopt;
    return entries_[i].content_type;
}

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// Keys must be lower case, as mime_for_path lowers its text before the lookup. The array size must
// equal the number of rows: one row too few leaves an entry with an empty extension, which get
// would match for an empty text.
inline constexpr MimeMap MIME_MAP{std::array<MimeEntry, 55>{{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"ini", "text/plain; charset=utf-8"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"m4a", "audio/mp4"},
    {"manifest", "text/cache-manifest"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "text/plain; charset=utf-8"},
    {"tsv", "text/tab-separated-values; charset=utf-8"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml; charset=utf-8"},
    {"xz", "application/x-xz"},
    {"yaml", "text/yaml; charset=utf-8"},
    {"yml", "text/yaml; charset=utf-8"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}}};

// The content type for a file at `path` (relative to the served root, "/"-separated):
// looked up by the last component's extension, ASCII case-insensitively; anything
// unknown is "application/octet-stream". Never fails.
std::string_view mime_for_path(std::string_view path) noexcept;

}  // namespace corvane::static_files::mime
