#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "HXSharedObject.h"
#include "HXTask.h"
#include "HXTaskBlock.h"
#include "TaskDoubles.h"

using namespace Corvane::Halvern::Foundation;

namespace {

// True when both pointers share one control block (or both have none).
template <typename A, typename B>
bool sameOwners(const A& a, const B& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

bool hasNoControlBlock(const std::shared_ptr<HXTask>& pointer) {
    return sameOwners(pointer, std::shared_ptr<HXTask>());
}

// The object's weak self-reference as its owners set it.
std::weak_ptr<HXSharedObjectInternal> selfReference(HXSharedObjectInternal& object) {
    return object.weak_from_this();
}

bool neverOwned(HXSharedObjectInternal& object) {
    return sameOwners(selfReference(object), std::weak_ptr<HXSharedObjectInternal>());
}

// A copyable shared object (tasks are not copyable) that counts its
// destructions.
struct Node : HXSharedObject<Node> {
    explicit Node(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    Node(const Node&) = default;
    Node& operator=(const Node&) = default;
    ~Node() override { ++*destroyed; }
    std::atomic<int>* destroyed;
};

// A shared object of the task family that is not a task.
struct NotATask : HXSharedObject<HXTask> {
    explicit NotATask(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    ~NotATask() override { ++*destroyed; }
    std::atomic<int>* destroyed;
};

// Asks for itself from its own destructor, when its owners are all gone.
struct AsksWhileDying : HXSharedObject<AsksWhileDying> {
    AsksWhileDying(std::atomic<int>* destroyed, bool* gotEmpty) : destroyed(destroyed), gotEmpty(gotEmpty) {}
    ~AsksWhileDying() override {
        *gotEmpty = !shared_from_this();
        ++*destroyed;
    }
    std::atomic<int>* destroyed;
    bool* gotEmpty;
};

} // namespace

TEST(SharedObject, OwnedObjectHandsOutItsOwnersControlBlock) {
    std::atomic<int> destroyed{0};
    auto owner = std::make_shared<Node>(&destroyed);
    {
        std::shared_ptr<Node> self = owner->shared_from_this();
        EXPECT_EQ(self.get(), owner.get());
        EXPECT_TRUE(sameOwners(self, owner));
        EXPECT_EQ(owner.use_count(), 2);
    }
    EXPECT_EQ(owner.use_count(), 1);
    owner.reset();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(SharedObject, UnownedObjectIsAdoptedOnceAndDeletedOnce) {
    std::atomic<int> destroyed{0};
    Node* raw = new Node(&destroyed);
    std::shared_ptr<Node> first = raw->shared_from_this();
    EXPECT_EQ(first.get(), raw);
    EXPECT_EQ(first.use_count(), 1);
    std::shared_ptr<Node> second = raw->shared_from_this();
    EXPECT_TRUE(sameOwners(first, second));
    EXPECT_EQ(second.use_count(), 2);
    first.reset();
    EXPECT_EQ(destroyed.load(), 0);
    second.reset();
    EXPECT_EQ(destroyed.load(), 1);

    // The same for a task, adopted as an HXTask.
    std::atomic<int> tasksDestroyed{0};
    auto* task = new CrvHxTest::CountingTask({}, &tasksDestroyed);
    std::shared_ptr<HXTask> adopted = task->shared_from_this();
    EXPECT_EQ(adopted.get(), static_cast<HXTask*>(task));
    EXPECT_EQ(adopted.use_count(), 1);
    EXPECT_TRUE(sameOwners(task->shared_from_this(), adopted));
    adopted.reset();
    EXPECT_EQ(tasksDestroyed.load(), 1);
}

TEST(SharedObject, CopyAndAssignmentNeverCarryOwnership) {
    std::atomic<int> destroyed{0};
    auto source = std::make_shared<Node>(&destroyed);

    // A copy of an owned object starts unowned and is adopted on its own.
    Node* copy = new Node(*source);
    EXPECT_TRUE(neverOwned(*copy));
    std::shared_ptr<Node> copyOwner = copy->shared_from_this();
    EXPECT_EQ(copyOwner.get(), copy);
    EXPECT_EQ(copyOwner.use_count(), 1);
    EXPECT_FALSE(sameOwners(copyOwner, source));
    EXPECT_EQ(source.use_count(), 1);

    // Assignment between owned objects: each keeps its own owners.
    auto target = std::make_shared<Node>(&destroyed);
    *target = *source;
    EXPECT_TRUE(sameOwners(target->shared_from_this(), target));
    EXPECT_TRUE(sameOwners(source->shared_from_this(), source));
    EXPECT_EQ(target.use_count(), 1);

    // Assignment from an owned object to an unowned one: still unowned.
    Node* unowned = new Node(&destroyed);
    *unowned = *source;
    EXPECT_TRUE(neverOwned(*unowned));
    std::shared_ptr<Node> unownedOwner = unowned->shared_from_this();
    EXPECT_EQ(unownedOwner.use_count(), 1);
    EXPECT_FALSE(sameOwners(unownedOwner, source));

    copyOwner.reset();
    unownedOwner.reset();
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(source.use_count(), 1);
}

TEST(SharedObject, BaseClassMemberOfABlockYieldsTheBlock) {
    auto block = std::make_shared<HXTaskBlock>(std::function<void()>());
    HXSharedObject<HXTask>& base = *block;
    std::shared_ptr<HXTask> self = base.shared_from_this();
    EXPECT_EQ(self.get(), static_cast<HXTask*>(block.get()));
    EXPECT_EQ(dynamic_cast<HXTaskBlock*>(self.get()), block.get());
    EXPECT_TRUE(sameOwners(self, block));
    EXPECT_EQ(block.use_count(), 2);
}

TEST(SharedObject, ObjectThatIsNotATGetsEmptyPointerAndKeepsItsOwnership) {
    std::atomic<int> destroyed{0};

    // Owned: empty result, no control block, the owners unchanged.
    auto owned = std::make_shared<NotATask>(&destroyed);
    std::shared_ptr<HXTask> fromOwned = owned->shared_from_this();
    EXPECT_FALSE(fromOwned);
    EXPECT_TRUE(hasNoControlBlock(fromOwned));
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(selfReference(*owned).lock().get(), static_cast<HXSharedObjectInternal*>(owned.get()));

    // Unowned on the heap: not adopted, so not deleted, and still unowned.
    auto* unowned = new NotATask(&destroyed);
    std::shared_ptr<HXTask> fromUnowned = unowned->shared_from_this();
    EXPECT_FALSE(fromUnowned);
    EXPECT_TRUE(hasNoControlBlock(fromUnowned));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_TRUE(neverOwned(*unowned));
    // A later owner is its first and only one.
    std::shared_ptr<NotATask> laterOwner(unowned);
    EXPECT_EQ(selfReference(*unowned).lock().get(), static_cast<HXSharedObjectInternal*>(unowned));
    laterOwner.reset();
    EXPECT_EQ(destroyed.load(), 1);

    // Unowned on the stack: adopting it would delete a stack object.
    {
        NotATask onStack(&destroyed);
        EXPECT_FALSE(onStack.shared_from_this());
        EXPECT_TRUE(neverOwned(onStack));
    }
    EXPECT_EQ(destroyed.load(), 2);

    owned.reset();
    EXPECT_EQ(destroyed.load(), 3);
}

TEST(SharedObject, ObjectWhoseOwnersAreGoneIsNotAdoptedAgain) {
    struct Row {
        const char* name;
        bool adoptFirst; // owned by adoption instead of make_shared
    };
    for (const Row& row : {Row{"made by make_shared", false}, Row{"adopted from new", true}}) {
        SCOPED_TRACE(row.name);
        std::atomic<int> destroyed{0};
        bool gotEmpty = false;
        std::shared_ptr<AsksWhileDying> owner = row.adoptFirst
            ? (new AsksWhileDying(&destroyed, &gotEmpty))->shared_from_this()
            : std::make_shared<AsksWhileDying>(&destroyed, &gotEmpty);
        ASSERT_EQ(owner.use_count(), 1);
        owner.reset();
        EXPECT_TRUE(gotEmpty);
        EXPECT_EQ(destroyed.load(), 1);
    }
}
