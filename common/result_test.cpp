/*
 * Checks the failure-passing macros in plain functions and in coroutines. Small helpers each use
 * one form and return a Result; the tests call them with good and failed input and compare the
 * exact error text or the value. In the coroutine test the io_context must run before the stored
 * results are read.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

namespace tsr {
namespace {

namespace asio = boost::asio;

Result<std::string> named(bool ok) {
    if (ok) return std::string("a value long enough to live on the heap");
    return fail_text("not found");
}

Result<std::size_t> prefixed_length(bool ok) {
    const std::string got = TSR_TRY_PREFIXED("reading the name: ", named(ok));
    return got.size();
}

// A job that ran on a pool: the pool's failure and the job's, each in its own words.
Result<std::size_t> pooled_length(Result<Result<std::string>> r) {
    // The inner macro returns from the function on a pool failure, so that text does not get the
    // outer prefix: a stopped pool gives "the pool: stopped", not "the job: the pool: stopped".
    return TSR_TRY_PREFIXED("the job: ", TSR_TRY_PREFIXED("the pool: ", r)).size();
}

// The value is read from the result itself after the check.
Result<std::string> checked_then_read(Result<std::string> r) {
    TSR_CHECK(r);
    return *r + "!";
}

TEST(Result, PrefixedPropagationNamesTheStepAndPassesValuesThrough) {
    EXPECT_EQ(prefixed_length(false).error(), "reading the name: not found");
    EXPECT_EQ(*prefixed_length(true), named(true)->size());

    EXPECT_EQ(pooled_length(std::unexpected(std::string("stopped"))).error(), "the pool: stopped");
    EXPECT_EQ(pooled_length(Result<std::string>(std::unexpected(std::string("bad")))).error(), "the job: bad");
    EXPECT_EQ(*pooled_length(Result<std::string>(std::string("four"))), 4u);
}

TEST(Result, CheckLeavesAGoodResultWhereItIs) {
    EXPECT_EQ(*checked_then_read(named(true)), *named(true) + "!");
    EXPECT_EQ(checked_then_read(named(false)).error(), "not found");
    // A result shared by reference keeps its error after handing it up.
    const Result<std::string> shared = named(false);
    // TSR_CHECK returns from the lambda, not from the test, so what it hands up can be compared
    // below.
    auto through = [&]() -> Result<int> {
        TSR_CHECK(shared);
        return 1;
    };
    EXPECT_EQ(through().error(), "not found");
    EXPECT_EQ(shared.error(), "not found");
}

asio::awaitable<Result<Result<std::string>>> pooled(int outcome) {
    if (outcome == 0) co_return std::unexpected(std::string("pool stopped"));
    if (outcome == 1) co_return Result<std::string>(std::unexpected(std::string("job failed")));
    co_return Result<std::string>(std::string("done"));
}

asio::awaitable<Result<std::string>> awaited(int outcome) {
    auto joined = co_await pooled(outcome);
    TSR_CO_CHECK(joined);
    // *joined is a named value, so the macro moves the string out of it; joined is not read again.
    std::string job = TSR_CO_TRY_PREFIXED("the job: ", *joined);
    co_return job + " twice";
}

TEST(Result, CoroutineFormsHandFailuresUpFromAnAwaitedName) {
    asio::io_context io;
    std::optional<Result<std::string>> got[3];
    for (int outcome = 0; outcome < 3; ++outcome)
        asio::co_spawn(io, awaited(outcome), [&got, outcome](std::exception_ptr, Result<std::string> r) {
            got[outcome] = std::move(r);
        });
    // The coroutines have only been queued so far; run() returns when the three have finished and
    // their handlers have filled got.
    io.run();
    EXPECT_EQ(got[0]->error(), "pool stopped");
    EXPECT_EQ(got[1]->error(), "the job: job failed");
    EXPECT_EQ(**got[2], "done twice");
}

}  // namespace
}  // namespace tsr
