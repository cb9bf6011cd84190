// The engine's deadline heap against a plain model: transfers put in, moved
// earlier and later, and removed from anywhere come out in deadline order,
// and each knows its place at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/deadline_heap.h"

namespace {

struct Idle final : cf::CurlTransfer {
    void transfer_done(CURLcode) override {}
    void deliver() override {}
    void fail_out_of_memory() noexcept override {}
};

TEST(DeadlineHeap, KeepsTheEarliestFirstThroughSetsMovesAndRemovals) {
    std::vector<std::unique_ptr<Idle>> all;
    for (int i = 0; i < 64; i++) {
        all.push_back(std::make_unique<Idle>());
    }
    cf::DeadlineHeap heap;
    std::map<cf::CurlTransfer*, double> model;
    std::mt19937 random(18);
    auto earliest = [&] {
        auto it = std::min_element(model.begin(), model.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
        return it == model.end() ? -1.0 : it->second;
    };
    for (int step = 0; step < 5000; step++) {
        cf::CurlTransfer* t = all[random() % all.size()].get();
        if (random() % 4 == 0) {
            heap.remove(t);
            model.erase(t);
        } else {
            double due = static_cast<double>(random() % 1000);
            heap.set(t, due);
            model[t] = due;
        }
        cf::CurlTransfer* first = heap.first();
        ASSERT_EQ(first == nullptr, model.empty()) << "step " << step;
        if (first != nullptr) {
            ASSERT_EQ(model.at(first), earliest()) << "step " << step;
        }
    }
    // Emptied from the front, the deadlines come in order.
    double last = -1;
    while (cf::CurlTransfer* t = heap.first()) {
        double due = model.at(t);
        EXPECT_GE(due, last);
        last = due;
        heap.remove(t);
        model.erase(t);
    }
    EXPECT_TRUE(model.empty());
}

}  // namespace
