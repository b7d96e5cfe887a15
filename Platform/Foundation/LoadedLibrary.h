#pragma once

#include <atomic>
#include <string>

namespace kl {

// A system library loaded when it is first needed rather than with the program, and never unloaded (a
// library that registers GObject types cannot be loaded twice in a process). A program linked with it gets
// the copy it has already.
class LoadedLibrary {
public:
    // Null, with the loader's reason in `problem`, when it cannot be loaded.
    static void* open(const char* soname, std::string& problem);

    // Looks the function up by its name; a missing one leaves `function` null and names itself in `missing`
    // (the first one only).
    template <typename Function>
    static void resolve(void* library, const char* name, Function& function, std::string& missing) {
        function = reinterpret_cast<Function>(symbol(library, name));
        if (function == nullptr && missing.empty())
            missing = name;
    }

    // The functions of `Table` from the library, loaded and looked up once for the process (`resolveAll`
    // calls resolve for each of them); null when the library cannot be loaded or lacks one, with the reason
    // in `problem` when given.
    template <typename Table>
    static const Table* functions(const char* soname, void (*resolveAll)(void* library, Table&, std::string&),
                                  std::string* problem = nullptr) {
        static std::string failure;
        static const Table* const table = [&]() -> const Table* {
            void* library = open(soname, failure);
            if (library == nullptr)
                return nullptr;
            static Table resolved;
            std::string missing;
            resolveAll(library, resolved, missing);
            if (!missing.empty()) {
                failure = std::string(soname) + " lacks " + missing;
                return nullptr;
            }
            published<Table>().store(&resolved, std::memory_order_release);
            return &resolved;
        }();
        if (problem)
            *problem = failure;
        return table;
    }

    // The functions once functions() has loaded them; null before, without loading anything.
    template <typename Table>
    static const Table* loaded() {
        return published<Table>().load(std::memory_order_acquire);
    }

private:
    template <typename Table>
    static std::atomic<const Table*>& published() {
        static std::atomic<const Table*> table{nullptr};
        return table;
    }

    static void* symbol(void* library, const char* name);
};

} // namespace kl
