#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// A hosted backend answers each request a round trip after it was sent; a run that waits for
// every answer before the next request spends its time waiting. Lanes are a few kept-alive
// connections that take the jobs of one step in turn.
namespace cloud::lanes {

inline constexpr std::size_t LANE_COUNT = 4;

// Runs job(lane, i) for every i below `jobs`, each lane on its own thread (the first on the
// caller's), and returns when all are done. A job writes only its own result slot.
template <class Lane, class Job>
void run_on(std::vector<Lane>& lanes, std::size_t jobs, Job job) {
    const std::size_t used = std::min(lanes.size(), jobs);
    if (used == 0) return;
    std::atomic<std::size_t> next{0};
    const auto drain = [&](Lane& lane) {
        for (std::size_t i = next++; i < jobs; i = next++) job(lane, i);
    };
    std::vector<std::jthread> threads;
    threads.reserve(used - 1);
    for (std::size_t l = 1; l < used; ++l) threads.emplace_back([&, l] { drain(lanes[l]); });
    drain(lanes[0]);
}

}  // namespace cloud::lanes
