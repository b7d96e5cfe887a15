/*
 * Builds this module's errors, putting the readable text and, when given, the underlying error
 * into the user info.
 */
#include "Platform/Services/World/WorldError.h"

namespace kl::world {

Error worldError(WorldErrorCode code, std::string description, const Error* underlying) {
    Dictionary userInfo{{kLocalizedDescriptionKey, std::move(description)}};
    if (underlying)
        userInfo.set(kUnderlyingErrorKey, *underlying);
    return Error(kWorldErrorDomain, code, std::move(userInfo));
}

// Adds the closing period itself, so `problem` comes without one.
Error corruptFileError(std::string_view file, std::string_view problem) {
    return worldError(WorldErrorCode::Corrupt,
                      "The world file “" + std::string(file) + "” is damaged: " + std::string(problem) + ".");
}

} // namespace kl::world
