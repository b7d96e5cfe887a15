#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/CancellationError.h"

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using kl::Array;
using kl::Dictionary;
using kl::Error;

// Texts are checked in English whatever the machine's language; providers registered by a test go with it.
class Errors : public testing::Test {
protected:
    void TearDown() override {
        Error::registerDescriptionProvider("KLTestDomain", {});
        Error::registerDescriptionProvider(kl::kDiskManagementErrorDomain, {});
    }

private:
    kl::ScopedLanguageOverride _english{{"en"}};
};

TEST_F(Errors, UserInfoKeysFeedTheAccessors) {
    const Error underlying = kl_posixErrorWithCode(22);
    const Error error("KLSettingsErrorDomain", 7,
                      {{kl::kLocalizedDescriptionKey, "There was an error connecting."},
                       {kl::kLocalizedRecoverySuggestionKey, "Try again."},
                       {kl::kLocalizedRecoveryOptionsKey, Array{"Replace", 3, "Cancel"}},
                       {kl::kUnderlyingErrorKey, underlying}});
    EXPECT_EQ(error.domain(), "KLSettingsErrorDomain");
    EXPECT_EQ(error.code(), 7);
    EXPECT_EQ(error.localizedDescription(), "There was an error connecting.");
    EXPECT_EQ(error.localizedRecoverySuggestion(), "Try again.");
    EXPECT_EQ(error.localizedRecoveryOptions(), (std::vector<std::string>{"Replace", "Cancel"}));
    ASSERT_NE(error.underlyingError(), nullptr);
    EXPECT_EQ(*error.underlyingError(), underlying);

    const Error bare("KLSettingsErrorDomain", 9);
    EXPECT_EQ(bare.localizedRecoverySuggestion(), std::nullopt);
    EXPECT_TRUE(bare.localizedRecoveryOptions().empty());
    EXPECT_EQ(bare.underlyingError(), nullptr);
    // Entries of the wrong kind count as absent.
    const Error odd("D", 1, {{kl::kLocalizedDescriptionKey, 5}, {kl::kUnderlyingErrorKey, "not an error"}});
    EXPECT_EQ(odd.localizedDescription(), "The operation couldn’t be completed. (D error 1.)");
    EXPECT_EQ(odd.underlyingError(), nullptr);
}

TEST_F(Errors, EqualityLooksAtDomainCodeAndUserInfo) {
    const Error error("D", 1, {{"k", "v"}});
    EXPECT_EQ(error, Error("D", 1, {{"k", "v"}}));
    EXPECT_NE(error, Error("E", 1, {{"k", "v"}}));
    EXPECT_NE(error, Error("D", 2, {{"k", "v"}}));
    EXPECT_NE(error, Error("D", 1, {{"k", "w"}}));
}

TEST_F(Errors, ADomainsProviderDescribesItsCodes) {
    Error::registerDescriptionProvider("KLTestDomain", [](int64_t code) -> std::optional<std::string> {
        if (code == 1)
            return "The disk is busy.";
        return std::nullopt;
    });
    EXPECT_EQ(Error("KLTestDomain", 1).localizedDescription(), "The disk is busy.");
    EXPECT_EQ(Error("KLTestDomain", 2).localizedDescription(),
              "The operation couldn’t be completed. (KLTestDomain error 2.)");
    EXPECT_EQ(Error("KLTestDomain", 1, {{kl::kLocalizedDescriptionKey, "Own text."}}).localizedDescription(),
              "Own text.");

    Error::registerDescriptionProvider("KLTestDomain",
                                       [](int64_t) { return std::optional<std::string>("New."); });
    EXPECT_EQ(Error("KLTestDomain", 1).localizedDescription(), "New.");
    Error::registerDescriptionProvider("KLTestDomain", {});
    EXPECT_EQ(Error("KLTestDomain", 1).localizedDescription(),
              "The operation couldn’t be completed. (KLTestDomain error 1.)");
}

TEST_F(Errors, DiskManagementErrorsUseTheTextsTheServiceRegisters) {
    const Error error = kl_errorWithDMDiskErrorType(-69790);
    EXPECT_EQ(error.domain(), kl::kDiskManagementErrorDomain);
    EXPECT_EQ(error.code(), -69790);
    EXPECT_TRUE(error.userInfo().empty());
    EXPECT_EQ(error.localizedDescription(),
              "The operation couldn’t be completed. (KLDiskManagementErrorDomain error -69790.)");

    Error::registerDescriptionProvider(kl::kDiskManagementErrorDomain, [](int64_t code) {
        return code == -69790 ? std::optional<std::string>("The disk could not be found.") : std::nullopt;
    });
    EXPECT_EQ(error.localizedDescription(), "The disk could not be found.");
}

