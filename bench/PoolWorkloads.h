// The dependency workloads written for plain thread pools, which know
// nothing of dependencies: the natural equivalent is to post a task when the
// last thing it waits for has finished, with atomic counters deciding who
// that is. Shared by the pools that only offer "post a function" (the Asio
// pool and the hand-written pool), so both run exactly the same code.
//
// `Post` is a callable that posts a nullary function object to the pool and
// returns at once; it must be callable from the pool's own threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "BenchBackend.h"

namespace CrvHxBench {

template <class Post>
std::size_t poolFanOut(Post& post, std::size_t count) {
    struct State {
        Post* post = nullptr;
        std::size_t count = 0;
        std::atomic<std::size_t> remaining{0};
        std::atomic<std::size_t> ran{0};
        std::size_t seen = 0;
        Completion done;
    } state;
    state.post = &post;
    state.count = count;
    state.remaining.store(count);
    State* s = &state;
    (*s->post)([s] {
        // The root: releases its dependents by posting them. The count is
        // read once: after the last post the state may already be gone.
        const std::size_t dependents = s->count;
        for (std::size_t i = 0; i < dependents; ++i) {
            (*s->post)([s] {
                s->ran.fetch_add(1, std::memory_order_release);
                if (s->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    (*s->post)([s] {
                        s->seen = s->ran.load(std::memory_order_acquire);
                        s->done.set();
                    });
                }
            });
        }
    });
    state.done.wait();
    return state.seen;
}

template <class Post>
std::size_t poolChain(Post& post, std::size_t count) {
    struct State {
        Post* post = nullptr;
        std::size_t count = 0;
        std::size_t counter = 0;
        Completion done;
    } state;
    state.post = &post;
    state.count = count;
    struct Link {
        State* s;
        std::size_t index;
        void operator()() const {
            ++s->counter;
            if (index + 1 < s->count) {
                (*s->post)(Link{s, index + 1});
            } else {
                s->done.set();
            }
        }
    };
    post(Link{&state, 0});
    state.done.wait();
    return state.counter;
}

template <class Post>
void poolWavefront(Post& post, Wavefront& grid) {
    const int size = grid.size;
    struct State {
        Post* post = nullptr;
        Wavefront* grid = nullptr;
        std::unique_ptr<std::atomic<int>[]> waiting; // predecessors not yet done, per cell
        Completion done;
    } state;
    state.post = &post;
    state.grid = &grid;
    state.waiting = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(size) * size);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            state.waiting[static_cast<std::size_t>(row) * size + column].store((row > 0) + (column > 0),
                                                                               std::memory_order_relaxed);
        }
    }
    struct Cell {
        State* s;
        int row;
        int column;
        // Once a release has posted, the corner may finish and the state go
        // before the next line: everything needed afterwards is a local copy,
        // and the state is touched only for a neighbour inside the grid
        // (which the corner still waits for).
        void operator()() const {
            Wavefront& g = *s->grid;
            const int size = g.size;
            g.compute(row, column);
            if (row == size - 1 && column == size - 1) {
                s->done.set();
                return;
            }
            release(s, size, row + 1, column);
            release(s, size, row, column + 1);
        }
        static void release(State* s, int size, int r, int c) {
            if (r >= size || c >= size) {
                return;
            }
            if (s->waiting[static_cast<std::size_t>(r) * size + c].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                (*s->post)(Cell{s, r, c});
            }
        }
    };
    post(Cell{&state, 0, 0});
    state.done.wait();
}

/// Each outer task posts an inner one to the same pool and blocks until it
/// has run. With more outer tasks than threads and a first-in, first-out
/// queue, every thread ends up blocked in an outer task while the inner
/// tasks wait behind the remaining outer ones: this never returns then.
template <class Post>
std::size_t poolNested(Post& post, int outer) {
    struct State {
        Post* post = nullptr;
        std::atomic<int> outerLeft{0};
        std::atomic<std::size_t> inner{0};
        Completion done;
    } state;
    state.post = &post;
    state.outerLeft.store(outer);
    State* s = &state;
    for (int i = 0; i < outer; ++i) {
        post([s] {
            Completion innerDone;
            (*s->post)([s, &innerDone] {
                s->inner.fetch_add(1, std::memory_order_relaxed);
                innerDone.set();
            });
            innerDone.wait();
            if (s->outerLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                s->done.set();
            }
        });
    }
    state.done.wait();
    return state.inner.load();
}

template <class Post>
void poolRoundTrip(Post& post) {
    Completion done;
    post([&done] { done.set(); });
    done.wait();
}

} // namespace CrvHxBench
