#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "TaskDoubles.h"
#include "tasks/HXBroadcast.h"
#include "tasks/HXListenerList.h"
#include "tasks/HXTaskPrivate.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::EventLog;
using CrvHxTest::RecordingListener;
using CrvHxTest::TaskEvent;

namespace {

using List = HXTask::HXTaskPrivate::Dependents; // the list as every task has it

// One broadcast of taskStarted with `task` (may be empty) over `list`.
void broadcastStarted(List& list, const std::shared_ptr<HXTask>& task = {}) {
    broadcast(list, &HXTaskStateChanging::taskStarted, task);
}

std::weak_ptr<HXTaskStateChanging> weakOf(const std::shared_ptr<RecordingListener>& listener) {
    return std::weak_ptr<HXTaskStateChanging>(listener);
}

// The list's entries in order: the live listener of each, or null for an
// expired entry.
std::vector<const HXTaskStateChanging*> entriesOf(const List& list) {
    std::vector<std::weak_ptr<HXTaskStateChanging>> snapshot;
    list.copyTo(snapshot);
    std::vector<const HXTaskStateChanging*> entries;
    for (const auto& entry : snapshot) {
        entries.push_back(entry.lock().get());
    }
    return entries;
}

// Listeners numbered 1..count writing to one log.
std::vector<std::shared_ptr<RecordingListener>> makeListeners(int count, const std::shared_ptr<EventLog>& log) {
    std::vector<std::shared_ptr<RecordingListener>> listeners;
    for (int id = 1; id <= count; ++id) {
        listeners.push_back(std::make_shared<RecordingListener>(id, log));
    }
    return listeners;
}

} // namespace

TEST(ListenerList, BroadcastCallsLiveListenersOnceEachInOrderOfAddition) {
    auto log = std::make_shared<EventLog>();
    auto listeners = makeListeners(3, log);
    List list;
    for (int i : {2, 0, 1}) {
        list.add(weakOf(listeners[static_cast<std::size_t>(i)]));
    }
    auto task = CrvHxTest::makeTask();
    broadcastStarted(list, task);

    EXPECT_EQ(log->callers(), (std::vector<int>{3, 1, 2}));
    for (const auto& event : log->events()) {
        EXPECT_EQ(event.event, TaskEvent::Started);
        EXPECT_EQ(event.task, task.get());
    }
}

TEST(ListenerList, ExpiredListenersAreSkippedAndPrunedOneAtATimeFirstExpiredFirst) {
    auto log = std::make_shared<EventLog>();
    auto a = std::make_shared<RecordingListener>(1, log);
    auto b = std::make_shared<RecordingListener>(2, log);
    auto c = std::make_shared<RecordingListener>(3, log);
    auto gone1 = std::make_shared<RecordingListener>(4, log);
    auto gone2 = std::make_shared<RecordingListener>(5, log);
    List list;
    for (const auto* listener : {&a, &gone1, &b, &gone2, &c}) {
        list.add(weakOf(*listener));
    }
    gone1.reset();
    gone2.reset();
    ASSERT_EQ(list.size(), 5u);

    broadcastStarted(list);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 2, 3}));
    // Only the first expired entry went; the second is still in its place.
    EXPECT_EQ(entriesOf(list), (std::vector<const HXTaskStateChanging*>{a.get(), b.get(), nullptr, c.get()}));

    broadcastStarted(list);
    EXPECT_EQ(entriesOf(list), (std::vector<const HXTaskStateChanging*>{a.get(), b.get(), c.get()}));
    broadcastStarted(list);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST(ListenerList, ListenerAddedTwiceIsCalledTwiceAndRemovedOneEntryAtATime) {
    auto log = std::make_shared<EventLog>();
    auto a = std::make_shared<RecordingListener>(1, log);
    auto b = std::make_shared<RecordingListener>(2, log);
    List list;
    list.add(weakOf(a));
    list.add(weakOf(b));
    list.add(weakOf(a));

    broadcastStarted(list);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 2, 1}));

    list.remove(a);
    EXPECT_EQ(entriesOf(list), (std::vector<const HXTaskStateChanging*>{b.get(), a.get()}));

    // Neither an empty pointer nor a listener that is not listed changes it.
    list.remove(std::shared_ptr<HXTaskStateChanging>());
    list.remove(std::make_shared<RecordingListener>(9, log));
    EXPECT_EQ(entriesOf(list), (std::vector<const HXTaskStateChanging*>{b.get(), a.get()}));

    list.remove(a);
    list.remove(a);
    EXPECT_EQ(entriesOf(list), (std::vector<const HXTaskStateChanging*>{b.get()}));
}

