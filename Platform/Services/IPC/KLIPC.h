#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/Runtime/Executor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// Connections to the daemon's IPC service, one message each. A connection is made with a service name,
// resumed, used for one message and cancelled:
//
//     auto connection = KLIPCCreateConnection(kBackupIPCConnectionName, kKLIPCConnectionFlagsClientOneShot,
//                                             nullptr, nullptr);
//     KLIPCConnectionResume(connection);
//     KLIPCSendMessageWithBarrier(connection, message);
//     KLIPCConnectionCancel(connection);
//
// Failures of sending (no daemon, a broken connection, no reply in time) come back as an error object:
// a Value holding a kl::Error of kIPCErrorDomain.

// The daemon's service: the socket keelsond.sock of the current world.
inline constexpr char kBackupIPCConnectionName[] = "org.keelson.keelsond";
// The key of every message's id (an unsigned 64-bit integer).
inline constexpr char kBackupMessageIdIPCKey[] = "MessageID";

// Flags of KLIPCCreateConnection.
inline constexpr uint64_t kKLIPCConnectionFlagClient = 1;  // connects to a listening service
inline constexpr uint64_t kKLIPCConnectionFlagOneShot = 2; // done after its first message
inline constexpr uint64_t kKLIPCConnectionFlagsClientOneShot =
    kKLIPCConnectionFlagClient | kKLIPCConnectionFlagOneShot;

class KLIPCConnection;
using KLIPCConnectionRef = std::shared_ptr<KLIPCConnection>;
// Receives what concerns the connection as a whole: the error of a failed fire-and-forget send.
using KLIPCEventHandler = std::function<void(const kl::Value& event)>;
// Receives the reply dictionary, or an error object.
using KLIPCReplyHandler = std::function<void(const kl::Value& reply)>;

// A connection to the named service: kBackupIPCConnectionName or the absolute path of a socket. Null for an
// unknown name, flags without kKLIPCConnectionFlagClient, or when no world can be had. Nothing is
// connected yet. Events go to `eventHandler` on `targetQueue` (the global concurrent queue when null).
KLIPCConnectionRef KLIPCCreateConnection(std::string_view name, uint64_t flags, kl::Executor* targetQueue,
                                         KLIPCEventHandler eventHandler);
// Messages may be sent once the connection is resumed.
void KLIPCConnectionResume(const KLIPCConnectionRef& connection);
// Stops the connection: a call in progress is broken off (a reply handler gets a Cancelled error) and
// later sends fail.
void KLIPCConnectionCancel(const KLIPCConnectionRef& connection);

// Queues the message and returns at once; a failure goes to the event handler.
void KLIPCSendMessage(const KLIPCConnectionRef& connection, const kl::Dictionary& message);
// Returns once the message has been handed over whole (or could not be): true when it was.
bool KLIPCSendMessageWithBarrier(const KLIPCConnectionRef& connection, const kl::Dictionary& message,
                                 kl::Error* error = nullptr);
// Sends and waits for the reply off the caller's thread; the handler runs exactly once on `replyQueue`
// (the global concurrent queue when null), with the reply dictionary or an error object.
void KLIPCSendMessageWithReply(const KLIPCConnectionRef& connection, const kl::Dictionary& message,
                               kl::Executor* replyQueue, KLIPCReplyHandler handler);
// Sends and waits for the reply on the calling thread (one that may block: not the main thread): the reply
// dictionary, or an error object. No other thread takes part, so a caller that is on a background queue
// already hears the reply without a hand-off.
kl::Value KLIPCSendMessageWithReplySync(const KLIPCConnectionRef& connection, const kl::Dictionary& message);

// The service's name as given, and the socket it stands for.
std::string_view KLIPCConnectionGetName(const KLIPCConnectionRef& connection);
std::filesystem::path KLIPCConnectionGetSocketPath(const KLIPCConnectionRef& connection);
