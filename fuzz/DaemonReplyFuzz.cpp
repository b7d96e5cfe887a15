// A frame body as the pane reads it from keelsond: the password check's result is the reply's "result"
// only when that is a signed 32-bit integer, and anything else is never "valid".
#include "FuzzSupport.h"
#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Services/IPC/IPCChannel.h"

#include <cstdint>
#include <limits>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    const auto reply = kl::decodeIPCFrameBody(std::span(bytes, size), {}, &error);
    const int32_t result = BackupDaemonMessenger::resultCodeForReply(reply);
    if (!reply) {
        KL_FUZZ_CHECK(result == BackupDaemonMessenger::kNoReplyResult);
        return 0;
    }
    const kl::Value& given = reply->value(kl::kKeelsondResultKey);
    const bool integer = given.kind() == kl::Value::Kind::Signed || given.kind() == kl::Value::Kind::Unsigned;
    const auto number = given.int64();
    if (integer && number && *number >= std::numeric_limits<int32_t>::min() &&
        *number <= std::numeric_limits<int32_t>::max())
        KL_FUZZ_CHECK(result == *number);
    else
        KL_FUZZ_CHECK(result == BackupDaemonMessenger::kNoReplyResult);
    return 0;
}
