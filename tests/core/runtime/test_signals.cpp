/*
 * Tests three ways of signalling between tasks and threads: a broadcast with awaiting receivers
 * and callback hooks, a watched flag, and a bounded queue. Small coroutines wrap a single receive
 * or send, so a test can spawn them on workers or run them to completion, then act on the sender
 * or receiver and check the result. Coroutines that take a receiver or sender by reference need
 * the test to keep it alive until they end. A broadcast reaches only receivers subscribed before
 * it, while the watch flag keeps its value for later subscribers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bounded_queue.hpp"
#include "runtime/race.hpp"
#include "runtime/signal.hpp"
#include "support.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RuntimeTest;

// --- broadcast -------------------------------------------------------------------

Task<BroadcastEvent> recv_of(const BroadcastReceiver& rx) { return rx.recv(); }

Task<bool> recv_times_out(const BroadcastReceiver& rx) {
    // Stored in a named local and then moved, so that no temporary sits inside the co_await. The
    // 10 ms are spent in full when nothing arrives, which is the result wanted here.
    auto bounded = with_timeout(10ms, rx.recv());
    auto r = co_await std::move(bounded);
    co_return !r.has_value();
}

using Broadcast = RuntimeTest;

TEST_F(Broadcast, ReachesReceiversThatExistedWhenSent) {
    BroadcastSender tx;
    EXPECT_FALSE(tx.send());  // nobody listens: the message is lost
    BroadcastReceiver a = tx.subscribe();
    BroadcastReceiver b = a.resubscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);

    // It does not matter whether the task is already waiting when send() runs: `a` was subscribed
    // before, so it finds the message either way.
    auto waiting = rt_.handle().spawn(recv_of(a));
    EXPECT_TRUE(tx.send());
    EXPECT_EQ(waiting.join_blocking().value(), BroadcastEvent::Message);
    EXPECT_EQ(run(recv_of(b)), BroadcastEvent::Message);
    // Level-triggered: a receiver that has seen a message stays ready.
    EXPECT_EQ(run(recv_of(a)), BroadcastEvent::Message);

    // Subscribed after the message: never receives it.
    BroadcastReceiver late = a.resubscribe();
    EXPECT_TRUE(run(recv_times_out(late)));
}

TEST_F(Broadcast, DroppedSenderClosesWaitingReceivers) {
    // The optional lets the test destroy the sender at a chosen moment. The receiver must report
    // Closed whether the task was already waiting or starts afterwards.
    std::optional<BroadcastSender> tx(std::in_place);
    BroadcastReceiver rx = tx->subscribe();
    auto waiting = rt_.handle().spawn(recv_of(rx));
    tx.reset();
    EXPECT_EQ(waiting.join_blocking().value(), BroadcastEvent::Closed);
}

// A hook's calls: from the sender's thread, or at once when the message is there.
TEST_F(Broadcast, HookIsCalledOnceForTheFirstMessageOrTheSenderGone) {
    // The hook passes its context back as a void pointer, here the call counter. A plain int is
    // enough because every arm and send in this test happens on one thread.
    auto bump = [](void* n) { ++*static_cast<int*>(n); };
    struct Case {
        const char* name;
        bool sent_before_arm, sent_after_arm, sender_dropped, hook_dropped_first;
        int calls;
    };
    // In "two messages", arm() finds the first message and calls at once, so the count is 1; the
    // second arm() and the later send leave it at 1.
    const Case cases[] = {
        {"message after arm", false, true, false, false, 1},
        {"message before arm", true, false, false, false, 1},
        {"two messages", true, true, false, false, 1},
        {"sender gone", false, false, true, false, 1},
        {"nothing sent", false, false, false, false, 0},
        {"hook dropped before the message", false, true, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BroadcastSender> tx(std::in_place);
        BroadcastReceiver rx = tx->subscribe();
        int calls = 0;
        std::optional<BroadcastHook> hook(std::in_place, rx);
        if (c.sent_before_arm) {
            EXPECT_TRUE(tx->send());
        }
        hook->arm(bump, &calls);
        hook->arm(bump, &calls);  // armed once only
        if (c.hook_dropped_first) hook.reset();
        if (c.sent_after_arm) {
            EXPECT_TRUE(tx->send());
        }
        if (c.sender_dropped) tx.reset();
        EXPECT_EQ(calls, c.calls);
        // A destroyed hook must not be called again. In the "nothing sent" case the send below is
        // the first message, and the count still has to stay at 0.
        hook.reset();
        if (tx) tx->send();
        EXPECT_EQ(calls, c.calls);
    }
    // Subscribed after the message: not called for it.
    BroadcastSender tx;
    BroadcastReceiver rx = tx.subscribe();
    EXPECT_TRUE(tx.send());
    BroadcastReceiver late = rx.resubscribe();
    int calls = 0;
    BroadcastHook hook(late);
    hook.arm(bump, &calls);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(tx.send());
    EXPECT_EQ(calls, 1);
}

// Hooks of several receivers made on a worker, called from another thread.
Task<void> hook_on_worker(const BroadcastReceiver& rx, std::atomic<int>& calls,
                          std::atomic<int>& armed) {
    BroadcastHook hook(rx);
    hook.arm([](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &calls);
    // Raised only after arm() has returned, so a count of 3 tells the test that every hook is in
    // place.
    armed.fetch_add(1);
    // The hook must outlive the send; a send that never calls ends the wait at the bound.
    const Deadline bound = deadline_after(10s);
    while (calls.load() < 3 && Clock::now() < bound) co_await sleep_for(1ms);
}

TEST_F(Broadcast, HooksMadeOnWorkersAreCalledFromTheSendersThread) {
    BroadcastSender tx;
    BroadcastReceiver rx = tx.subscribe();
    std::atomic<int> calls{0}, armed{0};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(rt_.handle().spawn(hook_on_worker(rx, calls, armed)));
    // A send before this point could come ahead of an arm(), which would then make the call itself
    // on the worker, and the count right after send() could be below 3.
    ASSERT_TRUE(eventually([&] { return armed.load() == 3; }));
    EXPECT_TRUE(tx.send());
    EXPECT_EQ(calls.load(), 3);  // called within send()
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
}

Task<std::size_t> lose_then_recv(const BroadcastReceiver& rx) {
    // Both branches are ready; whichever wins, the message is still there after.
    auto first = race(sleep_for(0ns), rx.recv());
    auto r = co_await std::move(first);
    auto again = co_await rx.recv();
    EXPECT_EQ(again, BroadcastEvent::Message);
    // Tells which branch won. The caller ignores it, as either may win.
    co_return r.index();
}

TEST_F(Broadcast, ReceiverThatLosesARaceKeepsTheMessage) {
    BroadcastSender tx;
    BroadcastReceiver rx = tx.subscribe();
    ASSERT_TRUE(tx.send());
    // Repeated to give both branches a chance to win. One send serves all 20 rounds because
    // receiving does not use the message up.
    for (int i = 0; i < 20; ++i) run(lose_then_recv(rx));
}

// --- watch flag ------------------------------------------------------------------

Task<WatchEvent> changed_of(WatchReceiver rx) { return rx.changed(); }

using Watch = RuntimeTest;

TEST_F(Watch, ChangeWakesWaitersAndValueIsKeptWithoutThem) {
    WatchSender tx(false);
    WatchReceiver rx = tx.subscribe();
    // The task gets its own copy of the receiver, so `rx` here still has the change unseen after
    // the task ends.
    auto waiting = rt_.handle().spawn(changed_of(rx));
    tx.set(true);
    EXPECT_EQ(waiting.join_blocking().value(), WatchEvent::Changed);
    EXPECT_TRUE(rx.get());
    // changed() does not consume: only borrow_and_update marks the value seen.
    EXPECT_EQ(run(changed_of(rx)), WatchEvent::Changed);
    EXPECT_TRUE(rx.borrow_and_update());
    // The value is now marked seen and no new set() follows, so changed() has to wait until the
    // timeout.
    auto bounded = with_timeout(10ms, rx.changed());
    EXPECT_FALSE(run(std::move(bounded)).has_value());

    // Stored with nobody watching; a later subscriber reads it at once.
    WatchSender tx2(false);
    tx2.set(true);
    EXPECT_TRUE(tx2.subscribe().get());
}

TEST_F(Watch, DroppedSenderEndsTheWait) {
    std::optional<WatchSender> tx(std::in_place, false);
    WatchReceiver rx = tx->subscribe();
    auto waiting = rt_.handle().spawn(changed_of(rx));
    tx.reset();
    EXPECT_EQ(waiting.join_blocking().value(), WatchEvent::Closed);
}

// --- bounded queue ---------------------------------------------------------------

Task<int> send_all(QueueSender<std::string> tx, int n) {
    int sent = 0;
    for (int i = 0; i < n; ++i) {
        auto r = co_await tx.send(std::to_string(i));
        // A failed send ends the loop, so the result counts only the items the queue accepted.
        if (!r) break;
        ++sent;
    }
    co_return sent;  // dropping tx closes the queue
}

Task<bool> send_times_out(const QueueSender<std::string>& tx) {
    auto bounded = with_timeout(10ms, tx.send("overflow"));
    auto r = co_await std::move(bounded);
    co_return !r.has_value();
}

Task<bool> send_fails(const QueueSender<std::string>& tx) {
    auto r = co_await tx.send("x");
    // True only for a send refused because the queue is closed; a send that went through gives
    // false.
    co_return !r.has_value() && r.error() == SendError::Closed;
}

using Queue = RuntimeTest;

TEST_F(Queue, BlockingReceiverGetsItemsInOrderThenTheEnd) {
    auto [tx, rx] = bounded_queue<std::string>(4);
    // With room for 4 items and 50 to send, the producer depends on this thread receiving. The
    // sender is moved into the task, so the queue closes when the task ends; one kept alive here
    // would leave the loop below waiting for ever.
    auto producer = rt_.handle().spawn(send_all(std::move(tx), 50));
    std::vector<std::string> got;
    for (;;) {
        auto r = rx.recv();
        ASSERT_TRUE(r.has_value());
        // Two layers: the outer result carries receive errors, while an empty optional inside it
        // means that the queue is closed and drained.
        if (!r.value()) break;
        got.push_back(std::move(*r.value()));
    }
    EXPECT_EQ(producer.join_blocking().value(), 50);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_FALSE(rx.recv().value().has_value());  // and the end again
}

TEST_F(Queue, FullQueueMakesTheSenderWaitAndADroppedReceiverFailsIt) {
    auto [tx, rx] = bounded_queue<std::string>(2);
    EXPECT_EQ(kDefaultQueueCapacity, 16u);
    for (const char* s : {"a", "b"}) {
        auto send = tx.send(s);
        ASSERT_TRUE(run(std::move(send)).has_value());
    }
    EXPECT_TRUE(run(send_times_out(tx)));  // full: the send waits

    auto blocked = rt_.handle().spawn(send_fails(tx));
    EXPECT_EQ(rx.recv().value(), std::optional<std::string>("a"));  // room for it now...
    ASSERT_TRUE(eventually([&] { return blocked.is_finished(); }));
    EXPECT_FALSE(blocked.join_blocking().value());  // ...so it was sent, not failed
    {
        // Takes over the receiver and destroys it at the end of this scope. "b" and "x" still fill
        // both places then, so the next send must fail as closed rather than wait for room.
        auto gone = std::move(rx);
    }
    EXPECT_TRUE(run(send_fails(tx)));
}

TEST_F(Queue, ReceiveTimesOutAndIsRefusedOnAWorker) {
    auto [tx, rx] = bounded_queue<int>();
    // `tx` is still alive, so an empty queue means a timeout here and not the end of the items.
    auto r = rx.recv_for(5ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecvError::TimedOut);
    // recv() blocks its thread, so it is refused inside the runtime. The queue is passed as a
    // parameter, which is copied into the coroutine frame; a capture would live in the lambda
    // object, which may be gone when the coroutine resumes.
    auto refused = rt_.block_on([](QueueReceiver<int>* q) -> Task<bool> {
        auto res = q->recv();
        co_return !res.has_value() && res.error() == RecvError::WorkerThread;
    }(&rx));
    EXPECT_TRUE(refused.value());
}

}  // namespace
}  // namespace corvane::runtime
