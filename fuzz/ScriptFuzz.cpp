// A script line as the headless runner splits it: words and quoted strings. Splitting never crashes, and
// the words it gives, quoted back, split into the same words. Number arguments are refused or finite.
#include "FuzzSupport.h"
#include "Platform/UI/Headless/ScriptRunner.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string quoted(const std::string& word) {
    std::string text = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\')
            text += '\\';
        if (c == '\n') {
            text += "\\n";
            continue;
        }
        text += c;
    }
    return text + '"';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // Splitting is linear in the line; longer lines only slow the fuzzer down.
    if (size > 1024)
        return 0;
    const std::string_view line(reinterpret_cast<const char*>(bytes), size);
    kl::ui::ScriptRunner::Arguments words;
    try {
        words = kl::ui::ScriptRunner::split(line);
    } catch (const kl::ui::ScriptError&) {
        return 0;
    }
    std::string again;
    for (const auto& word : words)
        again += (again.empty() ? "" : " ") + quoted(word);
    KL_FUZZ_CHECK(kl::ui::ScriptRunner::split(again) == words);
    for (const auto& word : words) {
        try {
            KL_FUZZ_CHECK(std::isfinite(kl::ui::ScriptRunner::number(word, "a number")));
        } catch (const kl::ui::ScriptError&) {
        }
    }
    return 0;
}
