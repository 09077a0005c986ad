// The post-read statuses and corrections against the real history database: the status record
// emitted and stored in order through the writer, the flush at exit, statuses without a database
// or after the flush, and the correction merged into the dictation's learning work.
#include <gtest/gtest.h>

#include <algorithm>

#include "database/fixture.hpp"
#include "insertion/detail/post_read_status.hpp"
#include "support/fake_shell.hpp"

namespace orvi::insertion {
namespace {

using ::orvi::test::OpenDatabase;
namespace dbt = ::orvi::test;

class PostReadStatusTest : public OpenDatabase {
protected:
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) out.push_back(e.event);
        return out;
    }
    ::orvi::testing::FakeShell shell;
};

TEST_F(PostReadStatusTest, StatusesAreEmittedAndStoredInOrderUntilTheFlush) {
    shell.state().manage(state);
    PostReadStatusWriter writer;
    writer.publish(shell, "d1", PostReadStatus::Watching, std::nullopt);
    writer.publish(shell, "d1", PostReadStatus::Failed, "tracked_range_invalid");
    writer.publish(shell, "d2", PostReadStatus::Recorded, std::nullopt);
    ASSERT_TRUE(writer.flush());

    // The writer thread's "dictionary-changed" may come before or after the status event it
    // follows; the status events themselves keep the order of publishing.
    const auto events = shell.events();
    std::vector<decltype(events[0].payload)> statuses;
    std::size_t changed = 0;
    for (const auto& e : events) {
        if (e.event == "dictionary-postread-status") statuses.push_back(e.payload);
        changed += e.event == "dictionary-changed";
    }
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0]["dictationId"], "d1");
    EXPECT_EQ(statuses[0]["status"], "watching");
    EXPECT_TRUE(statuses[0]["reason"].is_null());
    EXPECT_TRUE(statuses[0]["at"].is_string());
    EXPECT_EQ(statuses[1]["status"], "failed");
    EXPECT_EQ(statuses[1]["reason"], "tracked_range_invalid");
    EXPECT_EQ(statuses[2]["dictationId"], "d2");
    EXPECT_EQ(changed, 3u) << "one after each stored status";
    // The last status queued before the flush is the stored one.
    auto stored = dbt::text_of(db(), "SELECT value FROM dict_state WHERE key='last_post_read_status'");
    ASSERT_TRUE(stored);
    const Json record = Json::parse(*stored);
    EXPECT_EQ(record["dictationId"], "d2");
    EXPECT_EQ(record["status"], "recorded");

    // After the flush: still emitted, no longer stored.
    writer.publish(shell, "d3", PostReadStatus::Unchanged, std::nullopt);
    EXPECT_EQ(shell.events().back().event, "dictionary-postread-status");
    EXPECT_EQ(Json::parse(*dbt::text_of(db(), "SELECT value FROM dict_state WHERE key='last_post_read_status'"))["dictationId"],
              "d2");
    EXPECT_EQ(writer.flush().error(), kStatusWriterUnavailable);
}

TEST_F(PostReadStatusTest, WithoutADatabaseStatusesAreStillAnnounced) {
    PostReadStatusWriter writer;
    writer.publish(shell, "d1", PostReadStatus::Watching, std::nullopt);
    ASSERT_TRUE(writer.flush());
    // The two come from two threads, in either order.
    auto names = event_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dictionary-changed", "dictionary-postread-status"}));
}

TEST_F(PostReadStatusTest, CorrectionIsMergedIntoTheLearningWorkOnce) {
    save(dbt::record("d1", "Gruß an Tomas"));
    const std::int64_t revision = dbt::int_of(db(), "SELECT revision FROM dict_learning_work WHERE dictation_id='d1'");
    auto writer = std::make_shared<PostReadStatusWriter>();
    PostReadHost host = shell_post_read_host(shell, writer);

    EXPECT_EQ(host.record_correction("d1", "Tomas", "Thomas").error(), "dictionary_database_unavailable");
    shell.state().manage(state);
    ASSERT_TRUE(host.record_correction("d1", "Tomas", "Thomas"));
    EXPECT_EQ(dbt::text_of(db(), "SELECT correction_json FROM dict_learning_work WHERE dictation_id='d1'"),
              R"({"original":"Tomas","corrected":"Thomas","source":"postread"})");
    EXPECT_EQ(dbt::int_of(db(), "SELECT revision FROM dict_learning_work WHERE dictation_id='d1'"), revision + 1);
    EXPECT_EQ(event_names().back(), "dictionary-work-ready");
    // The same correction again changes nothing.
    ASSERT_TRUE(host.record_correction("d1", "Tomas", "Thomas"));
    EXPECT_EQ(dbt::int_of(db(), "SELECT revision FROM dict_learning_work WHERE dictation_id='d1'"), revision + 1);
    EXPECT_EQ(host.record_correction("a b", "x", "y").error(), "Invalid dictation id.");
}

}  // namespace
}  // namespace orvi::insertion