TEST(ListenerList, ChangesMadeDuringABroadcastCountFromTheNextOne) {
    auto log = std::make_shared<EventLog>();
    auto a = std::make_shared<RecordingListener>(1, log);
    auto b = std::make_shared<RecordingListener>(2, log);
    auto c = std::make_shared<RecordingListener>(3, log);
    auto added = std::make_shared<RecordingListener>(4, log);
    List list;
    list.add(weakOf(a));
    list.add(weakOf(b));
    list.add(weakOf(c));
    bool changed = false;
    a->hook = [&](TaskEvent, HXTask*) {
        if (!changed) {
            changed = true;
            list.add(weakOf(added));
            list.remove(b);
        }
    };

    broadcastStarted(list);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 2, 3}));
    broadcastStarted(list);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 2, 3, 1, 3, 4}));
}

TEST(ListenerList, ListenerClearingTheListDuringABroadcastDoesNotStopIt) {
    auto log = std::make_shared<EventLog>();
    auto listeners = makeListeners(3, log);
    List list;
    for (const auto& listener : listeners) {
        list.add(weakOf(listener));
    }
    listeners[0]->hook = [&](TaskEvent, HXTask*) { list.clear(); };
    broadcastStarted(list);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.size(), 0u);
}

TEST(ListenerList, EmptyListCallsNothing) {
    auto log = std::make_shared<EventLog>();
    auto once = std::make_shared<RecordingListener>(1, log);
    List list;
    list.add(weakOf(once));
    list.remove(once);
    ASSERT_EQ(list.size(), 0u);
    broadcastStarted(list);
    EXPECT_TRUE(log->events().empty());
    EXPECT_EQ(list.size(), 0u);
}

