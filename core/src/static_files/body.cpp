/*
 * Reads the bytes of a response body, whole or in part, into a fresh buffer, whether they lie in
 * memory, in an open file or in a section of one. Ranges are inclusive at both ends, so the range
 * checks come first and guard the length arithmetic against wrapping. File reads then seek and
 * read through the descriptor's single file position, so reads on one descriptor must not overlap.
 * System errors, early ends and failed buffer allocations come back as error values.
 */
#include "static_files/body.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>

namespace corvane::static_files::body {

std::string_view debug_name(BodyKind kind) noexcept {
    switch (kind) {
        case BodyKind::Empty: return "Empty";
        case BodyKind::Bytes: return "Bytes";
        case BodyKind::FileFull: return "FileFull";
        case BodyKind::FileRange: return "FileRange";
    }
    // Reached only by a value outside the enumerators.
    return "Empty";
}

std::string_view snake_name(BodyKind kind) noexcept {
    switch (kind) {
        case BodyKind::Empty: return "empty";
        case BodyKind::Bytes: return "bytes";
        case BodyKind::FileFull: return "file_full";
        case BodyKind::FileRange: return "file_range";
    }
    return "empty";
}

std::string_view message(BodySourceError e) noexcept {
    switch (e) {
        case BodySourceError::InvalidRange: return "invalid byte range";
        case BodySourceError::AlreadyConsumed: return "resolved file already consumed";
    }
    return "invalid byte range";
}

namespace {

// Byte counts are 64-bit and are cast to size_t for buffer sizes; a narrower size_t would cut them
// off silently.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "64-bit sizes expected");

using Buffer = std::vector<std::uint8_t>;
using ReadResult = BodySource::ReadResult;

IoError invalid_input(const char* text) {
    return IoError::custom(IoErrorKind::InvalidInput, text);
}

IoError out_of_memory() { return IoError::custom(IoErrorKind::OutOfMemory, "out of memory"); }

Result<void, IoError> seek_to(int fd, std::uint64_t offset) {
    // off_t is signed, so a larger offset would not survive the cast below; it is refused as
    // EINVAL without a system call.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return err(IoError::from_errno(EINVAL));
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return err(IoError::last_os_error());
    return {};
}

// Reads exactly `count` bytes from the current position; a file that ends first is an
// unexpected end of file.
ReadResult read_exact(int fd, std::uint64_t count) {
    Buffer out;
    try {
        // The whole buffer is allocated before the first read, so a count too large for memory
        // fails without touching the file. A count of 0 skips the loop and succeeds with no bytes.
        out.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    } catch (const std::length_error&) {
        return err(out_of_memory());
    }
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A read may return fewer bytes than asked, so the loop continues after the part already
        // filled; an interrupted call is simply repeated.
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::last_os_error());
        }
        if (n == 0)
            return err(IoError::custom(IoErrorKind::UnexpectedEof, "unexpected end of file"));
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

// Reads from the current position until the system reports the end of the file.
ReadResult read_to_end(int fd) {
    // Size the buffer for what the file holds beyond the position now.
    std::size_t hint = 0;
    struct stat st {};
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    // The size is only a hint: if the seek or the stat fails, or the position is at or past the
    // end, it stays 0 and the loop below still finds the real end.
    if (pos >= 0 && ::fstat(fd, &st) == 0 && st.st_size > pos)
        hint = static_cast<std::size_t>(st.st_size - pos);

    Buffer out;
    try {
        out.resize(hint);
        std::size_t filled = 0;
        while (true) {
            if (filled == out.size()) {
                // Full: probe with a small read before growing, so a file that is
                // exactly as large as expected costs no extra allocation.
                std::uint8_t probe[64];
                const ssize_t n = ::read(fd, probe, sizeof probe);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return err(IoError::last_os_error());
                }
                if (n == 0) break;
                out.insert(out.end(), probe, probe + n);
                filled = out.size();
                // Grows by at least 8192 bytes and otherwise doubles. With a hint of 100 and a
                // file that has since grown, a full probe brings 164 bytes and the buffer becomes
                // 8356.
                out.resize(filled + std::max<std::size_t>(filled, 8192));
                continue;
            }
            const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return err(IoError::last_os_error());
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        // Cuts off the zero-filled space that no read reached, as when the file shrank after it
        // was measured.
        out.resize(filled);
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    } catch (const std::length_error&) {
        return err(out_of_memory());
    }
    return out;
}

// Two steps, not one atomic read: the seek moves the position that every user of this descriptor
// shares, and the read leaves it after the last byte taken.
ReadResult read_at(int fd, std::uint64_t offset, std::uint64_t count) {
    if (auto sought = seek_to(fd, offset); !sought) return err(std::move(sought).error());
    return read_exact(fd, count);
}

ReadResult copy_of(std::span<const std::uint8_t> bytes) {
    try {
        return Buffer(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

}  // namespace

std::uint64_t BodySource::length() const noexcept {
    struct Visitor {
        std::uint64_t operator()(const Empty&) const noexcept { return 0; }
        std::uint64_t operator()(const Bytes& b) const noexcept { return b.data.size(); }
        std::uint64_t operator()(const FileFull& f) const noexcept { return f.len; }
        std::uint64_t operator()(const FileRange& r) const noexcept {
            // Both ends count, so 100..199 is 100 bytes and 5..5 is one.
            return r.end < r.start ? 0 : r.end - r.start + 1;
        }
    };
    return std::visit(Visitor{}, value);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> BodySource::range() const noexcept {
    if (const auto* r = std::get_if<FileRange>(&value)) return std::pair{r->start, r->end};
    return std::nullopt;
}

BodySource::ReadResult BodySource::read_all() {
    if (auto* b = std::get_if<Bytes>(&value)) return copy_of(b->data.span());
    // Starts at the descriptor's current position, without seeking to the start first.
    if (auto* f = std::get_if<FileFull>(&value)) return read_to_end(f->file.get());
    if (auto* r = std::get_if<FileRange>(&value)) {
        // Only a hand-built range can be reversed or span all 2^64 offsets.
        if (r->end < r->start) return Buffer{};
        // The count below would wrap to 0 for this span and pass for an empty read.
        if (r->end - r->start == UINT64_MAX) return err(invalid_input("invalid range"));
        return read_at(r->file.get(), r->start, r->end - r->start + 1);
    }
    return Buffer{};
}

// Offsets are relative to the body, not to the file behind it. Bytes in memory are clamped to what
// exists, while a file body refuses a range that reaches past its end.
BodySource::ReadResult BodySource::read_range(std::uint64_t start, std::uint64_t end) {
    if (end < start) return Buffer{};
    if (auto* b = std::get_if<Bytes>(&value)) {
        const std::uint64_t n = b->data.size();
        // Tested first because end + 1 below would wrap to 0.
        if (end == UINT64_MAX) return err(invalid_input("end offset too large"));
        if (start >= n) return Buffer{};
        // For 10 bytes, 4..99 stops at 10 and returns the 6 bytes from offset 4.
        const std::uint64_t stop = std::min(end + 1, n);
        return copy_of(b->data.span().subspan(start, stop - start));
    }
    if (auto* f = std::get_if<FileFull>(&value)) {
        if (start >= f->len) return err(invalid_input("read start exceeds file length"));
        // Checked against the recorded length, not the file's present size; a file that has become
        // shorter since shows up as an unexpected end while reading.
        if (end >= f->len) return err(invalid_input("read end exceeds file length"));
        return read_at(f->file.get(), start, end - start + 1);
    }
    if (auto* r = std::get_if<FileRange>(&value)) {
        if (end - start == UINT64_MAX) return err(invalid_input("invalid range"));
        const std::uint64_t count = end - start + 1;
        // The body's own length; a reversed hand-built range holds nothing.
        const bool whole_space = r->end >= r->start && r->end - r->start == UINT64_MAX;
        // This wraps to 0 when the range spans every offset, which is why whole_space skips the
        // comparison below.
        const std::uint64_t body_len = r->end < r->start ? 0 : r->end - r->start + 1;
        if (!whole_space && count > body_len)
            return err(invalid_input("sub-range exceeds body range"));
        if (start > UINT64_MAX - r->start) return err(invalid_input("absolute offset overflow"));
        // A count that fits does not prove the position does: in a body of 100..199, 90..109 is
        // only 20 bytes but would end at 209. The subtraction comes first so that the sum cannot
        // wrap.
        if (end > UINT64_MAX - r->start || r->start + end > r->end)
            return err(invalid_input("sub-range exceeds body range"));
        // In a body of 100..199, 10..19 reads 10 bytes from file offset 110.
        return read_at(r->file.get(), r->start + start, count);
    }
    return Buffer{};
}

}  // namespace corvane::static_files::body
