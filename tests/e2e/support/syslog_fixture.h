// The fixture of the tests that read the filter's --syslog records: a log of the test's own
// (syslog_sink) for each case, or the case skipped with the reason none can be had here.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e/support/syslog_sink.h"

namespace e2e {

class with_syslog_sink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = syslog_sink::unavailable_reason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        sink_.emplace();
    }

    syslog_sink& sink() { return *sink_; }

  private:
    std::optional<syslog_sink> sink_;
};

}  // namespace e2e
