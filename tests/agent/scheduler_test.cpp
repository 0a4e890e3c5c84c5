// The agent's scheduler on a virtual clock: which job runs, how long the
// agent sleeps, and how the loop ends.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/poll_scheduler.h"
#include "scheduler_virtual_host.h"
#include "platform/host.h"

namespace {

using agent_test::process_exit;
using agent_test::VirtualHost;

// What the jobs of a test did, in order.
struct JobRecord {
    int job;
    timespec at;  // virtual time when it ran
};

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        clear_poll_entries();
        auto o = host.ops();
        ASSERT_EQ(orvek_host_bind(&o), 0);
        current = this;
    }
    void TearDown() override {
        clear_poll_entries();
        orvek_host_bind(nullptr);
        host_clear_stop();
        current = nullptr;
    }

    // A job that records its run and moves on by one period; the argument is
    // its number.
    static void periodic_job(poll_entry *pe, COMMON_AGENT_HANDLE, void *arg) {
        current->runs.push_back({static_cast<int>(reinterpret_cast<intptr_t>(arg)), current->host.now});
        time_incr(&pe->next_time, &pe->interval);
        if (current->stop_after > 0 && static_cast<int>(current->runs.size()) >= current->stop_after)
            host_request_stop();
    }

    void add_job(int number, long seconds) {
        timespec period{seconds, 0};
        add_poll_entry(periodic_job, &period, reinterpret_cast<void *>(static_cast<intptr_t>(number)));
    }

    std::vector<int> job_order() const {
        std::vector<int> order;
        for (const auto &r : runs) order.push_back(r.job);
        return order;
    }

    static Scheduler *current;
    VirtualHost host;
    std::vector<JobRecord> runs;
    int stop_after = 0;
};

Scheduler *Scheduler::current = nullptr;

TEST(TimeHelpers, CompareOrdersBySecondsThenNanoseconds) {
    struct Case {
        timespec a, b;
        int sign;
    } cases[] = {
        {{5, 0}, {5, 0}, 0},
        {{4, 999999999}, {5, 0}, -1},
        {{5, 1}, {5, 0}, 1},
        {{6, 0}, {5, 999999999}, 1},
    };
    for (const auto &c : cases) {
        int r = time_compare(&c.a, &c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.tv_sec << "." << c.a.tv_nsec << " vs "
                                             << c.b.tv_sec << "." << c.b.tv_nsec;
    }
}

TEST(TimeHelpers, AddCarriesAndDifferenceBorrows) {
    struct Case {
        timespec t, d, sum;
    } sums[] = {
        {{1, 999999999}, {0, 1}, {2, 0}},
        {{1, 600000000}, {2, 600000000}, {4, 200000000}},
        {{10, 0}, {60, 0}, {70, 0}},
        {{0, 999999999}, {0, 999999999}, {1, 999999998}},
    };
    for (const auto &c : sums) {
        timespec t = c.t;
        time_incr(&t, &c.d);
        EXPECT_EQ(t.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(t.tv_nsec, c.sum.tv_nsec);
        // The difference undoes the addition.
        timespec back = time_diff(&t, &c.d);
        EXPECT_EQ(back.tv_sec, c.t.tv_sec);
        EXPECT_EQ(back.tv_nsec, c.t.tv_nsec);
    }
    timespec later{5, 100}, earlier{3, 200};
    timespec d = time_diff(&later, &earlier);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_nsec, 999999900);
}

TEST_F(Scheduler, ANewJobIsDueAtOnceWithItsPeriodAndArgument) {
    host.now = {1234, 5678};
    add_job(7, 30);
    ASSERT_EQ(poll_count, 1);
    EXPECT_EQ(poll_entries[0].next_time.tv_sec, 1234);
    EXPECT_EQ(poll_entries[0].next_time.tv_nsec, 5678);
    EXPECT_EQ(poll_entries[0].interval.tv_sec, 30);
    EXPECT_EQ(poll_entries[0].interval.tv_nsec, 0);
    EXPECT_EQ(poll_entries[0].arg, reinterpret_cast<void *>(7));

    poll_one(nullptr);
    EXPECT_TRUE(host.sleeps.size() == 1 && host.sleeps[0].tv_sec == 0 && host.sleeps[0].tv_nsec == 0)
        << "a job due now sleeps a zero difference";
    EXPECT_EQ(job_order(), std::vector<int>{7});
}

TEST_F(Scheduler, ClockFailureWhileAddingIsLoggedAndTheJobIsStillAdded) {
    host.clock_errno = EINVAL;
    add_job(1, 10);
    EXPECT_EQ(poll_count, 1);
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0], "add_poll_entry: clock_gettime failed: " + std::to_string(EINVAL) + "\n");
}

