#pragma once
// A contiguous input buffer for a parser that needs a whole head in one piece. Growth
// never zero-fills (the bytes are about to be overwritten by a read), the size is
// bounded by a cap, and the storage can be given back while nothing is buffered, so an
// idle connection holds no input memory. Storage of the first size (kMinRoom) goes back
// to a per-thread free list, so taking it again for the next request costs no malloc.
//
//     auto room = buf.prepare();          // writable bytes at the end
//     n = read(fd, room.data(), room.size());
//     buf.commit(n);                      // they now belong to view()
//     buf.consume(parser.put(buf.view()));

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace corvane::engine {

class ReadBuffer {
public:
    // Room a prepare() offers at least while below the cap.
    static constexpr std::size_t kMinRoom = 8 * 1024;

    explicit ReadBuffer(std::size_t cap) noexcept : cap_(cap) {}
    ~ReadBuffer();
    ReadBuffer(ReadBuffer&&) noexcept = default;
    ReadBuffer& operator=(ReadBuffer&&) = delete;

    // The buffered bytes not yet consumed.
    std::string_view view() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    // Holds as many bytes as the cap allows: more input cannot be taken in.
    bool full() const noexcept { return size() >= cap_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t cap() const noexcept { return cap_; }

    void consume(std::size_t n) noexcept;
    // Writable room after the buffered bytes: at least kMinRoom (or what is left below
    // the cap), growing or compacting as needed. Empty only when full().
    std::span<char> prepare();
    // The first n bytes of the last prepare() become part of view().
    void commit(std::size_t n) noexcept { end_ += n; }
    // Copies bytes in (up to the cap); returns how many were taken.
    std::size_t append(std::string_view bytes);
    // Gives the storage back when nothing is buffered; a later prepare() allocates.
    void release() noexcept;

private:
    void reallocate(std::size_t capacity);
    void drop_storage() noexcept;

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t cap_;
};

}  // namespace corvane::engine
