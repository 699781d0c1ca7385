/*
 * Checks how a run is registered and resumed without contacting a service: the request body built
 * from the run state, the parsing and applying of a resume reply, and the metadata file that keeps
 * the generation and storage key. The resume tests first cover the two parsers that can refuse a
 * reply, then apply_resume_reply, which is handed the generation and key as arguments. The
 * metadata test works in a scratch run folder and follows a registration from registered_as to the
 * file and to the mark that says it is on disk.
 */
#include <gtest/gtest.h>

#include "cloud/run_init_inputs.hpp"
#include "reporter/fake_reporter_ingest.hpp"
#include "reporter/registration.hpp"
#include "reporter/run_dir_fixture.hpp"
#include "reporter/run_state.hpp"

namespace velmora {
namespace {

// The reporter registers from its run state, `sync` from the log's init
// record: every init field must survive the trip through the run state, or
// a re-registered run would differ from the one the reporter registered.
TEST(RunStart, RegistersWithTheSameBodyAsTheInitRecord) {
    // Nearly every value is distinct, so a field that is lost or swapped on the way changes the
    // text compared below.
    InitMessage init;
    init.project = "p";
    init.name = "n";
    init.auto_expire_seconds = 60;
    init.metric_names = {"loss"};
    init.tags = Json::parse(R"({"a":"b"})");
    init.notes = "notes";
    init.group = "g";
    init.job_type = "train";
    init.resume = "allow";
    init.fork_from = "0123abcd";
    init.fork_step = 7;
    init.config = Json::parse(R"({"lr":0.1})");
    init.sys = Json::parse(R"({"hostname":"h"})");
    init.git = Json::parse(R"({"commit":"c"})");

    RunStartParams params = run_start_params("abcd1234", run_state_from_init(init, 0));
    const std::string from_state = build_init_run_payload(params.init);
    EXPECT_EQ(from_state, build_init_run_payload(init_run_inputs("abcd1234", init)));
    // The comparison above would still hold if both routes lost the same field, so the text is
    // also spelled out. It shows fork_from sent as parent_run_id, and the sys and git members
    // flattened to sys_hostname and git_commit.
    EXPECT_EQ(from_state,
              R"({"run_id":"abcd1234","project":"p","name":"n","auto_expire_seconds":60,)"
              R"("tags":{"a":"b"},"notes":"notes","group":"g","job_type":"train","config":{"lr":0.1},)"
              R"("parent_run_id":"0123abcd","fork_step":7,"sys_hostname":"h","git_commit":"c"})");
    // The resume mode isn't part of the body, so the start parameters have to carry it separately.
    EXPECT_EQ(params.resume, "allow");
}

TEST(ResumeChecks, GenerationAndStorageKey) {
    struct Case { const char* reply; const char* error; };
    // A null error marks a reply that must be accepted. 4294967295 is the largest 32-bit value and
    // passes, and one more is out of range. Whole numbers written as 3.0 are refused too, and a
    // reply that isn't an object counts as lacking the member.
    const Case cases[] = {
        {R"({"generation":4294967295,"storageKey":"k"})", nullptr},
        {R"({"generation":4294967296})", "resume response for r1 has out-of-range generation 4294967296"},
        {R"({"generation":-1})", "resume response for r1 has invalid generation -1"},
        {R"({"generation":3.0})", "resume response for r1 has non-integer generation"},
        {R"({"generation":"3"})", "resume response for r1 has non-integer generation"},
        {R"({"generation":true})", "resume response for r1 has non-integer generation"},
        {R"({})", "resume response for r1 is missing generation"},
        {R"([])", "resume response for r1 is missing generation"},
    };
    for (const auto& c : cases) {
        auto g = parse_resume_generation(testing::resume_reply_of(c.reply)->root(), "r1");
        if (c.error == nullptr) {
            ASSERT_TRUE(g.ok()) << c.reply;
            EXPECT_EQ(*g, 4294967295u);
        } else {
            ASSERT_FALSE(g.ok()) << c.reply;
            EXPECT_EQ(g.error().display(), c.error);
        }
    }
    EXPECT_EQ(*parse_resume_storage_key(testing::resume_reply_of(R"({"storageKey":""})")->root(), "r1"), "");
    // A null key counts as missing, with the same kind of message as an absent generation.
    EXPECT_EQ(parse_resume_storage_key(testing::resume_reply_of(R"({"storageKey":null})")->root(), "r1").error().display(),
              "resume response for r1 is missing storageKey");
}

TEST(ResumeReply, StepsAndNamesAreTakenOver) {
    RunState s;
    s.current_step = 9;
    s.metric_names = {"old"};
    // 12.9 is cut to 12. That step also counts as acknowledged, because the service reported it
    // itself, and with no nextImplicitStep in the reply the implicit step follows it. The old
    // names are replaced, and the 3 among the new ones is skipped because it isn't text.
    apply_resume_reply(s, testing::resume_reply_of(R"({"currentStep":12.9,"metricNames":["loss",3,"acc"]})")->root(), 2, "k");
    EXPECT_EQ(s.current_step, 12u);
    EXPECT_EQ(s.snapshot.acked_step(), 12u);
    EXPECT_EQ(s.next_implicit_step, 12u);
    EXPECT_EQ(s.metric_names, (std::vector<std::string>{"loss", "acc"}));
    EXPECT_TRUE(s.registration.registered());
    EXPECT_EQ(*s.registration.storage_key(), "k");

    RunState t;
    t.current_step = 5;
    // Both values are clamped to the range of the step type, as converting such a double directly
    // would be undefined. A reply may also lower the run's step, here from 5 to 0.
    apply_resume_reply(t, testing::resume_reply_of(R"({"currentStep":-5,"nextImplicitStep":1e30})")->root(), 1, "k");
    EXPECT_EQ(t.current_step, 0u);
    EXPECT_EQ(t.next_implicit_step, std::numeric_limits<std::uint64_t>::max());

    RunState u;
    u.current_step = 5;
    apply_resume_reply(u, testing::resume_reply_of(R"({"generation":1})")->root(), 1, "k");
    EXPECT_EQ(u.current_step, 5u);  // no currentStep: unchanged
    // Falls back to the current step when the reply gives neither step.
    EXPECT_EQ(u.next_implicit_step, 5u);
}

using MetadataFile = testing::RunDirTest;

TEST_F(MetadataFile, MembersAppendedInPlaceAndDamageReplaced) {
    // The generation is replaced where it stands, the new storage_key goes at the end, and members
    // that this code doesn't set, such as reporter_pid, must survive.
    write("files/velmora-metadata.json", R"({"run_id":"r1","reporter_pid":42,"generation":0})");
    RunState s;
    s.registration.registered_as(7, "sk");
    ASSERT_TRUE(persist_generation_metadata(run_dir(), "r1", s));
    EXPECT_EQ(read("files/velmora-metadata.json"),
              "{\n  \"run_id\": \"r1\",\n  \"reporter_pid\": 42,\n  \"generation\": 7,\n  \"storage_key\": \"sk\"\n}");
    EXPECT_TRUE(s.registration.metadata_durable());

    // Text that can't be parsed has no members to keep, so the file is written anew with just the
    // two known ones. The run id isn't put back, although it is passed in.
    write("files/velmora-metadata.json", "{not json");
    s.registration.registered_as(7, "sk");
    ASSERT_TRUE(persist_generation_metadata(run_dir(), "r1", s));
    EXPECT_EQ(read("files/velmora-metadata.json"), "{\n  \"generation\": 7,\n  \"storage_key\": \"sk\"\n}");

    RunState nokey;
    // Without a registration there is no storage key to record, and the call reports failure.
    EXPECT_FALSE(persist_generation_metadata(run_dir(), "r1", nokey));

    // The folder isn't made again: the write fails, and the durable mark, true earlier in this
    // test, must not stay set for a registration that never reached the disk.
    std::filesystem::remove_all(dir_ / "files");
    s.registration.registered_as(7, "sk");
    EXPECT_FALSE(persist_generation_metadata(run_dir(), "r1", s));
    EXPECT_FALSE(s.registration.metadata_durable());
}

}  // namespace
}  // namespace velmora
