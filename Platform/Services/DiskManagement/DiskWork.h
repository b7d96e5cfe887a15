#pragma once

// The inside of the disk management service: how an operation is planned, run and committed to the world.

#include "Platform/Foundation/Value.h"
#include "Platform/Services/DiskManagement/DMManager.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/World/DiskModel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kl::dm {

inline constexpr char kFaultService[] = "DiskManagement";

struct Outcome {
    int32_t mainError = 0;
    int32_t detailError = 0;
    std::optional<Dictionary> result;
};

// Changes of volume folders that can be undone until the disk's description is written: discarded folders
// are moved aside (one rename each) and removed only after the commit.
class FolderChanges {
public:
    explicit FolderChanges(const world::World& world)
        : _world(world) {}
    ~FolderChanges(); // rolls back unless committed
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // 0 or an errno.
    int discard(const std::filesystem::path& folder); // a missing folder is fine
    int make(const std::filesystem::path& folder);
    int move(const std::filesystem::path& from, const std::filesystem::path& to);
    void rollback();
    void commit(); // removes what was discarded

private:
    struct Change {
        enum class Kind { Discarded, Made, Moved } kind;
        std::filesystem::path from, to;
    };
    const world::World& _world;
    std::vector<Change> _changes;
    bool _done = false;
};

// What an operation does. `check` runs when the operation is asked for (its non-zero result is the
// immediate result) and again right before `commit`, which runs on a worker thread under the world's lock
// and writes the disk descriptions it changed.
struct OperationPlan {
    std::string faultName;
    DSDiskRef disk;       // named in the callbacks
    std::string busyDisk; // the physical disk it works on
    bool announcesStart = true;
    std::string message;
    std::function<int32_t(const world::DiskSet&)> check;
    std::function<Outcome(const world::World&, world::DiskSet&)> commit;
};

// Writes a disk's description and settles the folder changes: rolled back when the write fails.
Outcome saveAndSettle(const world::World& world, const world::DiskRecord& disk, FolderChanges& folders,
                      Dictionary result = {});

// The errno under a world error, if any.
int errnoOf(const Error& error);

// Moves a volume's contents between its store and a mount point; 0 or an error number.
int32_t changeMount(const world::World& world, const std::string& device, bool mount);

// A new volume, mounted under a free mount name, its (empty) contents folder made through `folders`.
// 0 or an errno.
int makeMountedVolume(const world::World& world, const world::DiskSet& set, FolderChanges& folders,
                      world::VolumeRecord& volume);

// The system volume cannot be changed, nor a disk that holds it.
bool holdsSystemVolume(const world::DiskRecord& disk);

// The session of a synchronous lookup and the disks it sees, after the operation's fault point: 0 or an error
// number.
int32_t prepareLookup(const std::shared_ptr<DMManager>& manager, std::string_view operation,
                      DSSessionRef& session, std::optional<world::DiskSet>& set);

} // namespace kl::dm
