#include "Platform/Log/KLLog.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Log/LogRecord.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using kl::log::Level;

TEST(KLLog, RecordsTagMessageAndSourceLocation) {
    kl::log::ScopedCapture capture;
    KLLog::info("SettingsPaneView", "stream ended");
    const unsigned line = __LINE__ - 1;
    KLLog::debug("SettingsFlow", "step");
    KLLog::error("FlowPerformer", "failed");

    const auto records = capture->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].tag, "SettingsPaneView");
    EXPECT_EQ(records[0].message, "stream ended");
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].loggingLevel, -1);
    EXPECT_EQ(records[0].line, line);
    EXPECT_NE(records[0].file.find("LogTests.cpp"), std::string::npos);
    EXPECT_NE(records[0].function.find("TestBody"), std::string::npos);
    EXPECT_EQ(records[1].level, Level::Debug);
    EXPECT_EQ(records[2].level, Level::Error);
}

TEST(KLLog, RateLimitDropsRepeatsOfTheSameKey) {
    kl::log::ScopedCapture capture;
    for (int i = 0; i < 5; ++i)
        KLLog::info("Tag", "limited", 3600.0, "limit-key-once");
    KLLog::info("Tag", "other key", 3600.0, "limit-key-other");
    KLLog::info("Tag", "no limit");
    KLLog::info("Tag", "no limit");
    EXPECT_EQ(capture->count("limited"), 1u);
    EXPECT_EQ(capture->count("other key"), 1u);
    EXPECT_EQ(capture->count("no limit"), 2u);
}

TEST(KLLogging, LevelsKeysAndFormats) {
    kl::log::ScopedCapture capture;
    struct Disk {
        std::string description() const { return "disk2s1"; }
    } disk;
    KLLogging::logMessageWithLevel(0, "LocalPreparationController", "Local.mm", 12, "Erasing disk %@", disk);
    KLLogging::logMessageWithLevel(1, std::nullopt, "Helper.mm", 7, "Failed, error: %d", -69790);
    KLLogging::logMessageWithLevel(2, "WorkspaceHelper", "W.mm", 3, "Opening");

    const auto records = capture->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "Erasing disk disk2s1");
    EXPECT_EQ(records[0].tag, "LocalPreparationController");
    EXPECT_EQ(records[0].loggingLevel, 0);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[1].tag, "");
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[2].level, Level::Notice);
    EXPECT_EQ(records[2].file, "W.mm");
    EXPECT_EQ(records[2].line, 3u);
}

TEST(KLLogging, AssertionFailureLogsAndGoesOn) {
    kl::log::ScopedCapture capture;
    int reached = 0;
    KL_ASSERT(1 + 1 == 3);
    const unsigned line = __LINE__ - 1;
    KL_ASSERT(reached == 0);
    reached = 1;

    const auto records = capture->recordsWithTag("AssertionFailure");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].loggingLevel, 1);
    EXPECT_EQ(records[0].message,
              "Assertion failed: \"1 + 1 == 3\" | " + std::string(__FILE__) + ":" + std::to_string(line));
    EXPECT_EQ(reached, 1);
}

TEST(LogSinks, ReadableLineAndLogFile) {
    const kl::log::Record record{.time = std::chrono::system_clock::now(),
                                 .level = Level::Error,
                                 .tag = "KeychainHelper",
                                 .message = "Failed to copy",
                                 .file = "/src/SettingsExtension/Utility/KeychainHelper.cpp",
                                 .line = 88};
    const std::string line = kl::log::formatLine(record);
    EXPECT_NE(line.find("error"), std::string::npos);
    EXPECT_NE(line.find("[KeychainHelper] Failed to copy (KeychainHelper.cpp:88)"), std::string::npos);

    const auto path =
        std::filesystem::temp_directory_path() / ("kl-log-" + std::to_string(getpid()) + ".log");
    ASSERT_TRUE(kl::log::openLogFile(path));
    KLLog::info("FileSinkTest", "written to the file");
    ASSERT_TRUE(kl::log::openLogFile({}));
    KLLog::info("FileSinkTest", "after closing");
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    EXPECT_NE(contents.str().find("[FileSinkTest] written to the file"), std::string::npos);
    EXPECT_EQ(contents.str().find("after closing"), std::string::npos);

    // A regular file where a folder should be: the log cannot be opened and says why.
    std::string error;
    EXPECT_FALSE(kl::log::openLogFile(path / "below-a-file.log", &error));
    EXPECT_FALSE(error.empty());
    std::filesystem::remove(path);
}

TEST(LogSinks, ManyThreadsReachTheCapture) {
    kl::log::ScopedCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i)
                KLLog::debug("Threads", "line");
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(capture->count("line"), 800u);
}

} // namespace
