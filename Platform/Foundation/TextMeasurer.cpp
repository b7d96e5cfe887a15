/*
 * Keeps the process-wide text measurer in one slot behind a mutex. An empty slot means the shared
 * HarfBuzz default, built on first use. A scope object swaps the slot and later puts back what it
 * found, so nested scopes must end in reverse order.
 */
#include "Platform/Foundation/TextMeasurer.h"

#include "Platform/Foundation/HarfBuzzTextMeasurer.h"
#include "Platform/Log/StringFormat.h"

#include <mutex>
#include <utility>

namespace kl {

namespace {

std::mutex currentMutex;
std::shared_ptr<const TextMeasurer> installed;

std::shared_ptr<const TextMeasurer> defaultMeasurer() {
    static const auto shared = std::make_shared<const HarfBuzzTextMeasurer>();
    return shared;
}

} // namespace

std::string TextAttributes::description() const {
    return stringWithFormat("%@ %gpt weight %d", fontFamily, pointSize, weight);
}

std::shared_ptr<const TextMeasurer> TextMeasurer::current() {
    {
        // The shared pointer is copied under the lock, so the caller's measurer outlives a
        // replacement by another thread.
        std::lock_guard lock(currentMutex);
        if (installed)
            return installed;
    }
    return defaultMeasurer();
}

void TextMeasurer::setCurrent(std::shared_ptr<const TextMeasurer> measurer) {
    std::lock_guard lock(currentMutex);
    installed = std::move(measurer);
}

ScopedTextMeasurer::ScopedTextMeasurer(std::shared_ptr<const TextMeasurer> measurer) {
    std::lock_guard lock(currentMutex);
    _previous = std::exchange(installed, std::move(measurer));
}

ScopedTextMeasurer::~ScopedTextMeasurer() {
    std::lock_guard lock(currentMutex);
    installed = std::move(_previous);
}

} // namespace kl
