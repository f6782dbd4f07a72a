#include "workers/HXWorker.h"

#include "foundation/HXPlatform.h"

namespace Corvane::Halvern::Foundation {

HXWorker::HXWorker(HXQualityOfService qualityOfService) : mailbox(std::make_shared<Mailbox>()) {
    // The mailbox exists before the thread starts, and the thread holds its
    // own reference to it.
    thread = std::make_shared<std::thread>(&HXWorker::runLoop, mailbox, qualityOfService);
    id = thread->get_id();
}

HXWorker::~HXWorker() {
    append(HXMessage{HXMessage::Type::Stop, {}, {}}, true);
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
    append(HXMessage{HXMessage::Type::Execute, function, {}}, true);
}

void HXWorker::post(std::function<void()>&& function) {
    append(HXMessage{HXMessage::Type::Execute, std::move(function), {}}, true);
}

void HXWorker::postQuietly(std::shared_ptr<HXRunnable> runnable) {
    append(HXMessage{HXMessage::Type::Execute, {}, std::move(runnable)}, false);
}

bool HXWorker::wakeIfSleeping() {
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        if (!mailbox->sleeping) {
            return false;
        }
        mailbox->sleeping = false;
    }
    mailbox->condition.notify_all();
    return true;
}

bool HXWorker::append(HXMessage message, bool wakeIfSleeping) {
    bool asleep = false;
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        mailbox->messages.push_back(std::move(message));
        asleep = mailbox->sleeping;
    }
    // Only a sleeping thread needs the wake-up; one that is busy tests the
    // mailbox under the lock before it sleeps again, so nothing is lost.
    if (asleep && wakeIfSleeping) {
        mailbox->condition.notify_all();
    }
    return asleep;
}

void HXWorker::runOne() {
    HXMessage message;
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        if (mailbox->messages.empty() || mailbox->messages.front().type == HXMessage::Type::Stop) {
            // A Stop is left in place: taken here it would leave the worker's
            // thread, and the destructor joining it, waiting for ever.
            return;
        }
        message = std::move(mailbox->messages.front());
        mailbox->messages.pop_front();
    }
    message.execute();
    // The message's copy is released here, on this thread, right after the
    // call.
}

void HXWorker::runLoop(std::shared_ptr<Mailbox> mailbox, HXQualityOfService qualityOfService) {
    // Before the first message, so the first function already runs at the
    // class's priority.
    HXPlatform::setCurrentThreadPriority(qualityOfService);
    for (;;) {
        HXMessage message;
        {
            std::unique_lock<std::mutex> lock(mailbox->mutex);
            while (mailbox->messages.empty()) {
                mailbox->sleeping = true;
                mailbox->condition.wait(lock);
                mailbox->sleeping = false;
            }
            message = std::move(mailbox->messages.front());
            mailbox->messages.pop_front();
                if (message.type == HXMessage::Type::Stop) {
                // Everything posted before the Stop has run; what came after
                // it is released unrun, outside the lock.
                std::deque<HXMessage> discarded;
                discarded.swap(mailbox->messages);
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