// Random adds, removes, prunes and expiries against a plain model of the
// documented behaviour: the entries and their order must agree after every
// step, whatever the list does internally to make removal cheap.
TEST(ListenerList, AgreesWithASimpleModelUnderRandomEdits) {
    auto log = std::make_shared<EventLog>();
    struct ModelEntry {
        int id;
        bool expired;
    };
    std::vector<std::shared_ptr<RecordingListener>> alive; // index = id; null once expired
    std::vector<ModelEntry> model;
    List list;
    std::mt19937 random(20240611u);

    auto expectAgreement = [&](int step) {
        std::vector<const HXTaskStateChanging*> expected;
        for (const ModelEntry& entry : model) {
            expected.push_back(entry.expired ? nullptr : alive[static_cast<std::size_t>(entry.id)].get());
        }
        ASSERT_EQ(entriesOf(list), expected) << "after step " << step;
        ASSERT_EQ(list.size(), model.size()) << "after step " << step;
    };

    for (int step = 0; step < 6000; ++step) {
        // Phases of growth and of shrinking, so the list both gets long and
        // then loses most of its entries (where its internal compaction
        // happens).
        const bool growing = (step / 300) % 2 == 0;
        const unsigned operation = random() % 10;
        if ((growing ? operation < 7 : operation < 2) || model.empty()) {
            // Add a new listener, or one already listed (a duplicate).
            int id = -1;
            if (operation % 2 == 0 && !model.empty()) {
                const ModelEntry& pick = model[random() % model.size()];
                if (!pick.expired) {
                    id = pick.id;
                }
            }
            if (id < 0) {
                id = static_cast<int>(alive.size());
                alive.push_back(std::make_shared<RecordingListener>(id, log));
            }
            list.add(weakOf(alive[static_cast<std::size_t>(id)]));
            model.push_back({id, false});
        } else if (growing ? operation < 8 : operation < 7) {
            // Remove a listed listener: the first live entry of it goes.
            const ModelEntry pick = model[random() % model.size()];
            if (pick.expired) {
                continue;
            }
            list.remove(alive[static_cast<std::size_t>(pick.id)]);
            for (auto it = model.begin(); it != model.end(); ++it) {
                if (!it->expired && it->id == pick.id) {
                    model.erase(it);
                    break;
                }
            }
        } else if (operation < 9) {
            // Release a listener: every entry of it expires in place.
            const ModelEntry pick = model[random() % model.size()];
            if (pick.expired) {
                continue;
            }
            alive[static_cast<std::size_t>(pick.id)].reset();
            for (ModelEntry& entry : model) {
                if (entry.id == pick.id) {
                    entry.expired = true;
                }
            }
        } else {
            list.pruneFirstExpired();
            for (auto it = model.begin(); it != model.end(); ++it) {
                if (it->expired) {
                    model.erase(it);
                    break;
                }
            }
        }
        expectAgreement(step);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Removing entries far from the front of a long list (the last first, here)
// is where the list keeps an index from listener to entry. What is removed
// must stay exactly what a scan from the front would remove: the first live
// entry of that listener, also when it is listed twice, also for entries
// added after the index was made.
TEST(ListenerList, RemovalFarFromTheFrontTakesTheFirstEntryOfItsListener) {
    auto log = std::make_shared<EventLog>();
    const auto twice = std::make_shared<RecordingListener>(0, log);
    auto others = makeListeners(100, log);
    List list;
    list.add(weakOf(twice));
    for (const auto& listener : others) {
        list.add(weakOf(listener));
    }
    list.add(weakOf(twice));
    std::vector<const HXTaskStateChanging*> expected{twice.get()};
    for (const auto& listener : others) {
        expected.push_back(listener.get());
    }
    expected.push_back(twice.get());

    // From the back: every one of these is far from the front.
    for (int i = 0; i < 50; ++i) {
        list.remove(others.back());
        others.pop_back();
        expected.erase(expected.end() - 2);
    }
    ASSERT_EQ(entriesOf(list), expected);

    // Listed twice: the first entry goes, the one at the back stays.
    list.remove(twice);
    expected.erase(expected.begin());
    ASSERT_EQ(entriesOf(list), expected);

    // Added now, then removed out of order; the rest in a shuffled order.
    const auto late = std::make_shared<RecordingListener>(1000, log);
    list.add(weakOf(late));
    list.add(weakOf(twice));
    expected.push_back(late.get());
    expected.push_back(twice.get());
    list.remove(late);
    expected.erase(expected.end() - 2);
    ASSERT_EQ(entriesOf(list), expected);
    list.remove(twice);
    expected.erase(expected.end() - 2); // the first of the two left
    ASSERT_EQ(entriesOf(list), expected);

    std::mt19937 random(7u);
    while (!others.empty()) {
        const std::size_t pick = random() % others.size();
        const HXTaskStateChanging* gone = others[pick].get();
        list.remove(others[pick]);
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(pick));
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (*it == gone) {
                expected.erase(it);
                break;
            }
        }
        ASSERT_EQ(entriesOf(list), expected);
    }
    ASSERT_EQ(entriesOf(list), std::vector<const HXTaskStateChanging*>{twice.get()});
    list.remove(twice);
    EXPECT_EQ(list.size(), 0u);
}

// Broadcasts on one thread while another adds and removes listeners: a
// listener that stays listed hears every broadcast exactly once. Run under
// the thread sanitizer this also checks the list's locking.
TEST(ListenerList, SteadyListenerHearsEveryBroadcastWhileOthersComeAndGo) {
    auto log = std::make_shared<EventLog>();
    std::atomic<int> steadyCalls{0};
    auto steady = std::make_shared<RecordingListener>(0, std::make_shared<EventLog>());
    steady->hook = [&](TaskEvent, HXTask*) { ++steadyCalls; };
    List list;
    list.add(weakOf(steady));

    constexpr int kBroadcasts = 2000;
    // Bounded: every fifth transient listener expires in place, and a
    // broadcast prunes one expired entry, so a churn left to run as fast as
    // it can grows the list faster than the broadcasts (each of which copies
    // the whole list) can go through it.
    constexpr int kChurnRounds = 20000;
    std::atomic<bool> done{false};
    std::thread churn([&] {
        std::vector<std::shared_ptr<RecordingListener>> transient;
        int id = 1;
        while (!done.load() && id <= kChurnRounds) {
            transient.push_back(std::make_shared<RecordingListener>(id++, log));
            list.add(weakOf(transient.back()));
            if (transient.size() > 8) {
                list.remove(transient.front());
                transient.erase(transient.begin());
            }
            if (id % 5 == 0) {
                transient.back().reset(); // expires in place
                transient.pop_back();
            }
        }
    });
    for (int i = 0; i < kBroadcasts; ++i) {
        broadcastStarted(list);
    }
    done = true;
    churn.join();
    EXPECT_EQ(steadyCalls.load(), kBroadcasts);
}

