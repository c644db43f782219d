// Helpers the end-to-end tests share: one server of a kind for every test of a binary, and a
// wait for a condition that a real server brings about in its own time.
#pragma once

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

namespace quillo::test {

// Starts the server before the first test of the binary and stops it after the last. In the
// test file, at namespace scope: `const auto* const environment = XEnvironment::install();`
// and in the tests `XEnvironment::server()`.
template <typename Server>
class SharedServerEnvironment : public ::testing::Environment {
public:
    static SharedServerEnvironment* install() {
        auto* environment = new SharedServerEnvironment;
        ::testing::AddGlobalTestEnvironment(environment);  // gtest owns it
        return environment;
    }
    static Server& server() {
        static Server shared;
        return shared;
    }

    // A failing test shows what the server logged, where the server keeps a log.
    class FailureReporter : public ::testing::EmptyTestEventListener {
        void OnTestEnd(const ::testing::TestInfo& test) override {
            if constexpr (requires(Server& s) { s.diagnostics(); }) {
                if (test.result()->Failed()) std::cout << server().diagnostics() << std::flush;
            }
        }
    };

    void SetUp() override {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FailureReporter);  // gtest owns it
        try {
            server().start();
        } catch (const std::exception& error) {
            GTEST_FAIL() << error.what();
        }
    }
    void TearDown() override { server().stop(); }
};

// Polls `condition` every 20 ms until it holds (true) or `limit` passes (false).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quillo::test
