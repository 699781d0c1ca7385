/*
 * Checks how a coroutine channel behaves when it is closed, full, cancelled or abandoned, both as
 * a bare Channel and through the handles of make_channel. Each test body is a coroutine handed to
 * run_coro, and peers that act alongside it are spawned detached on the same executor. Nothing
 * joins a detached peer, so where its outcome matters it goes into an atomic that the body polls
 * before its frame ends. The last two tests force a cancel into the middle of a transfer, with a
 * hook and a value type that work together.
 */
#include "async/channel.hpp"

#include <utility>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "common/cancel_hook.hpp"
#include "common/run_coro.hpp"
#include "support/time_factor.hpp"

namespace velmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::run_coro;

TEST(Channel, ReceiveAfterCloseDrainsThenReportsClosed) {
    run_coro([]() -> awaitable<void> {
        Channel<int> ch;
        EXPECT_TRUE(co_await ch.send(1));
        EXPECT_TRUE(co_await ch.send(2));
        ch.close();
        // Closing refuses new sends at once but keeps the queue, so 1 and 2 still come out in
        // order before nullopt.
        EXPECT_FALSE(co_await ch.send(3));
        EXPECT_EQ(co_await ch.receive(), std::optional<int>(1));
        EXPECT_EQ(co_await ch.receive(), std::optional<int>(2));
        EXPECT_EQ(co_await ch.receive(), std::nullopt);
    }());
}

TEST(Channel, CloseWakesWaitingReceiver) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The peer's lambda holds its own reference, so the channel lives until both sides are
        // done with it.
        auto ch = std::make_shared<Channel<int>>();
        std::atomic<bool> woke{false};
        boost::asio::co_spawn(ex, [ch, &woke]() -> awaitable<void> {
            auto v = co_await ch->receive();
            EXPECT_FALSE(v.has_value());
            woke = true;
        }, boost::asio::detached);
        // Gives the peer time to park in receive(), so that close() meets a waiter and not an
        // empty, already closed channel.
        co_await sleep_for(20ms);
        EXPECT_FALSE(woke);
        ch->close();
        co_await testing::co_eventually([&] { return woke.load(); });
        EXPECT_TRUE(woke);
    }());
}

TEST(Channel, BoundedSendWaitsForRoomAndCloseFailsIt) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ch = std::make_shared<Channel<int>>(1);
        EXPECT_TRUE(co_await ch->send(1));
        int two = 2;
        EXPECT_FALSE(ch->try_send(two));
        // -1 means the send is still pending, 0 that it was refused, 1 that it was accepted.
        std::atomic<int> sent{-1};
        boost::asio::co_spawn(ex, [ch, &sent]() -> awaitable<void> {
            sent = (co_await ch->send(2)) ? 1 : 0;
        }, boost::asio::detached);
        co_await sleep_for(20ms);
        EXPECT_EQ(sent, -1);  // still waiting for room
        EXPECT_EQ(co_await ch->receive(), std::optional<int>(1));
        EXPECT_EQ(co_await ch->receive(), std::optional<int>(2));
        // The value can arrive before the sending coroutine resumes to store its result, so the
        // result is polled for.
        co_await testing::co_eventually([&] { return sent != -1; });
        EXPECT_EQ(sent, 1);

        // A sender blocked on a full channel fails when it closes.
        EXPECT_TRUE(co_await ch->send(3));
        // Without this reset the 1 left from the first round would satisfy the poll below at once.
        sent = -1;
        boost::asio::co_spawn(ex, [ch, &sent]() -> awaitable<void> {
            sent = (co_await ch->send(4)) ? 1 : 0;
        }, boost::asio::detached);
        co_await sleep_for(20ms);
        ch->close();
        co_await testing::co_eventually([&] { return sent != -1; });
        EXPECT_EQ(sent, 0);
        // 3 was queued before the close and survives it; 4 was never accepted, so nullopt follows.
        EXPECT_EQ(co_await ch->receive(), std::optional<int>(3));
        EXPECT_EQ(co_await ch->receive(), std::nullopt);
    }());
}

TEST(Channel, CancelledReceiveEndsAndLaterValuesAreNotLost) {
    run_coro([]() -> awaitable<void> {
        Channel<int> ch;
        CancelToken token;
        auto ex = co_await boost::asio::this_coro::executor;
        // The copy shares its state with the token being waited on, so cancelling it here ends the
        // receive below.
        boost::asio::co_spawn(ex, [token]() -> awaitable<void> {
            co_await sleep_for(10ms);
            token.cancel();
        }, boost::asio::detached);
        // An empty result alone does not tell a cancel from a close; the token's state does.
        auto v = co_await ch.receive(&token);
        EXPECT_FALSE(v.has_value());
        EXPECT_TRUE(token.cancelled());
        // The cancelled waiter must not swallow the next value.
        EXPECT_TRUE(co_await ch.send(7));
        EXPECT_EQ(co_await ch.receive(), std::optional<int>(7));
    }());
}

