#pragma once
// Streamed bodies of static file answers: a whole file or an inclusive byte range,
// read while the engine writes. A body owns the open file and one permit of the
// file-stream semaphore until it ends or is dropped, so the semaphore bounds the
// files being sent at once.
//
// The body yields frames of at most `chunk_size` bytes and exactly the length its
// answer announced: a file that ends early fails the body (the engine then aborts the
// connection), a file that grew is cut at the announced length. Reads go straight to
// the page cache when the data is there (a non-blocking read on the calling worker)
// and to the blocking pool otherwise, several chunks per read, so a worker never
// waits on the disk. Larger bodies are offered to the engine as file slices to send
// without copying, as far as a one-byte non-blocking read per 64 KiB shows their pages
// in the page cache; what is not cached still goes through the pool.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/stream_body.hpp"
#include "runtime/asio.hpp"
#include "runtime/semaphore.hpp"
#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace corvane::static_files::response {

using FileStreamPermit = runtime::SemaphorePermit;

// Bodies shorter than this are copied and go out with the head in one write: one read
// and one write cost less than the page-cache probe, the head's own send and a
// sendfile.
inline constexpr std::uint64_t kCopiedBodyBytes = 16 * 1024;

// The first `length` (0 < length < kCopiedBodyBytes) bytes of `fd`, read now when its
// pages are in the page cache. The bytes keep `permit` (moved out of it) until the
// last copy of them is dropped, as a streamed body keeps its permit until it is sent.
// nullopt, with `permit` left as it was, when the read would wait on the disk, fails
// or comes up short: the streamed body then reads (and reports) as always.
std::optional<Bytes> read_cached_body(int fd, std::uint64_t length, FileStreamPermit& permit);

// Whether the byte at `offset` is in the page cache, without waiting for it.
enum class PageCache : std::uint8_t {
    Cached,
    NotCached,    // also: any other read failure, which next_chunk() then reports
    End,          // the file ends before `offset`
    Unsupported,  // the file system takes no non-blocking reads
};
using PageCacheProbe = PageCache (*)(int fd, std::uint64_t offset) noexcept;
PageCache probe_page_cache(int fd, std::uint64_t offset) noexcept;

class FileStreamBody final : public engine::StreamBody,
                             public std::enable_shared_from_this<FileStreamBody> {
public:
    // The whole file: `length` bytes from offset 0.
    static std::shared_ptr<FileStreamBody> whole_file(UniqueFd file, std::uint64_t length,
                                                      FileStreamPermit permit,
                                                      std::uint64_t chunk_size);
    // `length` bytes from offset `start`.
    static std::shared_ptr<FileStreamBody> range(UniqueFd file, std::uint64_t start,
                                                 std::uint64_t length, FileStreamPermit permit,
                                                 std::uint64_t chunk_size);
    // The whole file through a descriptor shared with others (only read at offsets).
    static std::shared_ptr<FileStreamBody> whole_file(std::shared_ptr<const UniqueFd> file,
                                                      std::uint64_t length,
                                                      FileStreamPermit permit,
                                                      std::uint64_t chunk_size);

    FileStreamBody(UniqueFd file, std::uint64_t offset, std::uint64_t remaining,
                   FileStreamPermit permit, std::uint64_t chunk_size) noexcept;
    FileStreamBody(std::shared_ptr<const UniqueFd> file, std::uint64_t offset,
                   std::uint64_t remaining, FileStreamPermit permit,
                   std::uint64_t chunk_size) noexcept;

    // A frame, nullopt at the end, or the read error (after a file_error event) or an
    // early end of file. After the end or an error every call gives nullopt.
    Task<Result<std::optional<Bytes>, IoError>> next_chunk() override;
    // A frame of the batch already read, if any; never reads.
    std::optional<Bytes> next_ready() override;
    // The cached part of the next `max` bytes, once the batch is handed out; nullopt
    // for what is left of a small body (a copy with the head is cheaper then), at the
    // end, or when the first window is not cached.
    std::optional<engine::FileSlice> cached_slice(std::uint64_t max) override;
    void slice_sent(std::uint64_t n) override;

    // Every read then goes to the blocking pool and no slice is offered (tests of that
    // route).
    void disable_page_cache_reads() noexcept { nowait_ok_ = false; }
    // Replaces the page-cache probe of the slices (tests of partly cached files).
    void set_page_cache_probe(PageCacheProbe probe) noexcept { probe_ = probe; }

    std::uint64_t remaining() const noexcept { return remaining_; }
    bool holds_permit() const noexcept { return permit_.holds(); }

private:
    // Ends the body: closes the file and gives the permit back.
    void finish() noexcept;
    // The next frame out of the buffered batch.
    Bytes take_frame();

    int fd() const noexcept { return shared_file_ ? shared_file_->get() : file_.get(); }

    UniqueFd file_;
    std::shared_ptr<const UniqueFd> shared_file_;  // instead of file_, when shared
    FileStreamPermit permit_;
    std::uint64_t offset_;     // file offset of the next read
    std::uint64_t remaining_;  // bytes still to send (buffered ones included)
    std::uint64_t chunk_size_;
    Bytes batch_;              // read but not yet handed out
    PageCacheProbe probe_ = probe_page_cache;
    std::uint64_t cached_to_ = 0;  // file offset below which a probe found the pages cached
    bool nowait_ok_ = true;    // the file system takes non-blocking page-cache reads
    bool done_ = false;
};

}  // namespace corvane::static_files::response
