/*
 * Turns a host descriptor into an event step by step: measure the data, copy it out, parse it as a
 * property list, then decode the dictionary it holds. Each step needs the one before to succeed,
 * and a failure leaves as an exception, so the caller never gets a partly decoded event.
 */
#include "SettingsExtension/Extension/KLCorvelEventCEDesc.h"

#include "Platform/Foundation/PropertyList.h"

#include <memory>

namespace kl {

KLCorvelEvent KLCorvelEventWithCeDesc(const CEDescCodable& ceDesc) {
    const CEDesc* desc = ceDesc.asDescPtr();
    const size_t size = CEGetDescDataSize(desc);
    // A missing descriptor and an empty one both report size 0, so both stop here and the buffer
    // below has at least one byte.
    if (size < 1)
        throwError(KLCorvelEvent::makeError(KLCorvelEvent::Error::invalidSize));

    Data data;
    {
        const auto buffer = std::make_unique<uint8_t[]>(size);
        if (const CEErr status = CEGetDescData(desc, buffer.get(), size); status != kCENoErr)
            throwError(KLCorvelEvent::makeError(KLCorvelEvent::Error::missingPthruData,
                                                "CEGetDescData returned " + std::to_string(status)));
        data.assign(buffer.get(), buffer.get() + size);
    }

    Error parseError;
    const auto value = PropertyList::read(std::span<const uint8_t>(data), &parseError);
    if (!value)
        throwError(parseError);
    const Dictionary* dictionary = value->dictionary();
    if (!dictionary)
        throwError(KLCorvelEvent::makeError(KLCorvelEvent::Error::invalidDictionary,
                                            "the event's property list holds a value of kind " +
                                                std::string(kindName(value->kind())) + ", not a dictionary"));
    return KLCorvelEvent(*dictionary);
}

} // namespace kl
