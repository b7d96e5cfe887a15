#pragma once

#include "Platform/Keelson/KLCorvelEvent.h"
#include "SettingsExtension/Extension/CEDescCodable.h"

namespace kl {

// The event a host descriptor carries: its data is the event's dictionary as a property list (either form).
// Throws ErrorException: invalidSize for a descriptor without data, missingPthruData when its data cannot be
// read, the property-list reader's error for bytes that are none, invalidDictionary for a property list that
// is no dictionary, and whatever the event's dictionary decoding refuses.
KLCorvelEvent KLCorvelEventWithCeDesc(const CEDescCodable& ceDesc);

} // namespace kl
