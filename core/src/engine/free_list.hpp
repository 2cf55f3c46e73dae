#pragma once
// A per-thread free list of storage that connections hold only while busy (a response
// being written, a request head being read), so an idle connection holds none and the
// busy path takes it without malloc. A connection's work runs on one thread, so the
// list needs no lock; storage given back on another thread joins that thread's list.
// At most `Keep` items wait per thread; the rest are freed.
//
//     using Pool = ThreadFreeList<std::unique_ptr<Scratch>, 64>;
//     auto p = Pool::take();                 // empty when the list is
//     if (!p) p = std::make_unique<Scratch>();
//     ...
//     Pool::give(std::move(p));

#include <cstddef>
#include <utility>
#include <vector>

namespace corvane::engine {

template <class Item, std::size_t Keep>
class ThreadFreeList {
public:
    static Item take() noexcept {
        if (gone()) return Item{};
        auto& l = list();
        if (l.empty()) return Item{};
        Item p = std::move(l.back());
        l.pop_back();
        return p;
    }

    static void give(Item p) noexcept {
        if (!p || gone()) return;
        auto& l = list();
        if (l.size() >= Keep) return;  // p is freed
        if (l.capacity() == 0) {
            try {
                l.reserve(Keep);
            } catch (...) {
                return;
            }
        }
        l.push_back(std::move(p));  // within the reserved capacity: no throw
    }

    // Items waiting on this thread's list.
    static std::size_t size() noexcept { return gone() ? 0 : list().size(); }

private:
    // Storage released by another thread-local's destructor after this thread's list
    // is gone is simply freed.
    struct Holder {
        std::vector<Item> items;
        ~Holder() { gone() = true; }
    };
    static bool& gone() noexcept {
        thread_local bool flag = false;  // trivially destructible: valid to the end
        return flag;
    }
    static std::vector<Item>& list() noexcept {
        thread_local Holder h;
        return h.items;
    }
};

}  // namespace corvane::engine
