#include "Platform/UI/PromptRegistry.h"

#include "Platform/UI/Window.h"

namespace kl::ui {

PromptRegistry& PromptRegistry::shared() {
    static PromptRegistry registry;
    return registry;
}

std::uint64_t PromptRegistry::add(int windowNumber, std::string title, std::string message,
                                  std::function<void(bool)> answer) {
    std::lock_guard lock(_mutex);
    Entry entry;
    entry.prompt.id = _nextID++;
    entry.prompt.windowNumber = windowNumber;
    entry.prompt.title = std::move(title);
    entry.prompt.message = std::move(message);
    entry.prompt.order = nextPresentationOrder();
    entry.answer = std::move(answer);
    _entries.push_back(std::move(entry));
    return _entries.back().prompt.id;
}

bool PromptRegistry::remove(std::uint64_t id) {
    std::lock_guard lock(_mutex);
    return std::erase_if(_entries, [id](const Entry& entry) { return entry.prompt.id == id; }) > 0;
}

std::vector<PromptRegistry::Prompt> PromptRegistry::pending() const {
    std::lock_guard lock(_mutex);
    std::vector<Prompt> prompts;
    prompts.reserve(_entries.size());
    for (const Entry& entry : _entries)
        prompts.push_back(entry.prompt);
    return prompts;
}

bool PromptRegistry::answer(std::uint64_t id, bool allow) {
    std::function<void(bool)> answer;
    bool found = false;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _entries.begin(); it != _entries.end(); ++it)
            if (it->prompt.id == id) {
                answer = std::move(it->answer);
                _entries.erase(it);
                found = true;
                break;
            }
    }
    if (answer)
        answer(allow);
    return found;
}

bool PromptRegistry::answerOldest(bool allow) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(_mutex);
        if (_entries.empty())
            return false;
        id = _entries.front().prompt.id;
    }
    return answer(id, allow);
}

} // namespace kl::ui
