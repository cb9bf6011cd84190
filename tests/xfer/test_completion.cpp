// The completion routine: what a finished, failed or aborted transfer sends,
// in which order, and the idle record it leaves, seen through the host's
// outlet and console handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_capture.h"
#include "norv_trell_xfer.h"
#include "temp_dir.h"

namespace {

class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        register_trell_xfer();
        x_ = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
        ASSERT_NE(x_, nullptr);
        void* mop = norv_trell_obex_adornment_get(x_, _trell_sym_trell_mop);
        void* output = trell_object_method(mop, _trell_sym_getoutput, 1L);
        matrix_line_ = std::string("outlet 0: trell_matrix ") + trell_attr_getsym(output, _trell_sym_matrixname)->s_name;
    }
    void TearDown() override { freeobject(x_); }

    // The state the stream event handlers leave before they call the
    // completion routine: transfer torn down, info null, status set.
    void end_transfer(long direction, unsigned char status, char aborted, int32_t last_error, const char* target) {
        x_->active = 1;
        x_->info = nullptr;
        x_->direction = (int32_t)direction;
        x_->status = status;
        x_->aborted = aborted;
        x_->last_error = last_error;
        x_->target = gensym(target);
        ASSERT_EQ(trell_handle_size_set(x_->dlbuffer, 5), 0);
    }

    void expect_idle() {
        EXPECT_EQ(x_->active, 0);
        EXPECT_EQ(x_->status, kStatusNone);
        EXPECT_EQ(x_->aborted, 0);
        EXPECT_EQ(x_->info, nullptr);
        EXPECT_EQ(x_->last_error, 0);
        EXPECT_EQ(trell_handle_size_get(x_->dlbuffer), 0);
    }

    HostCapture host_;
    norv_trell_xfer* x_ = nullptr;
    std::string matrix_line_;
};

struct DoneCase {
    const char* what;
    long direction;
    unsigned char status;
    char aborted;
    int32_t last_error;
    const char* target;
    std::vector<std::string> lines;
};

TEST_F(Completion, ReportsEveryOutcome) {
    const DoneCase cases[] = {
        {"download to disk", kDirectionDownload, kStatusSuccess, 0, 0, "/tmp/out/a.txt",
         {"dumpout: download 1 /tmp/out/a.txt"}},
        {"aborted download", kDirectionDownload, kStatusFailure, 1, 0, "/tmp/out/a.txt",
         {"dumpout: download 0 /tmp/out/a.txt"}},
        {"upload", kDirectionUpload, kStatusSuccess, 0, 0, "ftp://127.0.0.1/up/",
         {"dumpout: upload 1 ftp://127.0.0.1/up/"}},
        {"aborted upload", kDirectionUpload, kStatusFailure, 1, 0, "ftp://127.0.0.1/up/",
         {"dumpout: upload 0 ftp://127.0.0.1/up/"}},
        {"http 401", kDirectionDownload, kStatusFailure, 0, 401, "matrix",
         {"error: trell.xfer: error 401", "dumpout: download 0 matrix"}},
        {"stream error -128 is not posted", kDirectionDownload, kStatusFailure, 0, -128, "/tmp/b",
         {"dumpout: download 0 /tmp/b"}},
        {"negative read result", kDirectionDownload, kStatusFailure, 0, -1, "/tmp/b",
         {"error: trell.xfer: error -1", "dumpout: download 0 /tmp/b"}},
        {"upload refused by the server", kDirectionUpload, kStatusFailure, 0, 550, "ftp://127.0.0.1/ro/",
         {"error: trell.xfer: error 550", "dumpout: upload 0 ftp://127.0.0.1/ro/"}},
        {"error number with status success", kDirectionDownload, kStatusSuccess, 0, 407, "/tmp/c",
         {"error: trell.xfer: error 407", "dumpout: download 0 /tmp/c"}},
        {"abort flag with status success", kDirectionDownload, kStatusSuccess, 1, 0, "/tmp/c",
         {"dumpout: download 0 /tmp/c"}},
        {"failure without an error number", kDirectionDownload, kStatusFailure, 0, 0, "matrix",
         {"dumpout: download 0 matrix"}},
    };
    for (const DoneCase& c : cases) {
        SCOPED_TRACE(c.what);
        host_.clear();
        end_transfer(c.direction, c.status, c.aborted, c.last_error, c.target);
        norv_trell_xfer_done(x_);
        EXPECT_EQ(host_.lines(), c.lines);
        expect_idle();
        EXPECT_EQ(x_->target, gensym(c.target));
        EXPECT_EQ(x_->direction, c.direction);
    }
}

