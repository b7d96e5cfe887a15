/*
 * Keeps the list of prompts still waiting and hands each outcome to the callback stored with its
 * prompt. Adding appends an entry under _mutex. Accepting, cancelling and answering, by id or by
 * oldest, all end in finish(), which takes the entry out and then runs its callback. Observers are
 * told of each change only after _mutex is released, because it is not recursive and a callback
 * may call back in here. Entries are only ever appended, so the first match in a scan is the
 * oldest.
 */
#include "Platform/UI/PromptRegistry.h"

#include "Platform/UI/Window.h"

#include <algorithm>

namespace kl::ui {

PromptRegistry& PromptRegistry::shared() {
    static PromptRegistry registry;
    return registry;
}

std::uint64_t PromptRegistry::add(int windowNumber, std::string title, std::string message,
                                  std::function<void(bool)> answer) {
    Request request;
    request.windowNumber = windowNumber;
    request.title = std::move(title);
    request.message = std::move(message);
    // Adapts the yes/no callback to the general form: any engaged value, even an empty map, means
    // allowed, and nullopt means denied.
    return add(std::move(request), [answer = std::move(answer)](std::optional<Values> values) {
        if (answer)
            answer(values.has_value());
    });
}

std::uint64_t PromptRegistry::add(Request request, Answer answer) {
    for (Field& field : request.fields)
        if (field.secret)
            field.value.clear();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(_mutex);
        Entry entry;
        // Ids start at 1, so the default id of 0 in Prompt never names an entry.
        entry.prompt.id = _nextID++;
        entry.prompt.windowNumber = request.windowNumber;
        entry.prompt.title = std::move(request.title);
        entry.prompt.message = std::move(request.message);
        // Drawn while _mutex is held, so entries are numbered in the sequence in which they are
        // appended.
        entry.prompt.order = nextPresentationOrder();
        entry.prompt.kind = request.kind;
        entry.prompt.fields = std::move(request.fields);
        entry.answer = std::move(answer);
        _entries.push_back(std::move(entry));
        // Read before the lock is released, since another thread could then remove the entry or
        // make the vector reallocate.
        id = _entries.back().prompt.id;
    }
    notifyObservers();
    return id;
}

bool PromptRegistry::remove(std::uint64_t id) {
    bool removed = false;
    {
        std::lock_guard lock(_mutex);
        removed = std::erase_if(_entries, [id](const Entry& entry) { return entry.prompt.id == id; }) > 0;
    }
    if (removed)
        notifyObservers();
    return removed;
}

std::vector<PromptRegistry::Prompt> PromptRegistry::pending() const {
    std::lock_guard lock(_mutex);
    std::vector<Prompt> prompts;
    prompts.reserve(_entries.size());
    for (const Entry& entry : _entries)
        prompts.push_back(entry.prompt);
    return prompts;
}

std::optional<PromptRegistry::Prompt> PromptRegistry::oldest(Kind kind) const {
    std::lock_guard lock(_mutex);
    for (const Entry& entry : _entries)
        if (entry.prompt.kind == kind)
            return entry.prompt;
    return std::nullopt;
}

// An empty `kind` matches every entry.
std::optional<std::uint64_t> PromptRegistry::oldestID(std::optional<Kind> kind) const {
    std::lock_guard lock(_mutex);
    for (const Entry& entry : _entries)
        if (!kind || entry.prompt.kind == *kind)
            return entry.prompt.id;
    return std::nullopt;
}

// A null `accepted` cancels. The entry is erased under the same lock that found it, so of two
// threads finishing one id, only one gets the callback and the other gets false.
bool PromptRegistry::finish(std::uint64_t id, const Values* accepted) {
    Answer answer;
    std::optional<Values> values;
    {
        std::lock_guard lock(_mutex);
        const auto it = std::find_if(_entries.begin(), _entries.end(),
                                     [id](const Entry& entry) { return entry.prompt.id == id; });
        if (it == _entries.end())
            return false;
        if (accepted) {
            // Exactly the prompt's fields, so that an answer never learns of a name it did not ask for.
            values.emplace();
            // With user proposed as "guest" and an empty password, accepting {password: "x",
            // other: "y"} yields {user: "guest", password: "x"}.
            for (const Field& field : it->prompt.fields) {
                const auto given = accepted->find(field.name);
                (*values)[field.name] = given != accepted->end() ? given->second : field.value;
            }
        }
        answer = std::move(it->answer);
        _entries.erase(it);
    }
    // Before the answer runs, so observers see this prompt go before any prompt the answer adds.
    notifyObservers();
    // Outside the lock: the answer may register the next prompt at once.
    if (answer)
        answer(std::move(values));
    return true;
}

bool PromptRegistry::answer(std::uint64_t id, bool allow) {
    // Empty but not null: finish() treats it as acceptance and falls back to each field's own
    // value.
    const Values none;
    return finish(id, allow ? &none : nullptr);
}

bool PromptRegistry::answerOldest(bool allow) {
    const auto id = oldestID(std::nullopt);
    return id && answer(*id, allow);
}

bool PromptRegistry::answerOldest(Kind kind, bool allow) {
    const auto id = oldestID(kind);
    return id && answer(*id, allow);
}

bool PromptRegistry::accept(std::uint64_t id, const Values& values) {
    return finish(id, &values);
}

bool PromptRegistry::acceptOldest(Kind kind, const Values& values) {
    const auto id = oldestID(kind);
    return id && accept(*id, values);
}

bool PromptRegistry::cancel(std::uint64_t id) {
    return finish(id, nullptr);
}

std::uint64_t PromptRegistry::addObserver(std::function<void()> changed) {
    std::lock_guard lock(_observerMutex);
    const std::uint64_t id = _nextObserverID++;
    _observers.emplace_back(id, std::move(changed));
    return id;
}

void PromptRegistry::removeObserver(std::uint64_t id) {
    std::lock_guard lock(_observerMutex);
    std::erase_if(_observers, [id](const auto& observer) { return observer.first == id; });
}

void PromptRegistry::notifyObservers() {
    std::lock_guard lock(_observerMutex);
    // By id: an observer may add or remove observers, and one removed meanwhile is not called.
    std::vector<std::uint64_t> ids;
    for (const auto& observer : _observers)
        ids.push_back(observer.first);
    // If ids are 1, 2, 3 and observer 1 removes 2, the lookup skips 2 and still calls 3. One added
    // during the round waits for the next change.
    for (const std::uint64_t id : ids) {
        const auto found = std::find_if(_observers.begin(), _observers.end(),
                                        [id](const auto& observer) { return observer.first == id; });
        if (found == _observers.end() || !found->second)
            continue;
        // Called through a copy, because the callback may remove itself or grow the vector,
        // destroying the stored function while it runs.
        const auto changed = found->second;
        changed();
    }
}

} // namespace kl::ui
