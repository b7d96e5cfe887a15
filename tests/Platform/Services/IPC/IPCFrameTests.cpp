/*
 * Pins the wire format of IPC frames and the error codes for bad ones. One test encodes a message,
 * reads the length by hand and decodes the rest; the other feeds in bodies and messages that must
 * be refused.
 */
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Services/IPC/IPCChannel.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/IPC/KLIPC.h"

#include <gtest/gtest.h>

namespace {

using kl::Data;
using kl::Dictionary;
using kl::IPCErrorCode;

TEST(IPCFrameTest, AFrameIsABigEndianLengthThenABinaryPropertyListDictionary) {
    const Dictionary message{{kBackupMessageIdIPCKey, uint64_t{0x626B7570}},
                             {"DestinationID", "B2D5"},
                             {"ForceConsistencyScan", false}};
    const auto frame = kl::encodeIPCFrame(message);
    ASSERT_TRUE(frame);
    ASSERT_GT(frame->size(), 4u);
    // The length counts the body alone: 300 bytes of body are announced as 00 00 01 2C and make a
    // frame of 304 bytes.
    const uint32_t length = (uint32_t{(*frame)[0]} << 24) | (uint32_t{(*frame)[1]} << 16) |
                            (uint32_t{(*frame)[2]} << 8) | (*frame)[3];
    EXPECT_EQ(length, frame->size() - 4);
    EXPECT_EQ(std::string(frame->begin() + 4, frame->begin() + 10), "bplist");

    // The decoder expects the body without its length, hence the skipped four bytes.
    const auto decoded = kl::decodeIPCFrameBody(std::span<const uint8_t>(*frame).subspan(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, message);
    EXPECT_EQ(decoded->keys(), message.keys()) << "keys keep their order on the wire";
}

TEST(IPCFrameTest, BodiesThatAreNoDictionaryOrTooLargeAreRefused) {
    const auto binary = [](const kl::Value& value) {
        return *kl::PropertyList::write(value, kl::PropertyListFormat::Binary);
    };
    const auto xml = *kl::PropertyList::write(Dictionary{{"a", 1}}, kl::PropertyListFormat::XML);
    // Cut short by three bytes below, which damages the trailer that readers of a binary property
    // list start from.
    const Data whole = binary(Dictionary{{"a", "b"}});
    // The last three bodies are intact property lists, refused for their root type or format under
    // the same code as damaged bytes.
    const struct {
        const char* name;
        Data body;
        IPCErrorCode code;
    } cases[] = {
        {"garbage", Data{'n', 'o', 'p', 'e'}, IPCErrorCode::MalformedFrame},
        {"truncated binary", Data(whole.begin(), whole.end() - 3), IPCErrorCode::MalformedFrame},
        {"an array", binary(kl::Array{1, 2}), IPCErrorCode::MalformedFrame},
        {"a string", binary("text"), IPCErrorCode::MalformedFrame},
        {"XML instead of binary", xml, IPCErrorCode::MalformedFrame},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so an earlier case's error cannot satisfy the check.
        kl::Error error;
        EXPECT_FALSE(kl::decodeIPCFrameBody(c.body, {}, &error)) << c.name;
        EXPECT_TRUE(error.is(kl::kIPCErrorDomain, c.code)) << c.name << ": " << error.description();
    }

    kl::IPCFrameLimits small;
    // The 100 characters below exceed this on their own, whatever the encoding adds.
    small.maxFrameBytes = 64;
    kl::Error error;
    EXPECT_FALSE(kl::encodeIPCFrame(Dictionary{{"big", std::string(100, 'x')}}, small, &error));
    EXPECT_TRUE(error.is(kl::kIPCErrorDomain, IPCErrorCode::FrameTooLarge));
    // A property list cannot hold null, so this fails while encoding and is reported as
    // SendFailed, not as a malformed frame.
    EXPECT_FALSE(kl::encodeIPCFrame(Dictionary{{"null", kl::Value()}}, {}, &error));
    EXPECT_TRUE(error.is(kl::kIPCErrorDomain, IPCErrorCode::SendFailed));
}

} // namespace
