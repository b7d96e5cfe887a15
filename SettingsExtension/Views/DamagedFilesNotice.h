#pragma once

#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

#include <string>
#include <vector>

namespace kl {

// Shown over the destinations while a file of the world or of the backup settings cannot be read: what is
// damaged, by name, instead of a screen that looks empty.
struct DamagedFilesNotice {
    std::vector<std::string> damage; // one sentence per file, naming it

    ui::Node body(ui::Context& context) const;
    bool operator==(const DamagedFilesNotice&) const = default;
};

} // namespace kl
