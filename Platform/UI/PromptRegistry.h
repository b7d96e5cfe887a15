#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kl::ui {

// Prompts that wait on the user outside any view tree, such as an administrator authorization attached to
// a window or the sign-in dialog of a network server. The service that shows one registers it here, so
// that the headless screen can show it and a script or test can answer it ("auth allow", "signin …"); a
// real back end answers through its own dialog and then removes the entry. Safe from any thread; answers
// are delivered on the answering thread, outside the lock.
class PromptRegistry {
public:
    enum class Kind {
        authorization, // allow or deny, no fields
        signIn,        // a user name and a password
    };

    // A text the prompt asks for. A secret field never carries a value in the registry: what the user
    // types goes to the answer alone.
    struct Field {
        std::string name;  // the key of the answer's value: "user", "password"
        std::string label; // what the dialog shows beside it
        std::string value; // the proposed value; always empty for a secret
        bool secret = false;
    };
    using Values = std::map<std::string, std::string>; // field name → what was entered

    struct Prompt {
        std::uint64_t id = 0;
        int windowNumber = 0; // the window it is attached to; 0 for none
        std::string title;
        std::string message;
        std::uint64_t order = 0; // presentation order, shared with the screen's layers
        Kind kind = Kind::authorization;
        std::vector<Field> fields;
    };

    struct Request {
        Kind kind = Kind::authorization;
        int windowNumber = 0;
        std::string title;
        std::string message;
        std::vector<Field> fields;
    };
    // Called at most once: with a value for every field when accepted (allowed), nullopt when cancelled
    // (denied).
    using Answer = std::function<void(std::optional<Values> values)>;

    static PromptRegistry& shared();

    // An authorization prompt. `answer` is called at most once, with true to allow.
    std::uint64_t add(int windowNumber, std::string title, std::string message,
                      std::function<void(bool)> answer);
    // Any kind of prompt.
    std::uint64_t add(Request request, Answer answer);
    // Withdraws a prompt without answering it (the service ended it itself); false when it was not pending.
    bool remove(std::uint64_t id);

    std::vector<Prompt> pending() const; // oldest first
    std::optional<Prompt> oldest(Kind kind) const;

    // Answers that prompt, or the oldest of any kind; false when there is none. Allowing a prompt with
    // fields accepts their proposed values; denying cancels it.
    bool answer(std::uint64_t id, bool allow);
    bool answerOldest(bool allow);
    bool answerOldest(Kind kind, bool allow);
    // Accepts that prompt with these values; a field left out keeps its proposed value, a name the
    // prompt has no field for is ignored. False when it is not pending.
    bool accept(std::uint64_t id, const Values& values);
    bool acceptOldest(Kind kind, const Values& values);
    // Cancels (denies) it; false when it is not pending.
    bool cancel(std::uint64_t id);

    // Calls `changed` after every prompt that comes or goes, on the thread that made the change and outside
    // the lock, so that a window shows a prompt when it comes instead of looking for one. Removed by the
    // id it returns; after removeObserver returns, the callback is not running and will not run.
    std::uint64_t addObserver(std::function<void()> changed);
    void removeObserver(std::uint64_t id);

private:
    struct Entry {
        Prompt prompt;
        Answer answer;
    };
    // Takes the entry out and calls its answer outside the lock.
    bool finish(std::uint64_t id, const Values* accepted);
    std::optional<std::uint64_t> oldestID(std::optional<Kind> kind) const;
    void notifyObservers();

    mutable std::mutex _mutex;
    std::vector<Entry> _entries;
    std::uint64_t _nextID = 1;
    // Its own lock, held while observers run, so that removing one waits for a call in progress.
    std::recursive_mutex _observerMutex;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> _observers;
    std::uint64_t _nextObserverID = 1;
};

} // namespace kl::ui
