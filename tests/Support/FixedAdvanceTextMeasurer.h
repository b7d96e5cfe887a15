#pragma once

#include "Platform/Foundation/TextMeasurer.h"

#include <mutex>
#include <string>
#include <vector>

namespace kl::test {

// Every character (code point) is `advance` points wide, whatever the font: widths a test can compute by
// counting. Remembers what it measured.
class FixedAdvanceTextMeasurer final : public TextMeasurer {
public:
    explicit FixedAdvanceTextMeasurer(double advance = 10)
        : _advance(advance) {}

    double widthOfString(std::string_view text, const TextAttributes&) const override {
        {
            std::lock_guard lock(_mutex);
            _measured.emplace_back(text);
        }
        return static_cast<double>(codePoints(text)) * _advance;
    }

    static size_t codePoints(std::string_view text) {
        size_t count = 0;
        for (const unsigned char c : text) {
            if ((c & 0xc0) != 0x80)
                ++count;
        }
        return count;
    }

    std::vector<std::string> measured() const {
        std::lock_guard lock(_mutex);
        return _measured;
    }

private:
    double _advance;
    mutable std::mutex _mutex;
    mutable std::vector<std::string> _measured;
};

} // namespace kl::test
