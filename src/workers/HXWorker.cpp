#include "workers/HXWorker.h"

#include <chrono>

#include "foundation/HXAdaptiveLock.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXPlatform.h"

namespace Corvane::Halvern::Foundation {

HXWorker::HXWorker(HXQualityOfService qualityOfService, std::shared_ptr<Group> group)
    : mailbox(std::make_shared<Mailbox>()) {
    // The mailbox exists before the thread starts, and the thread holds its
    // own reference to it.
    thread = std::make_shared<std::thread>(&HXWorker::runLoop, mailbox, qualityOfService, std::move(group));
    id = thread->get_id();
}

HXWorker::~HXWorker() {
    append(HXMessage{HXMessage::Type::Stop, {}, {}}, 1);
    if (std::this_thread::get_id() == id) {
        // Destroyed inside one of this worker's own functions: a thread
        // cannot join itself. It runs what is ahead of the Stop once the
        // current function returns, then ends on its own; the mailbox lives
        // on through the thread's reference.
        thread->detach();
    } else {
        thread->join();
    }
}

void HXWorker::post(const std::function<void()>& function) {
    append(HXMessage{HXMessage::Type::Execute, function, {}}, 1);
}

void HXWorker::postQuietly(std::shared_ptr<HXRunnable> runnable) {
    // A sleeping worker's backlog is drained every quietBacklogLimit
    // messages: one wake-up per that many postings keeps its memory bounded.
    constexpr std::size_t quietBacklogLimit = 256;
    append(HXMessage{HXMessage::Type::Execute, {}, std::move(runnable)}, quietBacklogLimit);
}

bool HXWorker::wakeIfSleeping() {
    {
        HXBriefLock lock(mailbox->mutex);
        if (!mailbox->sleeping) {
            return false;
        }
        mailbox->sleeping = false;
    }
    mailbox->condition.notify_all();
    return true;
}

void HXWorker::append(HXMessage message, std::size_t wakeAtBacklog) {
    bool wake = false;
    {
        HXBriefLock lock(mailbox->mutex);
        mailbox->messages.push_back(std::move(message));
        mailbox->count.store(mailbox->messages.size(), std::memory_order_release);
        // Only a sleeping thread needs a wake-up; one that is busy tests the
        // mailbox under the lock before it sleeps again, so nothing is lost.
        if (mailbox->sleeping && mailbox->messages.size() >= wakeAtBacklog) {
            mailbox->sleeping = false;
            wake = true;
        }
    }
    if (wake) {
        mailbox->condition.notify_all();
    }
}

void HXWorker::runOne() {
    HXMessage message;
    {
        HXBriefLock lock(mailbox->mutex);
        if (mailbox->messages.empty() || mailbox->messages.front().type == HXMessage::Type::Stop) {
            // A Stop is left in place: taken here it would leave the worker's
            // thread, and the destructor joining it, waiting for ever.
            return;
        }
        message = std::move(mailbox->messages.front());
        mailbox->messages.pop_front();
        mailbox->count.store(mailbox->messages.size(), std::memory_order_relaxed);
    }
    message.execute();
    // The message's copy is released here, on this thread, right after the
    // call.
}

// A worker that has just run out of work watches its mailbox for a short
// while (at most spinBudget, without system calls) before it goes to sleep:
// under a steady stream of work this saves a sleep and a wake-up, two system
// calls and a context switch, per message. The budget is small, so an idle
// worker is soon blocked on its condition variable and uses no processor
// time.
void HXWorker::spinForWork(Mailbox& mailbox, Group* group) {
    constexpr auto spinBudget = std::chrono::microseconds(50);
    if (mailbox.count.load(std::memory_order_acquire) != 0) {
        return;
    }
    // Counted as idle and awake for the whole spin. The count is raised
    // before the mailbox is looked at and lowered before the thread takes the
    // lock to sleep: a poster that appends first and then sees the count
    // raised knows this thread will still find its message.
    if (group != nullptr) {
        group->idleAwake.fetch_add(1, std::memory_order_seq_cst);
    }
    const auto deadline = std::chrono::steady_clock::now() + spinBudget;
    for (bool found = false; !found;) {
        for (int i = 0; i < 64; ++i) {
            if (mailbox.count.load(std::memory_order_acquire) != 0) {
                found = true;
                break;
            }
            CRVHX_CPU_RELAX();
        }
        if (!found && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (group != nullptr) {
        group->idleAwake.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void HXWorker::runLoop(std::shared_ptr<Mailbox> mailbox, HXQualityOfService qualityOfService,
                       std::shared_ptr<Group> group) {
    // Before the first message, so the first function already runs at the
    // class's priority.
    HXPlatform::setCurrentThreadPriority(qualityOfService);
    HXLibraryThread::setWorkerGroup(group.get());
    for (;;) {
        HXMessage message;
        spinForWork(*mailbox, group.get());
        {
            lockBriefly(mailbox->mutex);
            std::unique_lock<std::mutex> lock(mailbox->mutex, std::adopt_lock);
            while (mailbox->messages.empty()) {
                mailbox->sleeping = true;
                mailbox->condition.wait(lock);
                mailbox->sleeping = false;
            }
            message = std::move(mailbox->messages.front());
            mailbox->messages.pop_front();
            mailbox->count.store(mailbox->messages.size(), std::memory_order_relaxed);
            if (message.type == HXMessage::Type::Stop) {
                // Everything posted before the Stop has run; what came after
                // it is released unrun, outside the lock.
                std::deque<HXMessage, HXRecyclingAllocator<HXMessage>> discarded;
                discarded.swap(mailbox->messages);
                mailbox->count.store(0, std::memory_order_relaxed);
                lock.unlock();
                return;
            }
        }
        try {
            message.execute();
        } catch (...) {
            // A function that throws must not end the process: the hand-off
            // accounts its task itself, and any other exception is dropped so
            // the worker goes on with its next message.
        }
        // The copy goes here, on this thread, before the next message.
        message.function = nullptr;
        message.runnable.reset();
    }
}

} // namespace Corvane::Halvern::Foundation
