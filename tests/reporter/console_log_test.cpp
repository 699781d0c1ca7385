/*
 * Checks when uploads of the console log and the git diff start, and what a finished one leaves in
 * the run state. Tests write files below the run folder, trigger an upload and pump until its
 * result is applied. Two state fields steer the log: console_log_in_flight bars a second start,
 * and console_log_uploaded_bytes holds the size that the file must exceed before it goes out
 * again.
 */
#include <gtest/gtest.h>

#include "reporter/console_log.hpp"
#include "reporter/fake_reporter_uploads.hpp"
#include "common/run_coro.hpp"
#include "reporter/task_fixture.hpp"

namespace velmora {
namespace {

class ConsoleLogTest : public testing::TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        uploads_ = std::make_shared<testing::FakeReporterUploads>();
    }
    void trigger() { spawn_console_log_upload("r1", run_dir(), *state_, env_, uploads_); }
    // Counts log and diff calls together, so a zero rules out both kinds.
    int uploads() const { return static_cast<int>(uploads_->calls.size()); }

    std::shared_ptr<testing::FakeReporterUploads> uploads_;
};

TEST_F(ConsoleLogTest, UploadsWholeFileEachTimeItGrew) {
    trigger();  // no file yet: nothing, silently
    pump();
    EXPECT_EQ(uploads(), 0);

    write("files/output.log", "epoch 1\n");
    trigger();
    // The flag is set by the spawn itself, before the coroutine has run; that is what turns the
    // next trigger into a no-op.
    EXPECT_TRUE(state_->console_log_in_flight);
    trigger();  // a burst starts nothing more
    pump();
    EXPECT_EQ(uploads_->calls, (std::vector<std::string>{"log sk"}));
    EXPECT_EQ(state_->console_log_uploaded_bytes, 8u);
    EXPECT_FALSE(state_->console_log_in_flight);

    trigger();  // same size: nothing
    pump();
    EXPECT_EQ(uploads(), 1);

    write("files/output.log", "epoch 1\nepoch 2\n");
    trigger();
    pump();
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(state_->console_log_uploaded_bytes, 16u);

    // Only sizes are compared, not contents: 6 bytes are fewer than the 16 already uploaded.
    write("files/output.log", "short\n");  // shrunk: not again until it grows past 16
    trigger();
    pump();
    EXPECT_EQ(uploads(), 2);
}

TEST_F(ConsoleLogTest, FailureKeepsTheSizeAndTheNextTriggerRetries) {
    write("files/output.log", "abc");
    uploads_->fail_console_log = true;
    trigger();
    pump();
    // The size is recorded on success only. Had the failure stored 3, the retry would see a file
    // that has not grown and send nothing.
    EXPECT_EQ(state_->console_log_uploaded_bytes, 0u);
    EXPECT_FALSE(state_->console_log_in_flight);
    uploads_->fail_console_log = false;
    trigger();
    pump();
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(state_->console_log_uploaded_bytes, 3u);
}

TEST_F(ConsoleLogTest, NothingBeforeRegistrationOrWithoutStorageKey) {
    write("files/output.log", "abc");
    state_->registration = Registration{};
    trigger();
    state_->registration.registered_offline();  // registered, no storage key
    // Both triggers come before the one pump, so the zero below covers the unregistered state and
    // the missing storage key alike.
    trigger();
    pump();
    EXPECT_EQ(uploads(), 0);
    EXPECT_FALSE(state_->console_log_in_flight);
}

TEST_F(ConsoleLogTest, DiffGoesOnceWhenTheFileExistsEvenEmpty) {
    spawn_git_diff_upload("r1", run_dir(), *state_, env_, uploads_);
    pump();
    EXPECT_EQ(uploads(), 0);

    write("files/diff.patch", "");
    spawn_git_diff_upload("r1", run_dir(), *state_, env_, uploads_);
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(uploads_->calls, (std::vector<std::string>{"diff sk"}));

    uploads_->fail_diff = true;
    // Awaits the upload directly, so that the failure can be seen as a result before anything
    // applies it to the state.
    auto failed = testing::run_coro(upload_git_diff_once(*uploads_, "r1", "sk", run_dir()), 1);
    EXPECT_TRUE(std::holds_alternative<task_result::DiffFailed>(failed));
}

TEST_F(ConsoleLogTest, AFilesFolderThatIsALinkStartsNoUpload) {
    // Another folder with a console log and a diff of its own, which `files`
    // leads to: neither is ever handed to an upload.
    const auto elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    write("elsewhere/output.log", "not this run's output\n");
    write("elsewhere/diff.patch", "--- a\n");
    // The real folder has to go first, since a link cannot be created over an existing path.
    std::filesystem::remove_all(dir_ / "files");
    std::filesystem::create_directory_symlink(elsewhere, dir_ / "files");
    trigger();
    spawn_git_diff_upload("r1", run_dir(), *state_, env_, uploads_);
    pump();
    EXPECT_EQ(uploads(), 0);
    EXPECT_FALSE(state_->console_log_in_flight);
}

}  // namespace
}  // namespace velmora
