// The engine's rule that its multi handle and the easy handles added to it
// are touched on its own thread only: a debug build stops a step that runs
// anywhere else, naming it; the engine's own thread and an engine that has
// not started yet pass.
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"

namespace {

TEST(EngineThreadDeathTest, AStepOffTheEngineThreadEndsADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cf::Engine engine;
    engine.on_engine_thread("add");  // not started: no thread to compare with

    std::thread engine_thread([&] {
        engine.thread_id = std::this_thread::get_id();
        engine.on_engine_thread("add");  // its own thread
    });
    engine_thread.join();
    EXPECT_DEATH(engine.on_engine_thread("remove_handle"),
                 "cf: Engine::remove_handle ran off its engine's thread");
#endif
}

}  // namespace
