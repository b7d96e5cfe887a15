#include "tests/Support/MachineDisks.h"
#include "tests/Support/SambaServer.h"

#include <gtest/gtest.h>

namespace {

using namespace kl::test;

TEST(SambaServerFixture, ServesItsSharesOnLoopback) {
    std::string problem;
    auto server = SambaServer::start("alex", "fixture pw", &problem);
    if (!server)
        GTEST_SKIP() << problem;
    std::string output;
    EXPECT_EQ(runProgram({"smbclient", "-p", std::to_string(server->port()), "-U", "alex%fixture pw", "-L",
                          "//127.0.0.1"},
                         &output),
              0)
        << output;
    EXPECT_NE(output.find("Archive"), std::string::npos) << output;
    server->stop();
    EXPECT_NE(runProgram({"smbclient", "-p", std::to_string(server->port()), "-U", "alex%fixture pw", "-L",
                          "//127.0.0.1"},
                         &output),
              0);
    EXPECT_TRUE(server->restart(&problem)) << problem;
}

} // namespace
