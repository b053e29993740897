// A test fixture that runs each test in a private IPC namespace, so that the
// tests can make, fill and remove "/server.mq" and "/client.mq" without ever
// touching the queues of the machine's user.
#pragma once

#include "private_ipc.h"

#include <gtest/gtest.h>

#include <cstdlib>

class PrivateIpcTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = runner::enter_private_ipc()) {
            // CI runs as root, where a namespace can always be had: a skip
            // there would hide every test of the queues.
            if (std::getenv("CI") != nullptr)
                FAIL() << "no private IPC namespace: " << *why;
            GTEST_SKIP() << "no private IPC namespace, and these tests use the machine-wide "
                            "queue names: "
                         << *why;
        }
    }
};
