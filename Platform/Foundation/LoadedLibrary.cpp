/*
 * Wraps dlopen and dlsym for the header's templates, which type the addresses.
 */
#include "Platform/Foundation/LoadedLibrary.h"

#include <dlfcn.h>

namespace kl {

void* LoadedLibrary::open(const char* soname, std::string& problem) {
    // RTLD_NOW makes unresolved symbols fail here, not at a later call.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        problem = reason ? reason : std::string(soname) + " cannot be loaded";
    }
    return library;
}

void* LoadedLibrary::symbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

} // namespace kl
