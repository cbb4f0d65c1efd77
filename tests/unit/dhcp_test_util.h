// Shared by the DHCP unit tests: what a piece of code prints on standard
// output (the programs' foreground log).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace dhcp_test {

inline std::string logged(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace dhcp_test
