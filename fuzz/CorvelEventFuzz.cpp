// A host event's data as the pane receives it: a property list that decodes to an event must decode from
// the event's own dictionary to the same event; the throwing and the non-throwing decoder agree.
#include "FuzzSupport.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/KLCorvelEvent.h"

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    const auto value = kl::PropertyList::read(std::span(bytes, size), &error);
    if (!value || !value->dictionary())
        return 0;
    const auto event = kl::KLCorvelEvent::fromDictionary(*value->dictionary(), &error);
    bool threw = false;
    try {
        const kl::KLCorvelEvent constructed(*value->dictionary());
        KL_FUZZ_CHECK(event && constructed == *event);
    } catch (const kl::ErrorException&) {
        threw = true;
    }
    KL_FUZZ_CHECK(threw == !event);
    if (!event)
        return 0;
    (void)event->description();
    const auto again = kl::KLCorvelEvent::fromDictionary(event->dictionary(), &error);
    KL_FUZZ_CHECK(again && *again == *event);
    return 0;
}
