// What keelsond sends back to the pane, as one frame body and as frames on a socket: the password check's
// result is the reply's "result" only when that is a signed 32-bit integer, and anything else is never
// "valid".
#include "FrameStream.h"
#include "FuzzSupport.h"
#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Services/IPC/IPCChannel.h"

#include <cstdint>
#include <limits>
#include <span>

namespace {

void checkReply(const std::optional<kl::Dictionary>& reply) {
    const int32_t result = BackupDaemonMessenger::resultCodeForReply(reply);
    if (!reply) {
        KL_FUZZ_CHECK(result == BackupDaemonMessenger::kNoReplyResult);
        return;
    }
    const kl::Value& given = reply->value(kl::kKeelsondResultKey);
    const bool integer = given.kind() == kl::Value::Kind::Signed || given.kind() == kl::Value::Kind::Unsigned;
    const auto number = given.int64();
    if (integer && number && *number >= std::numeric_limits<int32_t>::min() &&
        *number <= std::numeric_limits<int32_t>::max())
        KL_FUZZ_CHECK(result == *number);
    else
        KL_FUZZ_CHECK(result == BackupDaemonMessenger::kNoReplyResult);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    checkReply(kl::decodeIPCFrameBody(std::span(bytes, size), {}, &error));
    kl::fuzz::forEachReceivedFrame(bytes, size, [](const kl::Dictionary& reply) { checkReply(reply); });
    return 0;
}
