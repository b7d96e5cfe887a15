// A world file as the services read it (disks/*.plist, network/*.plist, world.plist): a record that
// decodes must decode from its own stored form to the same record.
#include "FuzzSupport.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/WorldDescription.h"

#include <cstdint>
#include <span>

namespace {

template <class Record, class Decode>
void checkRoundTrip(const kl::Value& value, Decode decode) {
    const std::optional<Record> record = decode(value);
    if (!record)
        return;
    const std::optional<Record> again = decode(record->toValue());
    KL_FUZZ_CHECK(again && *again == *record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    const auto value = kl::PropertyList::read(std::span(bytes, size), &error);
    if (!value)
        return 0;
    using namespace kl::world;
    checkRoundTrip<DiskRecord>(*value, [](const kl::Value& v) { return DiskRecord::fromValue(v, "disk2"); });
    checkRoundTrip<ServerRecord>(*value,
                                 [](const kl::Value& v) { return ServerRecord::fromValue(v, "nas.local"); });
    checkRoundTrip<WorldDescription>(*value,
                                     [](const kl::Value& v) { return WorldDescription::fromValue(v); });
    // Password records also come inside accounts; on their own they reach the record reader directly.
    checkRoundTrip<PasswordHash>(*value, [](const kl::Value& v) { return PasswordHash::fromValue(v); });
    return 0;
}