TEST(Channel, LastSenderDropClosesAndReceiverDropFailsSends) {
    run_coro([]() -> awaitable<void> {
        auto [tx, rx] = make_channel<int>();
        {
            // A second handle that goes away must not close the channel while tx remains.
            auto tx2 = tx;
            EXPECT_TRUE(co_await tx2.send(1));
        }
        EXPECT_FALSE(rx.is_closed());
        // Assigning an empty handle drops the last sender; the 1 already queued is still delivered
        // before the end is reported.
        tx = Sender<int>();
        EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
        EXPECT_EQ(co_await rx.receive(), std::nullopt);

        auto [tx3, rx3] = make_channel<int>();
        { auto drop = std::move(rx3); }
        // The receiver died with the block above, so the send fails although nobody called
        // close().
        EXPECT_FALSE(co_await tx3.send(1));
    }());
}

// Many producers on many threads into a small bounded channel: every value
// arrives exactly once.
TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
    run_coro([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Room for 4 against 4000 values makes producers wait for space again and again.
        auto [tx, rx] = make_channel<int>(4);
        constexpr int producers = 8, per = 500;
        for (int p = 0; p < producers; ++p) {
            // Each producer owns a copy of the handle, so the last one to finish closes the
            // channel. Their ranges do not overlap: producer 2 sends 1000 to 1499.
            boost::asio::co_spawn(ex, [tx = tx, p]() -> awaitable<void> {
                for (int i = 0; i < per; ++i) co_await tx.send(p * per + i);
            }, boost::asio::detached);
        }
        // If this handle stayed, the receive loop would never see the channel close and would wait
        // forever.
        tx = Sender<int>();  // the producers hold the remaining handles
        std::set<int> seen;
        while (auto v = co_await rx.receive()) EXPECT_TRUE(seen.insert(*v).second);
        EXPECT_EQ(seen.size(), std::size_t(producers * per));
    }());
}

// A value that cancels a token as it moves, once asked to: the moment a
// value leaves the queue for a receiver, or enters it from a sender.
struct MovingCancels {
    int id = 0;
    // Static, because the channel moves instances the test cannot reach; null means moves have no
    // side effect.
    static inline const CancelToken* on_next_move = nullptr;
    explicit MovingCancels(int i) : id(i) {}
    // The exchange disarms the trigger before cancelling, so one arming yields one cancel, on the
    // next move construction.
    MovingCancels(MovingCancels&& o) noexcept : id(o.id) {
        if (const CancelToken* t = std::exchange(on_next_move, nullptr)) t->cancel();
    }
    // Assignment leaves the trigger alone: only a move that constructs a value sets it off.
    MovingCancels& operator=(MovingCancels&& o) noexcept {
        id = o.id;
        return *this;
    }
};

// A value sent just as the receiver parks, and a cancel while it is taken:
// the receiver gets it, or it stays queued; it is never lost.
TEST(Channel, ACancelWhileAReceiveTakesAValueLosesNothing) {
    run_coro([]() -> awaitable<void> {
        Channel<MovingCancels> ch;
        CancelToken token;
        // The value is sent before the trigger is armed, so moving it into the queue cancels
        // nothing; the next move construction does.
        testing::OnCancelRegistered hook([&] {
            ch.try_send(MovingCancels(7));
            MovingCancels::on_next_move = &token;
        });
        std::optional<MovingCancels> got = co_await ch.receive(&token);
        // Either outcome is valid: if the cancel won, the value must still be in the queue.
        if (!got) got = ch.try_receive();
        EXPECT_TRUE(got.has_value()) << "the value was taken and dropped";
        if (got) { EXPECT_EQ(got->id, 7); }
    }(), 1);
}

// Room made just as the sender parks, and a cancel while its value goes in:
// a send that reports false has delivered nothing.
TEST(Channel, ACancelWhileASendDeliversKeepsItsResultTrue) {
    run_coro([]() -> awaitable<void> {
        Channel<MovingCancels> ch(1);
        CancelToken token;
        EXPECT_TRUE(co_await ch.send(MovingCancels(1)));
        // Taking out value 1 frees the only slot, and arming comes after it, so the cancel falls
        // on a move of value 2.
        testing::OnCancelRegistered hook([&] {
            ch.try_receive();
            MovingCancels::on_next_move = &token;
        });
        bool sent = co_await ch.send(MovingCancels(2), &token);
        std::optional<MovingCancels> queued = ch.try_receive();
        // True needs a queued value and false an empty queue; a mismatch means a lost value or a
        // delivery reported as failed.
        EXPECT_EQ(sent, queued.has_value()) << "sent " << sent;
        // Shows that the trigger really fired, so the result above was reached with a cancel in
        // play.
        EXPECT_TRUE(token.cancelled());
    }(), 1);
}

}  // namespace
}  // namespace velmora
