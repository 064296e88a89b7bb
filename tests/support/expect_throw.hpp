// "Expect this exception with this message" for the tests of every folder.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

namespace mftest {

// Success when `body` throws an `E` and `check` (given the exception) adds no
// failure of its own; the result names what was thrown otherwise.
template <class E, class Body, class Check>
::testing::AssertionResult throwsMatching(Body&& body, Check&& check) {
    try {
        std::forward<Body>(body)();
    } catch (const E& e) {
        std::forward<Check>(check)(e);
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another exception: " << e.what();
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something that is not a std::exception";
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

// Success when `body` throws an `E` whose what() is exactly `message`.
template <class E, class Body>
::testing::AssertionResult throwsWithMessage(Body&& body, const std::string& message) {
    std::string seen;
    auto result = throwsMatching<E>(std::forward<Body>(body), [&](const E& e) { seen = e.what(); });
    if (!result) return result;
    if (seen == message) return result;
    return ::testing::AssertionFailure() << "message \"" << seen << "\", expected \"" << message << "\"";
}

}  // namespace mftest

// EXPECT_THROW_MESSAGE(statement, Exception, message): the statement throws
// an Exception whose what() equals message.
#define EXPECT_THROW_MESSAGE(statement, Exception, message) \
    EXPECT_TRUE(::mftest::throwsWithMessage<Exception>([&] { statement; }, (message)))
#define ASSERT_THROW_MESSAGE(statement, Exception, message) \
    ASSERT_TRUE(::mftest::throwsWithMessage<Exception>([&] { statement; }, (message)))