// A broadcast by a caller that holds a listener already calls that listener
// through the caller's reference when it is the first entry (its count is
// not changed, so during its call it is what it was before), and everything
// else as a plain broadcast would: every live listener once, in order.
// "The same listener" means the same owner: an entry for another owner at
// the very address is not the held one. Pruning during the call may squeeze
// the list, moving the borrowed entry; the entries after it are still all
// called.
TEST(ListenerList, BroadcastHoldingAListenerBorrowsItOnlyWhenItIsTheFirstEntry) {
    enum class Held { First, Second, SameAddressOtherOwner, FirstOfAListThePruneSqueezes };
    struct Row {
        const char* name;
        Held held;
        bool borrowed;
    };
    const Row rows[] = {
        {"the first entry", Held::First, true},
        {"the second entry", Held::Second, false},
        {"another owner at the first entry's address", Held::SameAddressOtherOwner, false},
        {"the first entry of a list the call's prune squeezes", Held::FirstOfAListThePruneSqueezes, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto log = std::make_shared<EventLog>();
        auto listeners = makeListeners(4, log);
        List list;
        std::size_t firstEntry = 0; // the listener of the list's first live entry
        std::vector<int> expected{1, 2, 3};
        if (row.held == Held::FirstOfAListThePruneSqueezes) {
            // [1, 2, 3, 20 others, 4]; 1 and 11 of the others removed, the
            // other 9 gone: one tombstone short of a squeeze, which the
            // call's prune of the first gone entry then makes.
            std::vector<std::shared_ptr<RecordingListener>> others;
            for (int i = 0; i < 3; ++i) {
                list.add(weakOf(listeners[static_cast<std::size_t>(i)]));
            }
            for (int i = 0; i < 20; ++i) {
                others.push_back(std::make_shared<RecordingListener>(100 + i, log));
                list.add(weakOf(others.back()));
            }
            list.add(weakOf(listeners[3]));
            list.remove(listeners[0].get());
            for (int i = 0; i < 11; ++i) {
                list.remove(others[static_cast<std::size_t>(i)].get());
            }
            others.clear();
            firstEntry = 1;
            expected = {2, 3, 4};
        } else {
            for (int i = 0; i < 3; ++i) {
                list.add(weakOf(listeners[static_cast<std::size_t>(i)]));
            }
        }
        std::shared_ptr<void> held;
        std::shared_ptr<RecordingListener> otherOwner;
        switch (row.held) {
        case Held::First:
        case Held::FirstOfAListThePruneSqueezes:
            held = listeners[firstEntry];
            break;
        case Held::Second:
            held = listeners[1];
            break;
        case Held::SameAddressOtherOwner:
            otherOwner = std::make_shared<RecordingListener>(9, log);
            held = std::shared_ptr<RecordingListener>(otherOwner, listeners[0].get());
            break;
        }
        const std::shared_ptr<RecordingListener>& watched = listeners[firstEntry];
        const long before = watched.use_count();
        long during = 0;
        watched->hook = [&](TaskEvent, HXTask*) { during = watched.use_count(); };
        broadcast(list, &HXTaskStateChanging::taskStarted, std::shared_ptr<HXTask>(), held);
        EXPECT_EQ(log->callers(), expected);
        EXPECT_EQ(during, row.borrowed ? before : before + 1);
        watched->hook = nullptr;
    }
}