TEST_F(Scheduler, EqualDueTimesGoToTheJobAddedFirst) {
    add_job(1, 10);
    add_job(2, 10);
    add_job(3, 10);
    for (int i = 0; i < 6; ++i) poll_one(nullptr);
    // All three are due at 1000, then all at 1010: each round in adding order.
    EXPECT_EQ(job_order(), (std::vector<int>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(runs[3].at.tv_sec, 1010);
}

TEST_F(Scheduler, TheEarliestJobRunsAndTheAgentSleepsExactlyUntilItIsDue) {
    add_job(1, 10);  // due 1000, 1010, 1020
    add_job(2, 4);   // due 1000, 1004, 1008, 1012, 1016
    for (int i = 0; i < 7; ++i) poll_one(nullptr);
    EXPECT_EQ(job_order(), (std::vector<int>{1, 2, 2, 2, 1, 2, 2}));
    std::vector<long> times, slept;
    for (const auto &r : runs) times.push_back(r.at.tv_sec);
    for (const auto &s : host.sleeps) slept.push_back(s.tv_sec);
    EXPECT_EQ(times, (std::vector<long>{1000, 1000, 1004, 1008, 1010, 1012, 1016}));
    EXPECT_EQ(slept, (std::vector<long>{0, 0, 4, 4, 2, 2, 4}));
}

TEST_F(Scheduler, TheSleepCoversNanosecondsWithABorrow) {
    add_job(1, 10);
    poll_entries[0].next_time = {1003, 200000000};
    host.now = {1000, 700000000};
    poll_one(nullptr);
    ASSERT_EQ(host.sleeps.size(), 1u);
    EXPECT_EQ(host.sleeps[0].tv_sec, 2);
    EXPECT_EQ(host.sleeps[0].tv_nsec, 500000000);
}

TEST_F(Scheduler, APastDueJobRunsWithoutSleeping) {
    add_job(1, 10);
    poll_entries[0].next_time = {900, 0};  // long overdue
    host.now = {1000, 0};
    poll_one(nullptr);
    EXPECT_TRUE(host.sleeps.empty());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at.tv_sec, 1000);
}

// A sleep cut short (a signal) is logged, and the job waits for its time: the
// next step sleeps what is left, so a stream of signals cannot run the jobs
// early and push their schedule ahead.
TEST_F(Scheduler, AFailedSleepIsLoggedAndTheJobWaitsForItsTime) {
    add_job(1, 10);
    poll_entries[0].next_time = {1005, 0};
    host.sleep_errno = EINTR;
    poll_one(nullptr);
    ASSERT_EQ(host.sleeps.size(), 1u);
    EXPECT_EQ(host.sleeps[0].tv_sec, 5);
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0], "poll_one: nanosleep returned error " + std::to_string(EINTR) + "\n");
    EXPECT_TRUE(runs.empty());
    host.sleep_errno = 0;
    host.now = {1003, 0};  // the signal came after 3 s
    poll_one(nullptr);
    ASSERT_EQ(host.sleeps.size(), 2u);
    EXPECT_EQ(host.sleeps[1].tv_sec, 2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at.tv_sec, 1005);
}

