// The completion routine: what a finished, failed or aborted transfer sends,
// in which order, and the idle record it leaves, seen through the host's
// outlet and console handlers. Each transfer is taken to its end through the
// steps the object's own transfers run through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_internal.h"
#include "host_capture.h"
#include "notices.h"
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
        norv_atom folder;
        trell_atom_setsym(&folder, gensym(dest_.path().c_str()));
        ASSERT_EQ(norv_trell_xfer_defaultdir_set(x_, nullptr, 1, &folder), 0);
    }
    void TearDown() override { freeobject(x_); }

    // Starts a transfer as the download and upload handlers do: a download
    // into target (matrix, or a file name in dest_) holding five bytes of
    // data, or an upload to the folder URL target. Then keeps the error
    // (and its cause), aborts when asked, and returns the running record.
    xfer_info* start_transfer(long direction, char aborted, int32_t last_error, const char* target,
                              const char* cause = nullptr) {
        EXPECT_TRUE(norv_trell_xfer_begin(x_, (int32_t)direction, gensym("test"), 0, nullptr));
        xfer_info* info = norv_trell_xfer_transfer_new(x_);
        EXPECT_NE(info, nullptr);
        norv_symbol* report = gensym(target);
        if (direction == kDirectionDownload) {
            char name[kXferTextMax] = "";
            report = norv_trell_xfer_open_destination(x_, nullptr, gensym(target), name);
            EXPECT_NE(report, nullptr);
        }
        norv_trell_xfer_run(x_, info, report);
        if (direction == kDirectionDownload) {
            EXPECT_TRUE(norv_trell_xfer_store_data(x_, "hello", 5));
        }
        norv_trell_xfer_keep_error(x_, last_error);
        if (cause != nullptr)
            norv_trell_xfer_keep_cause(x_, "%s", cause);
        if (aborted)
            norv_trell_xfer_abort(x_, gensym("abort"), 0, nullptr);
        return info;
    }
    // The same, ended with status: the completion runs as the ending's
    // last step.
    void end_transfer(long direction, unsigned char status, char aborted, int32_t last_error, const char* target,
                      const char* cause = nullptr) {
        norv_trell_xfer_end(x_, start_transfer(direction, aborted, last_error, target, cause), status);
    }
    // A line of the report with {dest} standing for the destination folder.
    std::string in_dest(std::string line) const {
        size_t at = line.find("{dest}");
        return at == std::string::npos ? line : line.replace(at, 6, dest_.path());
    }
    std::vector<std::string> in_dest(const std::vector<std::string>& lines) const {
        std::vector<std::string> out;
        for (const std::string& line : lines)
            out.push_back(in_dest(line));
        return out;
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
    TempDir dest_;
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
        {"download to disk", kDirectionDownload, kStatusSuccess, 0, 0, "a.txt",
         {"dumpout: download 1 {dest}/a.txt"}},
        {"aborted download", kDirectionDownload, kStatusFailure, 1, 0, "a.txt",
         {"dumpout: download 0 {dest}/a.txt"}},
        {"upload", kDirectionUpload, kStatusSuccess, 0, 0, "ftp://127.0.0.1/up/",
         {"dumpout: upload 1 ftp://127.0.0.1/up/"}},
        {"aborted upload", kDirectionUpload, kStatusFailure, 1, 0, "ftp://127.0.0.1/up/",
         {"dumpout: upload 0 ftp://127.0.0.1/up/"}},
        {"http 401", kDirectionDownload, kStatusFailure, 0, 401, "matrix",
         {"error: trell.xfer: error 401", "dumpout: download 0 matrix"}},
        {"stream error -128 is not posted", kDirectionDownload, kStatusFailure, 0, -128, "b",
         {"dumpout: download 0 {dest}/b"}},
        {"negative read result", kDirectionDownload, kStatusFailure, 0, -1, "b",
         {"error: trell.xfer: error -1", "dumpout: download 0 {dest}/b"}},
        {"upload refused by the server", kDirectionUpload, kStatusFailure, 0, 550, "ftp://127.0.0.1/ro/",
         {"error: trell.xfer: error 550", "dumpout: upload 0 ftp://127.0.0.1/ro/"}},
        {"error number with status success", kDirectionDownload, kStatusSuccess, 0, 407, "c",
         {"error: trell.xfer: error 407", "dumpout: download 0 {dest}/c"}},
        {"abort flag with status success", kDirectionDownload, kStatusSuccess, 1, 0, "c",
         {"dumpout: download 0 {dest}/c"}},
        {"failure without an error number", kDirectionDownload, kStatusFailure, 0, 0, "matrix",
         {"dumpout: download 0 matrix"}},
    };
    for (const DoneCase& c : cases) {
        SCOPED_TRACE(c.what);
        host_.clear();
        end_transfer(c.direction, c.status, c.aborted, c.last_error, c.target);
        EXPECT_EQ(host_.lines(), in_dest(c.lines));
        expect_idle();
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
        end_transfer(kDirectionDownload, kStatusFailure, 0, c.last_error, "matrix",
                     "connection refused by 127.0.0.1 port 1");
        EXPECT_EQ(host_.lines(), c.lines);
        EXPECT_STREQ(x_->last_error_cause, "");
    }
}

