#pragma once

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

private:
    static void* symbol(void* library, const char* name);
};

} // namespace kl
