// The careful hand-written pool (SimplePool.h): the baseline a user would
// write instead of taking a library. Dependencies are the atomic-counter
// equivalents of PoolWorkloads.h.

#include <functional>
#include <memory>

#include "BenchBackend.h"
#include "PoolWorkloads.h"
#include "SimplePool.h"

namespace CrvHxBench {
namespace {

// Adapts SimplePool to the Backend interface. Empty tasks go straight to the pool, while the
// dependency workloads are handed to the shared helpers of PoolWorkloads.h, which receive Post as
// their way to submit work. Both routes end in the same queue owner, the pool member.
class PoolBackend final : public Backend {
public:
    explicit PoolBackend(int threads) : pool(threads), post{&pool} {}

    std::string name() const override { return "pool"; }
    int workers() const override { return pool.size(); }

    void beginBatch(std::size_t) override {}
    void submitEmpty(std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            pool.post([] {});
        }
    }
    // Waits for the whole pool rather than for one batch, so every submitter has to be done before
    // this is called.
    void endBatch() override { pool.waitIdle(); }

    void roundTrip() override { poolRoundTrip(post); }
    std::size_t fanOut(std::size_t count) override { return poolFanOut(post, count); }
    std::size_t chain(std::size_t count) override { return poolChain(post, count); }
    void wavefront(Wavefront& grid) override { poolWavefront(post, grid); }
    std::size_t nested(int outer) override { return poolNested(post, outer); }

private:
    struct Post {
        SimplePool* pool;
        template <class F>
        void operator()(F&& function) {
            // std::function accepts copyable callables only, so a lambda with a move-only capture
            // won't compile here.
            pool->post(std::function<void()>(std::forward<F>(function)));
        }
    };
    // Post keeps the address of this member, so the pool must not move while post is in use.
    SimplePool pool;
    Post post;
};

} // namespace

void addPoolBackend(std::vector<BackendKind>& kinds) {
    kinds.push_back({"pool",
                     [](int threads) -> std::unique_ptr<Backend> { return std::make_unique<PoolBackend>(threads); }});
}

} // namespace CrvHxBench