// An ending without an outcome reports nothing and leaves the record as it
// is; the text buffer is emptied all the same.
TEST_F(Completion, StatusNoneOnlyEmptiesTheTextBuffer) {
    end_transfer(kDirectionDownload, kStatusNone, 0, 401, "matrix");
    EXPECT_TRUE(host_.lines().empty());
    EXPECT_EQ(trell_handle_size_get(x_->dlbuffer), 0);
    EXPECT_EQ(x_->active, 1);
    EXPECT_EQ(x_->last_error, 401);
}

TEST_F(Completion, MatrixGoesOutBeforeTheReportAndOnlyOnce) {
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "matrix");
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{matrix_line_, "dumpout: download 1 matrix"}));
    EXPECT_EQ(x_->matrix_ready, 0);

    // A later download to disk and an upload do not send the old text again.
    host_.clear();
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "d.bin");
    end_transfer(kDirectionUpload, kStatusSuccess, 0, 0, "ftp://127.0.0.1/up/");
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 1 " + dest_.file("d.bin"),
                                                         "dumpout: upload 1 ftp://127.0.0.1/up/"}));
}

// Neither a failure nor an abort of a download into the matrix sends the
// text it had so far.
TEST_F(Completion, FailedDownloadIntoTheMatrixSendsNoMatrix) {
    end_transfer(kDirectionDownload, kStatusFailure, 0, 0, "matrix");
    end_transfer(kDirectionDownload, kStatusFailure, 1, 0, "matrix");
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 0 matrix", "dumpout: download 0 matrix"}));
    EXPECT_EQ(x_->matrix_ready, 0);
}

TEST_F(Completion, NoMatrixWithOutputmodeZero) {
    void* mop = norv_trell_obex_adornment_get(x_, _trell_sym_trell_mop);
    trell_attr_setlong(mop, _trell_sym_outputmode, 0);
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "matrix");
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 1 matrix"}));
}

// A patch may start the next transfer in reaction to the report: the record
// is idle when the report leaves, and nothing after it undoes the new start.
TEST_F(Completion, ReportHandlerCanStartTheNextTransfer) {
    xfer_info* next = nullptr;
    int reports = 0;
    host_.on_outlet = [&](void* obj, norv_symbol* sel, long, const norv_atom*) {
        if (obj != x_ || sel != ps_download)
            return;
        reports++;
        expect_idle();
        next = start_transfer(kDirectionUpload, 0, 0, "ftp://127.0.0.1/next/");
    };
    end_transfer(kDirectionDownload, kStatusSuccess, 0, 0, "first");
    host_.on_outlet = nullptr;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(x_->active, 1);
    EXPECT_EQ(x_->info, next);
    EXPECT_EQ(x_->direction, kDirectionUpload);

    // The upload started in the report runs to its own report.
    host_.clear();
    norv_trell_xfer_end(x_, next, kStatusSuccess);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: upload 1 ftp://127.0.0.1/next/"}));
    expect_idle();
}

// The same with real downloads of file URLs: the second starts from inside
// the report of the first, and both complete.
TEST_F(Completion, ReportHandlerStartsARealDownload) {
    TempDir src;
    const TempDir& dest = dest_;
    std::string first = "file://" + src.write("first.txt", "one");
    std::string second = "file://" + src.write("second.txt", "two two");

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
    const TempDir& dest = dest_;
    std::string url = "file://" + src.write("big.bin", std::string(4 << 20, 'z'));
    dest.write("big.bin", "older");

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
