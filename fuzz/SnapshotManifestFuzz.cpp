// A snapshot's manifest as the daemon reads it back from a destination a user may have written to: a
// manifest it decodes encodes and decodes to itself.
#include "Daemon/SnapshotManifest.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    const auto manifest = kl::daemon::SnapshotManifest::decode(std::span(bytes, size), &error);
    if (!manifest)
        return 0;
    (void)manifest->index();
    const auto encoded = manifest->encode(&error);
    KL_FUZZ_CHECK(encoded);
    const auto again = kl::daemon::SnapshotManifest::decode(*encoded, &error);
    KL_FUZZ_CHECK(again && again->entries == manifest->entries);
    return 0;
}
