// What the export boundary does: a body that throws returns the function's
// failure and says what was thrown (out of memory silently: the failure says
// it), and, in a debug build, a main-thread call made on another thread
// ends the process with a line that names it.
#include <errno.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
int planted_throws(int code);
void* planted_out_of_memory(void);
int planted_errno(int code);
int planted_main_only(void);
}

namespace {

TEST(ExportBoundary, AThrowingBodyReturnsTheFailureAndSaysWhatWasThrown) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(planted_throws(EAGAIN), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "planted: planted_throws failed: thread creation: Resource temporarily unavailable\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(planted_out_of_memory(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(planted_errno(EMFILE), EMFILE);
    testing::internal::GetCapturedStderr();
}

TEST(ExportBoundaryDeathTest, AMainThreadCallOnAnotherThread) {
    EXPECT_EQ(planted_main_only(), 1);
    auto off_main = [] {
        int r = 0;
        std::thread([&r] { r = planted_main_only(); }).join();
        exit(r == 1 ? 0 : 1);
    };
#ifdef NDEBUG
    EXPECT_EXIT(off_main(), testing::ExitedWithCode(0), "");
#else
    EXPECT_DEATH(off_main(), "planted: planted_main_only called off the main thread");
#endif
}

}  // namespace
