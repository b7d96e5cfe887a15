/*
 * Builds errors of the IPC domain from a code and a description, with the underlying error if
 * given.
 */
#include "Platform/Services/IPC/IPCError.h"

namespace kl {

Error ipcError(IPCErrorCode code, std::string description, const Error* underlying) {
    Dictionary userInfo{{kLocalizedDescriptionKey, std::move(description)}};
    if (underlying)
        userInfo.set(kUnderlyingErrorKey, *underlying);
    return Error(kIPCErrorDomain, code, std::move(userInfo));
}

} // namespace kl
