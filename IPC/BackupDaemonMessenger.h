#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The pane's client of keelsond: each request is one message on a connection of its own, made, used and
// cancelled on the global concurrent queue. Every operation returns at once. The messenger holds no state:
// make one per request and drop it when the call returns.
class BackupDaemonMessenger {
public:
    // The result code of a password check: 0 valid, otherwise a POSIX-style error. Runs on the main thread.
    using ReplyHandler = std::function<void(int32_t result)>;

    // What the password check's handler is told when no usable reply comes: no connection, an error reply
    // (the daemon is not there, the connection broke, no reply within the transport's reply timeout), or a
    // reply without an integer "result" in the signed 32-bit range. EIO: never mistaken for "valid".
    static constexpr int32_t kNoReplyResult = 5;

    void startBackupAttempt() const;
    void startBackupAttemptForDestinationID(const std::optional<std::string>& destinationID) const;
    // 'bkup': with an ID, that destination only (no rotation to another one).
    void startBackupAttemptForDestinationID(const std::optional<std::string>& destinationID,
                                            bool forceConsistencyScan) const;
    // 'canc'.
    void stopBackUpAttempt() const;
    // 'hchk', never rotating.
    void startHealthCheckForDestinationID(const std::optional<std::string>& destinationID) const;
    // 2000 with the image's path; the handler is called exactly once, on the main thread.
    void validateKeychainPasswordForDiskImageURL(const kl::URL& diskImageURL,
                                                 ReplyHandler replyHandler) const;

    // The password check's result code in a reply: its "result" when that is a signed 32-bit integer,
    // otherwise kNoReplyResult.
    static int32_t resultCodeForReply(const std::optional<kl::Dictionary>& reply);

private:
    // Fire and forget: a failure is logged by the transport and reported nowhere else.
    static void _sendAsyncKeelsondMessage(kl::Dictionary message);
    // The reply dictionary, or none when there is no usable reply (the error reply is logged here). Called
    // once, on the global concurrent queue.
    static void
    _sendAsyncKeelsondMessage(kl::Dictionary message,
                              std::function<void(std::optional<kl::Dictionary> reply)> replyHandler);
};
