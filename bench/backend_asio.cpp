// Boost.Asio's thread_pool with boost::asio::post. The pool has no wait for
// "everything posted so far" short of join(), which ends the pool, so a
// spawn batch counts itself down (CountDown); the dependency workloads are
// the atomic-counter equivalents of PoolWorkloads.h.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "BenchBackend.h"
#include "PoolWorkloads.h"

namespace CrvHxBench {
namespace {

class AsioBackend final : public Backend {
public:
    explicit AsioBackend(int threads)
        : pool(static_cast<std::size_t>(threads)), threads(threads), post{&pool} {}
    ~AsioBackend() override { pool.join(); }

    std::string name() const override { return "asio"; }
    int workers() const override { return threads; }

    void beginBatch(std::size_t total) override { batch.arm(total); }
    void submitEmpty(std::size_t count) override {
        CountDown* countDown = &batch;
        for (std::size_t i = 0; i < count; ++i) {
            boost::asio::post(pool, [countDown] { countDown->arrive(); });
        }
    }
    void endBatch() override { batch.completion.wait(); }

    void roundTrip() override { poolRoundTrip(post); }
    std::size_t fanOut(std::size_t count) override { return poolFanOut(post, count); }
    std::size_t chain(std::size_t count) override { return poolChain(post, count); }
    void wavefront(Wavefront& grid) override { poolWavefront(post, grid); }
    std::size_t nested(int outer) override { return poolNested(post, outer); }

private:
    struct Post {
        boost::asio::thread_pool* pool;
        template <class F>
        void operator()(F&& function) {
            boost::asio::post(*pool, std::forward<F>(function));
        }
    };
    boost::asio::thread_pool pool;
    const int threads;
    Post post;
    CountDown batch;
};

} // namespace

void addAsioBackend(std::vector<BackendKind>& kinds) {
    kinds.push_back({"asio",
                     [](int threads) -> std::unique_ptr<Backend> { return std::make_unique<AsioBackend>(threads); }});
}

} // namespace CrvHxBench
