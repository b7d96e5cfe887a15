#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl {

// A dictionary whose iteration order is an order of its own (the order entries were inserted in), not the
// keys': the framework inserts in display order, so iterating is displaying.
template <class Key, class Value>
class SortedDictionary {
public:
    using Entry = std::pair<Key, Value>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    SortedDictionary() = default;

    size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }

    // The value under the key, or null.
    template <class K>
    const Value* find(const K& key) const {
        auto it =
            std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
        return it == _entries.end() ? nullptr : &it->second;
    }
    template <class K>
    Value* find(const K& key) {
        auto it =
            std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
        return it == _entries.end() ? nullptr : &it->second;
    }
    template <class K>
    std::optional<Value> operator[](const K& key) const {
        if (const Value* value = find(key))
            return *value;
        return std::nullopt;
    }
    template <class K>
    bool contains(const K& key) const {
        return find(key) != nullptr;
    }

    // Replaces the value of an existing key in place; a new key goes at the end.
    void set(Key key, Value value) {
        if (Value* existing = find(key))
            *existing = std::move(value);
        else
            _entries.emplace_back(std::move(key), std::move(value));
    }
    bool erase(const Key& key) {
        auto it =
            std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
        if (it == _entries.end())
            return false;
        _entries.erase(it);
        return true;
    }

    std::vector<Key> keys() const {
        std::vector<Key> result;
        result.reserve(_entries.size());
        for (const auto& entry : _entries)
            result.push_back(entry.first);
        return result;
    }
    std::vector<Value> values() const {
        std::vector<Value> result;
        result.reserve(_entries.size());
        for (const auto& entry : _entries)
            result.push_back(entry.second);
        return result;
    }

    // Equal entries in the same order.
    bool operator==(const SortedDictionary&) const = default;

private:
    std::vector<Entry> _entries;
};

} // namespace kl
