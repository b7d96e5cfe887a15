#pragma once

#include <string_view>

namespace kl {

// Recorded on every spawned task and inherited by the tasks it awaits; the shared pool and the main actor
// run jobs in order and do not look at it yet.
enum class TaskPriority { userInitiated, medium, utility, background };

inline constexpr TaskPriority kDefaultTaskPriority = TaskPriority::medium;

constexpr std::string_view taskPriorityName(TaskPriority priority) {
    switch (priority) {
    case TaskPriority::userInitiated:
        return "userInitiated";
    case TaskPriority::medium:
        return "default";
    case TaskPriority::utility:
        return "utility";
    case TaskPriority::background:
        return "background";
    }
    return "unknown";
}

} // namespace kl
