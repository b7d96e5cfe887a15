#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kl::ui {

// Prompts that wait on the user outside any view tree, such as an administrator authorization attached to
// a window. The service that shows one registers it here, so that the headless screen can show it and a
// script or test can answer it ("auth allow"); a real back end answers through its own dialog and then
// removes the entry. Safe from any thread; answers are delivered on the answering thread, outside the lock.
class PromptRegistry {
public:
    struct Prompt {
        std::uint64_t id = 0;
        int windowNumber = 0; // the window it is attached to; 0 for none
        std::string title;
        std::string message;
        std::uint64_t order = 0; // presentation order, shared with the screen's layers
    };

    static PromptRegistry& shared();

    // `answer` is called at most once, with true to allow.
    std::uint64_t add(int windowNumber, std::string title, std::string message,
                      std::function<void(bool)> answer);
    // Withdraws a prompt without answering it (the service ended it itself); false when it was not pending.
    bool remove(std::uint64_t id);

    std::vector<Prompt> pending() const; // oldest first
    // Answers that prompt, or the oldest; false when there is none.
    bool answer(std::uint64_t id, bool allow);
    bool answerOldest(bool allow);

private:
    struct Entry {
        Prompt prompt;
        std::function<void(bool)> answer;
    };
    mutable std::mutex _mutex;
    std::vector<Entry> _entries;
    std::uint64_t _nextID = 1;
};

} // namespace kl::ui