// The wall clock stepped between two jobs: each job is put back on the clock
// (due one period ahead at most, late by one period at most), so the agent
// sleeps no longer than a period and runs no missed period twice over.
TEST_F(Scheduler, AClockStepPutsTheJobsBackOnTheClock) {
    struct Row {
        const char *name;
        time_t now;
        std::vector<int> order;        // jobs run in three steps
        std::vector<time_t> sleeps_s;  // and the sleeps before them
    };
    const Row rows[] = {
        // Job 1 due at once on the moved clock; job 2 a period on.
        {"back an hour", 1000 - 3600, {1, 1, 1}, {5, 5, 5}},
        // Both due now and run at once; job 1 again a period later.
        {"forward an hour", 1000 + 3600, {1, 2, 1}, {5}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        clear_poll_entries();
        runs.clear();
        host.sleeps.clear();
        add_job(1, 5);
        add_job(2, 60);
        poll_entries[0].next_time = {1005, 0};
        poll_entries[1].next_time = {1030, 0};
        host.now = {r.now, 0};
        for (int i = 0; i < 3; ++i) poll_one(nullptr);
        EXPECT_EQ(job_order(), r.order);
        std::vector<time_t> slept;  // to the nearest second: a job due now is a tick past
        for (const timespec &d : host.sleeps) slept.push_back(d.tv_sec + (d.tv_nsec >= 500000000 ? 1 : 0));
        EXPECT_EQ(slept, r.sleeps_s);
    }
}

// An unreadable clock: the scheduler goes by where its last sleep ended, so
// it keeps the spacing of the schedule instead of sleeping for decades.
TEST_F(Scheduler, AnUnreadableClockKeepsTheScheduleSpacing) {
    add_job(1, 5);
    add_job(2, 60);
    poll_entries[0].next_time = {1005, 0};
    poll_entries[1].next_time = {1007, 0};
    poll_one(nullptr);  // a good read first
    host.clock_errno = EINVAL;
    poll_one(nullptr);
    poll_one(nullptr);
    ASSERT_EQ(host.sleeps.size(), 3u);
    EXPECT_EQ(host.sleeps[0].tv_sec, 5);
    EXPECT_EQ(host.sleeps[1].tv_sec, 2);
    EXPECT_EQ(host.sleeps[2].tv_sec, 3);
    EXPECT_EQ(job_order(), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(host.lines.back(), "poll_one: clock_gettime failed: " + std::to_string(EINVAL) + "\n");
}

TEST_F(Scheduler, NothingToPollEndsTheLoopButNeverTheProcess) {
    try {
        poll_loop(nullptr);
    } catch (const process_exit &e) {
        FAIL() << "the process was ended with " << e.status;
    }
    EXPECT_EQ(host.lines, std::vector<std::string>{"No devices to poll"});
}

TEST_F(Scheduler, AJobThatCouldNotBeAddedStopsTheAgentBeforeAnyJobRuns) {
    add_job(1, 10);
    poll_table_failed = true;  // as a failed growth of the table leaves it
    try {
        poll_loop(nullptr);
    } catch (const process_exit &e) {
        FAIL() << "the process was ended with " << e.status;
    }
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(host.lines.empty()) << "the failure was logged where it happened";
    clear_poll_entries();
    EXPECT_FALSE(poll_table_failed) << "a new agent starts afresh";
}

TEST_F(Scheduler, AStopRequestEndsTheLoopBetweenJobs) {
    add_job(1, 10);
    add_job(2, 15);
    stop_after = 3;  // the third job run asks the agent to stop
    poll_loop(nullptr);
    EXPECT_EQ(job_order(), (std::vector<int>{1, 2, 1}));
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(Scheduler, AStopDuringTheSleepStartsNoFurtherJob) {
    add_job(1, 10);
    poll_entries[0].next_time = {1010, 0};
    host_request_stop();  // every sleep now fails at once
    poll_one(nullptr);
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(host.lines.empty()) << "a stop is not a sleep error";
    poll_loop(nullptr);  // returns at once, without ending the process
    EXPECT_TRUE(runs.empty());
}

}  // namespace
