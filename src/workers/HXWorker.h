#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "HXQualityOfService.h"
#include "foundation/HXRecycler.h"
#include "workers/HXMessage.h"

namespace Corvane::Halvern::Foundation {

/// One worker thread with a first-in, first-out mailbox of functions, running
/// at the thread priority of its quality-of-service class.
///
/// Ownership: owned by its queue's private object. The thread shares the
/// mailbox with the worker object (both hold it), so the worker may be
/// destroyed on its own thread (the last reference to its queue went inside
/// one of its tasks): the thread is then detached and ends by itself after
/// the function under way, without being joined.
///
/// Destroying a worker from any other thread appends Stop behind what was
/// posted, waits until everything before the Stop has run, and joins the
/// thread. A caller must not post after the destructor has started.
///
/// runOne() lets another thread (the queue monitor's helper) take the oldest
/// message and run it; it never takes a Stop, which is the worker thread's
/// alone.
///
/// Lock: the mailbox's `mutex` guards `messages` and `sleeping`; it is a leaf
/// lock, never held while a function runs or while `condition` is notified.
class HXWorker {
public:
    /// What the workers of one queue share, for the poster's wake-up
    /// decision: how many of them are awake with nothing to do (watching
    /// their mailboxes before they sleep), and how many posted pieces of
    /// shared work no worker has taken yet (kept by the poster).
    struct Group {
        std::atomic<int> idleAwake{0};
        std::atomic<int> untaken{0};
    };

    explicit HXWorker(HXQualityOfService qualityOfService, std::shared_ptr<Group> group = {});
    virtual ~HXWorker();
    HXWorker(const HXWorker&) = delete;
    HXWorker& operator=(const HXWorker&) = delete;

    /// Appends a function (copied; an empty one is copied unchanged).
    void post(const std::function<void()>& function);

    /// Appends shared work without waking the thread, unless the thread is
    /// asleep with a long backlog (then it is woken to drain it, so stale
    /// messages do not pile up). A thread that is not asleep drains its
    /// mailbox before it sleeps, so the message runs once the thread is free;
    /// a sleeping one needs wakeIfSleeping().
    void postQuietly(std::shared_ptr<HXRunnable> runnable);

    /// Wakes the thread if it is asleep on an empty mailbox; true if it was.
    /// Marks it awake at once, so the next caller picks another worker.
    bool wakeIfSleeping();

    /// Takes the oldest message, if it is a function, and runs it on the
    /// calling thread. Returns at once when the mailbox is empty or holds a
    /// Stop at its front. An exception of the function reaches the caller.
    void runOne();

    /// The id the worker's thread has for itself. Constant after construction.
    std::thread::id threadId() const { return id; }

private:
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable condition; // only the worker's own thread waits on it
        std::deque<HXMessage, HXRecyclingAllocator<HXMessage>> messages; // guarded by mutex
        bool sleeping = false;             // the thread waits on condition; guarded by mutex
        std::atomic<std::size_t> count{0}; // messages.size(); written under mutex, read without it by the spin
    };

    static void runLoop(std::shared_ptr<Mailbox> mailbox, HXQualityOfService qualityOfService,
                        std::shared_ptr<Group> group);
    static void spinForWork(Mailbox& mailbox, Group* group);
    /// Appends under the mailbox's lock and wakes the thread if it sleeps and
    /// the mailbox now holds at least `wakeAtBacklog` messages.
    void append(HXMessage message, std::size_t wakeAtBacklog);

    std::shared_ptr<Mailbox> mailbox; // constant after construction
    std::shared_ptr<std::thread> thread;
    std::thread::id id;
};

} // namespace Corvane::Halvern::Foundation