// The cause found for an error number follows "error N" and is forgotten
// with it; an error that is not posted takes its cause along.
TEST_F(Completion, TheCauseFollowsTheErrorNumber) {
    const struct {
        int32_t last_error;
        std::vector<std::string> lines;
    } cases[] = {
        {-1004,
         {"error: trell.xfer: error -1004", "post: trell.xfer: connection refused by 127.0.0.1 port 1",
          "dumpout: download 0 matrix"}},
        {-128, {"dumpout: download 0 matrix"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_error);
        host_.clear();
        end_transfer(kDirectionDownload, kStatusFailure, 0, c.last_error, "matrix");
        snprintf(x_->last_error_cause, sizeof x_->last_error_cause, "connection refused by 127.0.0.1 port 1");
        norv_trell_xfer_done(x_);
        EXPECT_EQ(host_.lines(), c.lines);
        EXPECT_STREQ(x_->last_error_cause, "");
    }
}

TEST_F(Completion, StatusNoneOnlyEmptiesTheTextBuffer) {
    end_transfer(kDirectionDownload, kStatusNone, 0, 401, "matrix");
    x_->matrix_ready = 1;
    norv_trell_xfer_done(x_);
    EXPECT_TRUE(host_.lines().empty());
    EXPECT_EQ(trell_handle_size_get(x_->dlbuffer), 0);
    EXPECT_EQ(x_->active, 1);
    EXPECT_EQ(x_->last_error, 401);
    EXPECT_EQ(x_->matrix_ready, 1);
}

TEST_F(Completion, MatrixGoesOutBeforeTheReportAndOnlyOnce) {
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "matrix");
    x_->matrix_ready = 1;
    norv_trell_xfer_done(x_);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{matrix_line_, "dumpout: download 1 matrix"}));
    EXPECT_EQ(x_->matrix_ready, 0);

    // A later download to disk and an upload do not send the old text again.
    host_.clear();
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "/tmp/d.bin");
    norv_trell_xfer_done(x_);
    end_transfer(kDirectionUpload, kStatusSuccess, 0, 0, "ftp://127.0.0.1/up/");
    norv_trell_xfer_done(x_);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 1 /tmp/d.bin",
                                                         "dumpout: upload 1 ftp://127.0.0.1/up/"}));
}

TEST_F(Completion, FailedDownloadIntoTheMatrixSendsNoMatrix) {
    end_transfer(kDirectionDownload, kStatusFailure, 0, 0, "matrix");
    x_->matrix_ready = 1;
    norv_trell_xfer_done(x_);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 0 matrix"}));
    EXPECT_EQ(x_->matrix_ready, 0);
}

TEST_F(Completion, NoMatrixWithOutputmodeZero) {
    void* mop = norv_trell_obex_adornment_get(x_, _trell_sym_trell_mop);
    trell_attr_setlong(mop, _trell_sym_outputmode, 0);
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "matrix");
    x_->matrix_ready = 1;
    norv_trell_xfer_done(x_);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 1 matrix"}));
}

// A patch may start the next transfer in reaction to the report: the record
// is idle when the report leaves, and nothing after it undoes the new start.
TEST_F(Completion, ReportHandlerCanStartTheNextTransfer) {
    xfer_info next(x_);
    int reports = 0;
    host_.on_outlet = [&](void* obj, norv_symbol* sel, long, const norv_atom*) {
        if (obj != x_ || sel != ps_download)
            return;
        reports++;
        expect_idle();
        // What a successful start of an upload leaves in the record.
        x_->status = kStatusNone;
        x_->aborted = 0;
        x_->direction = kDirectionUpload;
        x_->active = 1;
        x_->info = &next;
        x_->target = gensym("ftp://127.0.0.1/next/");
    };
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "/tmp/first");
    norv_trell_xfer_done(x_);
    host_.on_outlet = nullptr;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(x_->active, 1);
    EXPECT_EQ(x_->info, &next);
    EXPECT_EQ(x_->direction, kDirectionUpload);
    EXPECT_EQ(x_->target, gensym("ftp://127.0.0.1/next/"));
    // The simulated transfer owns nothing to tear down.
    x_->active = 0;
    x_->info = nullptr;
}

// The same with real downloads of file URLs: the second starts from inside
// the report of the first, and both complete.
TEST_F(Completion, ReportHandlerStartsARealDownload) {
    TempDir src;
    TempDir dest;
    std::string first = "file://" + src.write("first.txt", "one");
    std::string second = "file://" + src.write("second.txt", "two two");
    char name[kXferTextMax];
    ASSERT_EQ(path_frompathname(dest.path().c_str(), &x_->defaultdir, name), 0);

    int reports = 0;
    host_.on_outlet = [&](void* obj, norv_symbol* sel, long, const norv_atom*) {
        if (obj != x_ || sel != ps_download || ++reports != 1)
            return;
        norv_atom url;
        trell_atom_setsym(&url, gensym(second.c_str()));
        norv_trell_xfer_download(x_, ps_download, 1, &url);
        EXPECT_EQ(x_->active, 1);
    };
    norv_atom url;
    trell_atom_setsym(&url, gensym(first.c_str()));
    norv_trell_xfer_download(x_, ps_download, 1, &url);
    for (int i = 0; i < 100 && reports < 2; i++)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true);
    host_.on_outlet = nullptr;

    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 1 " + dest.file("first.txt"),
                                                         "dumpout: download 1 " + dest.file("second.txt")}));
    EXPECT_EQ(std::filesystem::file_size(dest.file("second.txt")), 7u);
    expect_idle();
}

// Abort during a real download to disk: the next stream event ends it, the
// partial file goes, an older file of the same name stays, and the report
// carries 0 and the file's full path.
TEST_F(Completion, AbortedDownloadToDiskLeavesNoPartialFile) {
    TempDir src;
    TempDir dest;
    std::string url = "file://" + src.write("big.bin", std::string(4 << 20, 'z'));
    dest.write("big.bin", "older");
    char name[kXferTextMax];
    ASSERT_EQ(path_frompathname(dest.path().c_str(), &x_->defaultdir, name), 0);

    norv_atom a;
    trell_atom_setsym(&a, gensym(url.c_str()));
    norv_trell_xfer_download(x_, ps_download, 1, &a);
    ASSERT_EQ(x_->active, 1);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true);  // one stream event
    ASSERT_EQ(x_->active, 1);
    norv_trell_xfer_abort(x_, gensym("abort"), 0, nullptr);
    for (int i = 0; i < 100 && x_->active; i++)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true);

    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 0 " + dest.file("big.bin")}));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dest.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(std::filesystem::file_size(dest.file("big.bin")), 5u);
    expect_idle();
}

}  // namespace
