#include "static_files/file_stream.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ops/ops.hpp"
#include "runtime/runtime.hpp"

namespace corvane::static_files::response {
namespace {

// A read batch holds this much (whole chunks, at least one), so a large file costs one
// read per batch rather than one per chunk.
constexpr std::uint64_t kBatchBytes = 128 * 1024;

// Bodies with less than this left are copied.
constexpr std::uint64_t kMinSliceBytes = kCopiedBodyBytes;
// A slice is probed one byte per this much: readahead and eviction go by runs of
// pages, so the last byte of a window stands for the window.
constexpr std::uint64_t kProbeWindow = 64 * 1024;

std::uint64_t batch_size(std::uint64_t chunk, std::uint64_t remaining) noexcept {
    const std::uint64_t chunks = std::max<std::uint64_t>(1, kBatchBytes / chunk);
    return std::min(remaining, chunks * chunk);
}

struct ReadOutcome {
    std::vector<std::uint8_t> data;  // shortened to what was read
    int error = 0;                   // errno of a failed read
};

// Fills `buf` from `offset` with blocking reads until it is full or the file ends.
ReadOutcome read_blocking(int fd, std::uint64_t offset, std::vector<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read before the failure is still good.
            if (got > 0) break;
            return {{}, errno};
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return {std::move(buf), 0};
}

void emit_read_error(const IoError& e) {
    ops::emit_with([&] {
        return ops::Event(2, ops::EventKind::FileError,
                          fmt::format("file stream I/O error: {}", e.to_string()));
    });
}

// A small body read ahead of the answer, with the permit of its file stream.
struct CachedBody {
    FileStreamPermit permit;
    std::unique_ptr<std::uint8_t[]> data;
};

}  // namespace

std::optional<Bytes> read_cached_body(int fd, std::uint64_t length, FileStreamPermit& permit) {
    if (length == 0 || length >= kCopiedBodyBytes) return std::nullopt;
    const auto n = static_cast<std::size_t>(length);
    auto body = std::make_shared<CachedBody>();
    body->data = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    struct iovec iov{body->data.get(), n};
    ssize_t got;
    do {
        got = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    // One read takes what the page cache holds of a file this small: anything short
    // of the length is left to the streamed body.
    if (got < 0 || static_cast<std::size_t>(got) != n) return std::nullopt;
    body->permit = std::move(permit);
    const std::span<const std::uint8_t> bytes(body->data.get(), n);
    return Bytes::with_owner(std::move(body), bytes);
}

PageCache probe_page_cache(int fd, std::uint64_t offset) noexcept {
    char byte;
    struct iovec iov{&byte, 1};
    ssize_t n;
    do {
        n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return PageCache::Cached;
    if (n == 0) return PageCache::End;
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return PageCache::Unsupported;
    return PageCache::NotCached;
}

FileStreamBody::FileStreamBody(UniqueFd file, std::uint64_t offset, std::uint64_t remaining,
                               FileStreamPermit permit, std::uint64_t chunk_size) noexcept
    : file_(std::move(file)),
      permit_(std::move(permit)),
      offset_(offset),
      remaining_(remaining),
      chunk_size_(std::max<std::uint64_t>(chunk_size, 1)) {}

FileStreamBody::FileStreamBody(std::shared_ptr<const UniqueFd> file, std::uint64_t offset,
                               std::uint64_t remaining, FileStreamPermit permit,
                               std::uint64_t chunk_size) noexcept
    : shared_file_(std::move(file)),
      permit_(std::move(permit)),
      offset_(offset),
      remaining_(remaining),
      chunk_size_(std::max<std::uint64_t>(chunk_size, 1)) {}

std::shared_ptr<FileStreamBody> FileStreamBody::whole_file(std::shared_ptr<const UniqueFd> file,
                                                           std::uint64_t length,
                                                           FileStreamPermit permit,
                                                           std::uint64_t chunk_size) {
    return std::make_shared<FileStreamBody>(std::move(file), 0, length, std::move(permit),
                                            chunk_size);
}

std::shared_ptr<FileStreamBody> FileStreamBody::whole_file(UniqueFd file, std::uint64_t length,
                                                           FileStreamPermit permit,
                                                           std::uint64_t chunk_size) {
    return std::make_shared<FileStreamBody>(std::move(file), 0, length, std::move(permit),
                                            chunk_size);
}

std::shared_ptr<FileStreamBody> FileStreamBody::range(UniqueFd file, std::uint64_t start,
                                                      std::uint64_t length,
                                                      FileStreamPermit permit,
                                                      std::uint64_t chunk_size) {
    return std::make_shared<FileStreamBody>(std::move(file), start, length, std::move(permit),
                                            chunk_size);
}

void FileStreamBody::finish() noexcept {
    done_ = true;
    batch_ = Bytes();
    file_.reset();
    shared_file_.reset();
    permit_.release();
}

Bytes FileStreamBody::take_frame() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(batch_.size(), chunk_size_));
    Bytes frame = batch_.slice(0, n);
    batch_ = batch_.slice(n, batch_.size() - n);
    remaining_ -= n;
    // The last frame needs neither the file nor the permit any more.
    if (remaining_ == 0) finish();
    return frame;
}

std::optional<Bytes> FileStreamBody::next_ready() {
    if (done_ || batch_.empty()) return std::nullopt;
    return take_frame();
}

std::optional<engine::FileSlice> FileStreamBody::cached_slice(std::uint64_t max) {
    if (done_ || !nowait_ok_ || !batch_.empty() || remaining_ < kMinSliceBytes)
        return std::nullopt;
    const std::uint64_t want = std::min(max, remaining_);
    std::uint64_t cached = 0;
    while (cached < want) {
        const std::uint64_t end = std::min(want, cached + kProbeWindow);
        const std::uint64_t last = offset_ + end - 1;
        // A window the last slice already found cached is not probed again: a slice cut
        // short by a full socket is offered again from where it stopped.
        if (last >= cached_to_) {
            const PageCache state = probe_(fd(), last);
            if (state == PageCache::Unsupported) nowait_ok_ = false;
            // A file that ends early is left to next_chunk(), which reports it.
            if (state != PageCache::Cached) break;
            cached_to_ = last + 1;
        }
        cached = end;
    }
    if (cached == 0) return std::nullopt;
    return engine::FileSlice{fd(), offset_, cached};
}

void FileStreamBody::slice_sent(std::uint64_t n) {
    n = std::min(n, remaining_);
    offset_ += n;
    remaining_ -= n;
    if (remaining_ == 0 && !done_) finish();
}

Task<Result<std::optional<Bytes>, IoError>> FileStreamBody::next_chunk() {
    using Out = Result<std::optional<Bytes>, IoError>;
    if (done_) co_return Out(std::nullopt);
    if (!batch_.empty()) co_return Out(take_frame());
    if (remaining_ == 0) {
        finish();
        co_return Out(std::nullopt);
    }

    const auto want = static_cast<std::size_t>(batch_size(chunk_size_, remaining_));
    std::vector<std::uint8_t> buf(want);
    ReadOutcome read;
    bool have = false;

    // Page-cache data is copied right here; anything that would wait on the disk goes
    // to the blocking pool.
    if (nowait_ok_) {
        struct iovec iov{buf.data(), buf.size()};
        ssize_t n;
        do {
            n = ::preadv2(fd(), &iov, 1, static_cast<off_t>(offset_), RWF_NOWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            read.data = std::move(buf);
            have = true;
        } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
            nowait_ok_ = false;
        } else if (errno != EAGAIN) {
            read.error = errno;
            have = true;
        }
    }
    if (!have) {
        const int file_fd = fd();
        const std::uint64_t at = offset_;
        auto rt = runtime::RuntimeHandle::current();
        auto self = weak_from_this().lock();
        if (rt && self) {
            // The job keeps the body (and so the descriptor) alive: a body dropped
            // while its read runs must not close the file under it.
            auto job = rt->spawn_blocking([self, file_fd, at, b = std::move(buf)]() mutable {
                return read_blocking(file_fd, at, std::move(b));
            });
            auto joined = co_await job.join();
            if (!joined) {
                // The read may still be running: the descriptor stays open until the
                // job lets go of the body.
                done_ = true;
                batch_ = Bytes();
                co_return Out(err(IoError::custom(IoErrorKind::Other, joined.error().message())));
            }
            read = std::move(*joined);
        } else {
            // Not on a runtime (a plain io_context): read here.
            read = read_blocking(file_fd, at, std::move(buf));
        }
    }

    if (read.error != 0) {
        const IoError e = IoError::from_errno(read.error);
        emit_read_error(e);
        finish();
        co_return Out(err(e));
    }
    if (read.data.empty()) {
        // The file is shorter than announced: the answer cannot be completed.
        const std::uint64_t missing = remaining_;
        finish();
        co_return Out(err(IoError::custom(
            IoErrorKind::UnexpectedEof,
            fmt::format("file ended {} bytes before its announced length", missing))));
    }
    offset_ += read.data.size();
    batch_ = Bytes(std::move(read.data));
    co_return Out(take_frame());
}

}  // namespace corvane::static_files::response