TEST_F(Errors, StatusAndPOSIXErrorsCarryTheirCodeAndAText) {
    const auto machineText = [](int code) {
        char buffer[256];
        return std::string(strerror_r(code, buffer, sizeof buffer));
    };
    struct Row {
        Error error;
        std::string_view domain;
        int64_t code;
        std::string description;
    };
    const Row rows[] = {
        {kl_errorWithOSStatus(-128), kl::kOSStatusErrorDomain, -128,
         "The operation was cancelled by the user."},
        {kl_errorWithOSStatus(-25299), kl::kOSStatusErrorDomain, -25299,
         "An item with these attributes is already in the keychain."},
        {kl_errorWithOSStatus(-25300), kl::kOSStatusErrorDomain, -25300,
         "The item could not be found in the keychain."},
        {kl_errorWithOSStatus(-25308), kl::kOSStatusErrorDomain, -25308, "User interaction is not allowed."},
        {kl_errorWithOSStatus(-36), kl::kOSStatusErrorDomain, -36,
         "The operation couldn’t be completed. (KLOSStatusErrorDomain error -36.)"},
        {kl_posixErrorWithCode(22), kl::kPOSIXErrorDomain, 22, "Invalid argument"},
        {kl_posixErrorWithCode(25), kl::kPOSIXErrorDomain, 25, "Inappropriate ioctl for device"},
        {kl_posixErrorWithCode(80), kl::kPOSIXErrorDomain, 80, machineText(80)},
        {kl_posixErrorWithCode(16), kl::kPOSIXErrorDomain, 16, machineText(16)},
        {kl_posixErrorWithCode(99999), kl::kPOSIXErrorDomain, 99999, machineText(99999)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.domain(), row.domain) << row.code;
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_TRUE(row.error.userInfo().empty()) << row.code;
        EXPECT_EQ(row.error.localizedDescription(), row.description) << row.code;
    }
}

TEST_F(Errors, DescriptionShowsDomainCodeAndUserInfoWithoutPasswords) {
    const Error underlying("KLNetConnectErrorDomain", -5000,
                           {{"Password", "s3cret"}, {"Options", Dictionary{{"Password", "s3cret"}}}});
    const Error error("KLSettingsErrorDomain", 7,
                      {{kl::kLocalizedDescriptionKey, "There was an error connecting."},
                       {"URL", *kl::URL::parse("smb://alice:s3cret@nas.local/Backups")},
                       {"Password", "s3cret"},
                       {kl::kUnderlyingErrorKey, underlying}});
    const std::string texts[] = {error.description(), kl::stringWithFormat("error: %@", error),
                                 kl::ErrorException(error).what()};
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_NE(text.find("KLSettingsErrorDomain, 7"), std::string::npos) << text;
        EXPECT_NE(text.find("\"KLLocalizedDescription\": \"There was an error connecting.\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("KLNetConnectErrorDomain, -5000"), std::string::npos) << text;
        EXPECT_NE(text.find("smb://alice:********@nas.local/Backups"), std::string::npos) << text;
    }
    EXPECT_EQ(kl_posixErrorWithCode(22).description(), "Error(KLPOSIXErrorDomain, 22, {})");
}

TEST_F(Errors, ExceptionsBecomeErrors) {
    const Error error("KLSettingsErrorDomain", 5);
    const auto capture = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            return kl::currentExceptionError();
        }
        return Error();
    };
    const Error fromErrorException = capture([&] { kl::throwError(error); });
    const Error fromCancellation = capture([] { throw kl::CancellationError(); });
    const Error fromStandard = capture([] { throw std::runtime_error("disk vanished"); });
    const Error fromOther = capture([] { throw 42; });

    EXPECT_EQ(fromErrorException, error);
    EXPECT_TRUE(kl::isCancellation(fromCancellation));
    EXPECT_EQ(fromCancellation, kl::cancellationError());
    EXPECT_TRUE(fromStandard.is(kl::kFoundationErrorDomain, kl::FoundationErrorCode::UnexpectedException));
    EXPECT_EQ(fromStandard.userInfo().value(kl::kDebugDescriptionKey), "disk vanished");
    EXPECT_TRUE(fromOther.is(kl::kFoundationErrorDomain, kl::FoundationErrorCode::UnexpectedException));
    EXPECT_TRUE(fromOther.userInfo().empty());
    EXPECT_TRUE(kl::errorFromException(nullptr).is(kl::kFoundationErrorDomain,
                                                   kl::FoundationErrorCode::UnexpectedException));
    EXPECT_TRUE(kl::isCancellation(
        kl::errorFromException(std::make_exception_ptr(kl::ErrorException(kl::cancellationError())))));
}

TEST_F(Errors, CancellationIsOneFixedError) {
    const Error cancelled = kl::cancellationError();
    EXPECT_EQ(cancelled.domain(), "KLFoundationErrorDomain");
    EXPECT_EQ(cancelled.code(), 1);
    EXPECT_EQ(cancelled.localizedDescription(), "The operation was cancelled.");
    EXPECT_FALSE(
        kl::isCancellation(kl_errorWithOSStatus(-128))); // the user's cancel in a service is an error
    EXPECT_FALSE(kl::isCancellation(Error("KLOtherDomain", 1)));
}

} // namespace
