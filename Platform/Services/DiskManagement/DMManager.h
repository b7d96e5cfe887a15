#pragma once

#include "Platform/Services/DiskManagement/DMAsyncDelegate.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Result keys of the operations.
inline constexpr char kDMNewMapEntriesDSDiskRefsKey[] = "NewMapEntriesDSDiskRefs"; // array of device names
inline constexpr char kDMNewDiskIdentifierKey[] = "NewDiskIdentifier";             // device name
inline constexpr char kDMNewDiskDSDiskRefKey[] = "NewDiskDSDiskRef";               // device name

enum class DMPartitionScheme { GPT, MBR };

namespace kl::dm {
struct OperationPlan;
}

// The disk management manager: runs disk operations of its default session's world and reports them to its
// delegate. Operations return at once: non-zero means the operation did not start and no callback follows;
// 0 means the callbacks will come. Safe to call from any thread.
class DMManager : public std::enable_shared_from_this<DMManager> {
public:
    // Null when the manager cannot be made (fault: DiskManagement managerCreate).
    static std::shared_ptr<DMManager> create();

    DSSessionRef defaultDSSession() const;
    void setDefaultDSSession(DSSessionRef session);
    // The delegate is held weakly, as a delegate is.
    std::shared_ptr<DMAsyncDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<DMAsyncDelegate>& delegate);
    // Releases the manager: no callback is delivered afterwards, also of operations still running.
    void done();
    bool isDone() const;

    // Replaces the partition map of the disk that holds `disk` (any device on it) with `scheme` and one
    // volume of `personality` named `name` over the whole disk; GPT adds the usual EFI partition first.
    // Every volume on the disk is lost. Result: kDMNewMapEntriesDSDiskRefsKey, the new partitions in map
    // order (the last is the new volume's partition; with a container personality, its physical store).
    // Faults: DiskManagement partition (finishes with the error), partition.start (immediate).
    int32_t partitionDisk(const DSDiskRef& disk, DMPartitionScheme scheme, std::string_view personality,
                          std::string_view name);

    // Erases a volume (or a free partition) with a new file system: its contents are discarded and it gets a
    // new UUID. A container personality on a partition makes a container with one volume on it; a volume in
    // a container keeps a container personality. Result: kDMNewDiskIdentifierKey, the erased device.
    // Faults: DiskManagement erase, erase.start.
    int32_t eraseVolume(const DSDiskRef& disk, std::string_view name, std::string_view personality);

    std::string description() const { return "<DMManager>"; }

    // For the operation classes of this service.
    int32_t start(kl::dm::OperationPlan plan);
    // An operation of a machine session: `problem` is the result of its checks (non-zero: it does not
    // start); `work` runs on a worker thread.
    int32_t startOnMachine(const DSDiskRef& disk, std::string message, int32_t problem,
                           std::function<int32_t(kl::dm::DiskBackend&, kl::Dictionary&, std::string&)> work,
                           bool announcesStart = true);
    void deliver(std::function<void(DMAsyncDelegate&)> callback);

private:
    DMManager() = default;

    mutable std::mutex _mutex;
    DSSessionRef _session;
    std::weak_ptr<DMAsyncDelegate> _delegate;
    bool _done = false;
};
