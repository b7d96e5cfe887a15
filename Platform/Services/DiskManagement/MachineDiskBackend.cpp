/*
 * Shows the machine's block devices, as udisks2 reports them, as disk management descriptions, and
 * mounts, unmounts, ejects, partitions and erases them. One thread owns the udisks2 client and its
 * GLib loop: public methods hand it work through State::onLoop and wait, while the D-Bus calls
 * that change a disk run on the caller's thread. A name with "@" means a container or one of its
 * volumes; these go through MachineContainer and can be described while their ext4 store is
 * mounted. Mounting, unmounting and formatting then wait for the client to show the new state.
 * connect() comes first, since it loads the library.
 */
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/LoadedLibrary.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DMManager.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"
#include "Platform/Services/DiskManagement/MachineTool.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <list>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <udisks/udisks.h>
#include <unistd.h>
#include <utility>

namespace kl::dm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTag = "DiskManagement";

// libudisks2 (and the GIO and GObject it brings) is loaded when a program first connects to the machine's
// disks, not with every program that could: a pane on a world never maps it.
#define KL_UDISKS_FUNCTIONS(X)                                                                               \
    X(g_dbus_error_get_remote_error)                                                                         \
    X(g_dbus_interface_get_object)                                                                           \
    X(g_dbus_object_manager_client_get_name_owner)                                                           \
    X(g_dbus_object_manager_get_object)                                                                      \
    X(g_dbus_object_manager_get_objects)                                                                     \
    X(g_object_ref)                                                                                          \
    X(g_object_unref)                                                                                        \
    X(g_signal_connect_data)                                                                                 \
    X(g_signal_handler_disconnect)                                                                           \
    X(g_type_check_instance_cast)                                                                            \
    X(udisks_block_call_format_sync)                                                                         \
    X(udisks_block_get_device)                                                                               \
    X(udisks_block_get_drive)                                                                                \
    X(udisks_block_get_hint_ignore)                                                                          \
    X(udisks_block_get_id_label)                                                                             \
    X(udisks_block_get_id_type)                                                                              \
    X(udisks_block_get_id_usage)                                                                             \
    X(udisks_block_get_id_uuid)                                                                              \
    X(udisks_block_get_read_only)                                                                            \
    X(udisks_block_get_size)                                                                                 \
    X(udisks_client_get_object_manager)                                                                      \
    X(udisks_client_get_partitions)                                                                          \
    X(udisks_client_new_sync)                                                                                \
    X(udisks_client_peek_object)                                                                             \
    X(udisks_client_settle)                                                                                  \
    X(udisks_drive_call_eject_sync)                                                                          \
    X(udisks_drive_get_connection_bus)                                                                       \
    X(udisks_drive_get_ejectable)                                                                            \
    X(udisks_drive_get_model)                                                                                \
    X(udisks_drive_get_removable)                                                                            \
    X(udisks_drive_get_vendor)                                                                               \
    X(udisks_filesystem_call_mount_sync)                                                                     \
    X(udisks_filesystem_call_unmount_sync)                                                                   \
    X(udisks_filesystem_get_mount_points)                                                                    \
    X(udisks_loop_call_delete_sync)                                                                          \
    X(udisks_loop_get_backing_file)                                                                          \
    X(udisks_object_get_type)                                                                                \
    X(udisks_object_peek_block)                                                                              \
    X(udisks_object_peek_drive)                                                                              \
    X(udisks_object_peek_filesystem)                                                                         \
    X(udisks_object_peek_loop)                                                                               \
    X(udisks_object_peek_partition)                                                                          \
    X(udisks_object_peek_partition_table)                                                                    \
    X(udisks_partition_get_number)                                                                           \
    X(udisks_partition_get_table)                                                                            \
    X(udisks_partition_table_call_create_partition_and_format_sync)                                          \
    X(udisks_partition_table_get_type_)

// One pointer for each name in the list above, with the function's type taken by decltype from the
// udisks2 headers, so building needs the headers and the library is looked for at run time. The
// members carry the functions' own names, which lets a call through udisks() read like the direct
// one.
struct UDisksLibrary {
// The leading :: means the library's global function, not the member of the same name being
// declared.
#define KL_DECLARE(name) decltype(&::name) name = nullptr;
    KL_UDISKS_FUNCTIONS(KL_DECLARE)
#undef KL_DECLARE
};

// Looks each function up by its own spelling (#name) and stores it in the member of that name. The
// list that declares the members also drives this lookup, so a function added to the list gets
// both.
void resolveUDisks(void* library, UDisksLibrary& functions, std::string& missing) {
#define KL_RESOLVE(name) LoadedLibrary::resolve(library, #name, functions.name, missing);
    KL_UDISKS_FUNCTIONS(KL_RESOLVE)
#undef KL_RESOLVE
}

// The library, loaded on the first connection; null, with the reason, when it cannot be.
const UDisksLibrary* loadUDisks(std::string* problem = nullptr) {
    // The soname with its ABI number is what an ordinary installation has; the plain .so name
    // usually comes with the development files.
    return LoadedLibrary::functions<UDisksLibrary>("libudisks2.so.0", resolveUDisks, problem);
}

// Only once connect() has loaded it.
const UDisksLibrary& udisks() {
    // connect() gives no backend when loading fails, which is what lets the methods dereference
    // this without a test.
    return *LoadedLibrary::loaded<UDisksLibrary>();
}

// Does what the UDISKS_OBJECT macro does, but through the loaded table: the macro itself would
// need g_type_check_instance_cast and udisks_object_get_type as linked symbols. Null stays null,
// and no reference is added.
UDisksObject* asUDisksObject(gpointer instance) {
    return instance ? reinterpret_cast<UDisksObject*>(udisks().g_type_check_instance_cast(
                          static_cast<GTypeInstance*>(instance), udisks().udisks_object_get_type()))
                    : nullptr;
}

// A plain pointer cast without a run-time check: callers pass block and partition proxies of the
// client, which implement this interface.
GDBusInterface* asDBusInterface(gpointer instance) {
    return static_cast<GDBusInterface*>(instance);
}

// The client hands out its object manager as the GDBusObjectManager interface, while the name
// owner connect() asks for belongs to the client class behind it.
GDBusObjectManagerClient* asObjectManagerClient(gpointer instance) {
    return static_cast<GDBusObjectManagerClient*>(instance);
}
// Where a file system holds the running system: nothing on a disk that has one of these is changed.
constexpr std::string_view kSystemMountPoints[] = {"/", "/usr", "/boot", "/boot/efi", "/var", "/home"};

// Owns one reference to a GObject and drops it at the end of the scope. It takes over a reference
// the caller already has and adds none, so results passed with ownership, such as objectFor's, may
// go in directly, while a borrowed pointer needs g_object_ref first. It cannot be copied, because
// two owners would drop the same reference twice.
template <typename T>
struct GObjectPtr {
    T* object = nullptr;
    GObjectPtr() = default;
    explicit GObjectPtr(T* taken)
        : object(taken) {}
    ~GObjectPtr() {
        if (object)
            udisks().g_object_unref(object);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    T* get() const { return object; }
};

// A udisks2 getter may return null for a property that is not there; as an empty string it can be
// compared and joined without a test.
std::string text(const gchar* value) {
    return value ? std::string(value) : std::string();
}

// The lambda takes an unsigned char because toupper is undefined for negative values, which the
// bytes of a UTF-8 character are where char is signed.
std::string upper(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return value;
}

// Both "/dev/sda1" and "sda1" give "sda1", so callers may use either form. Just this one prefix is
// removed: "/dev/mapper/x" gives "mapper/x".
std::string withoutDev(std::string_view device) {
    if (device.substr(0, 5) == "/dev/")
        device.remove_prefix(5);
    return std::string(device);
}

// The world's personalities for what the machine's file systems mean to the preparation; the real type
// stays in VolumeKind.
std::string personalityOf(const std::string& type) {
    if (type == "vfat")
        return "FAT32";
    if (type == "exfat")
        return "ExFAT";
    if (type == "ext2" || type == "ext3" || type == "ext4" || type == "btrfs" || type == "xfs")
        return "Case-sensitive Plank Journaled";
    // Another type, ntfs for one, has no counterpart; describe then stores an empty personality
    // next to the real type.
    return {};
}

// Whatever is not one of these three counts as case-sensitive, an empty or unknown type included.
bool caseSensitive(const std::string& type) {
    return type != "vfat" && type != "exfat" && type != "ntfs";
}

// The file system udisks2 makes for a personality, or empty for one it cannot make.
std::string formatTypeFor(std::string_view personality) {
    // Compared in capitals, so "ExFAT" and "exfat" mean the same.
    std::string wanted = upper(std::string(personality));
    if (wanted == "FAT32")
        return "vfat";
    if (wanted == "EXFAT")
        return "exfat";
    // Journaled and container personalities both become ext4. What makes a container of it is
    // isContainerPersonality, which the formatting methods ask after the format to run
    // makeContainer.
    if (wanted == "PLANK JOURNALED" || wanted == "CASE-SENSITIVE PLANK JOURNALED" || wanted == "BRAMBLE" ||
        wanted == "CASE-SENSITIVE BRAMBLE")
        return "ext4";
    return {};
}

// A label the file system takes: ext4 keeps 16 bytes, FAT 11; cut on a character boundary.
std::string labelFor(const std::string& type, std::string_view name) {
    const size_t limit = type == "vfat" ? 11 : type == "ext4" ? 16 : 255;
    std::string label(name.substr(0, std::min(name.size(), limit)));
    // name[label.size()] is the first byte cut off; when it is a UTF-8 continuation byte
    // (10xxxxxx), the cut lies inside a character and the label gives up one more byte.
    // "Reisefotosü" has 12 bytes: for vfat the first cut keeps 11, the next byte 0xBC is a
    // continuation, so one is dropped; byte 10 is then 0xC3, a first byte, and "Reisefotos"
    // remains.
    while (label.size() < name.size() && !label.empty() &&
           (static_cast<unsigned char>(name[label.size()]) & 0xC0) == 0x80)
        label.pop_back();
    return label;
}

// The rule for a single path component: 1 to 255 bytes, neither "." nor "..", without a slash or a
// NUL. Bytes are counted, not characters.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

// What a format with this personality and name would be refused for; 0 when neither is wrong.
int32_t formatProblem(std::string_view personality, std::string_view name) {
    // The personality is looked at first, so when both are wrong the caller hears of the
    // personality.
    if (formatTypeFor(personality).empty())
        return kDMErrorUnknownPersonality;
    return validName(name) ? 0 : kDMErrorInvalidName;
}

// Turns the GError of a failed udisks2 call into a disk management number and puts its message in
// `detail`. A null error leaves `detail` as it was. The error stays the caller's, who clears it
// afterwards.
int32_t errorNumber(const GError* error, std::string& detail) {
    if (!error)
        return kDMErrorWriteFailed;
    detail = text(error->message);
    // Gives the D-Bus name of an error that came from the service and null for one raised on this
    // side. Null becomes an empty name here, matches nothing below and ends as
    // kDMErrorWriteFailed.
    gchar* remote = udisks().g_dbus_error_get_remote_error(error);
    const std::string name = text(remote);
    g_free(remote);
    // Only the end of the name is compared: "org.freedesktop.UDisks2.Error.AlreadyMounted" matches
    // by its last part, and the dot keeps a longer word with the same ending from matching.
    if (name.ends_with(".AlreadyMounted"))
        return kDMErrorAlreadyMounted;
    if (name.ends_with(".NotMounted"))
        return kDMErrorNotMounted;
    if (name.ends_with(".DeviceBusy"))
        return kDMErrorDiskBusy;
    // A refusal comes in three forms: denied, denied unless the user authenticates, and the
    // authentication dialog dismissed. They share one number, the one a file system of the running
    // system is refused with.
    if (name.ends_with(".NotAuthorized") || name.ends_with(".NotAuthorizedCanObtain") ||
        name.ends_with(".NotAuthorizedDismissed"))
        return kDMErrorVolumeInUse;
    // The object or its interface has left the bus, as when a disk is unplugged between the lookup
    // and the call.
    if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod")
        return kDMErrorDiskNotFound;
    return kDMErrorWriteFailed;
}

// False also when the key is missing or its value is no boolean.
bool boolOf(const Dictionary& dictionary, std::string_view key) {
    const Value* value = dictionary.find(key);
    return value && value->boolean().value_or(false);
}

// Both names must also be known to formatTypeFor, and as ext4: formatProblem refuses a personality
// it does not know before a container is made, and makeContainer works on ext4.
bool isContainerPersonality(std::string_view personality) {
    const std::string wanted = upper(std::string(personality));
    return wanted == "BRAMBLE" || wanted == "CASE-SENSITIVE BRAMBLE";
}

// "loop0p1@" (the container of loop0p1) and "loop0p1@UUID" (one of its volumes).
struct ContainerName {
    std::string store;
    std::optional<std::string> volume; // absent: the container itself
};
// Splits at the first "@": "/dev/loop0p1@AB12" gives the store "loop0p1" and the volume "AB12",
// "loop0p1@" the store alone. Without an "@" there is no result, which is how callers tell a plain
// device from a container name. This looks at the text alone; whether either exists is for
// describe to find out.
std::optional<ContainerName> containerName(std::string_view device) {
    const std::string name = withoutDev(device);
    const auto at = name.find('@');
    if (at == std::string::npos)
        return std::nullopt;
    ContainerName parsed{name.substr(0, at), std::nullopt};
    if (at + 1 < name.size())
        parsed.volume = name.substr(at + 1);
    return parsed;
}

// The empty a{sv} that udisks2 methods take as options. The variant is floating and the call it is
// passed to takes it over, so a new one is made for each call and nobody frees it.
GVariant* emptyOptions() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    return g_variant_builder_end(&builder);
}

} // namespace

namespace {
// One mutex for the loops of all backends in the process. onLoop takes it on the handing side and
// again on the loop's side, which orders the two; no lasting state is guarded by it.
std::mutex& loopHandoffMutex() {
    static std::mutex mutex;
    return mutex;
}
} // namespace

namespace {
// The user of MachineDiskBackend::MountingFor on this thread; empty: the caller's own mounts.
thread_local std::string mountingFor;
} // namespace

// Keeps the thread's former user while setting the new one, so scopes can nest: after an inner
// scope for B inside one for A, the destructor puts A back.
MachineDiskBackend::MountingFor::MountingFor(std::string user)
    : _previous(std::exchange(mountingFor, std::move(user))) {}

// Has to run on the thread that made the object, since mountingFor is separate for each thread.
// Scopes on one thread must end in the reverse order of their start.
MachineDiskBackend::MountingFor::~MountingFor() {
    mountingFor = std::move(_previous);
}

// What the loop's thread and the calling threads share. The context and the loop are made before
// the thread starts and released after it is joined; the client is made and released on the thread
// itself. The thread and the signal handler hold a plain pointer to this object, so it must
// outlast the thread.
struct MachineDiskBackend::State {
    // May be null; addVolume then uses the shared system keychain.
    std::shared_ptr<SystemKeychainConfig> keychain;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    UDisksClient* client = nullptr;
    std::thread thread;
    // Needed to disconnect notify() before the client is released.
    gulong changedHandler = 0;

    std::mutex observersMutex;
    // Guarded by observersMutex. Shared pointers let notify() work on a copy while an entry is
    // removed, and they give an entry an identity to be removed by, since function objects cannot
    // be compared with each other.
    std::list<std::shared_ptr<Observer>> observers;

    // Runs `work` on the loop's thread and waits for it: the client's objects are the loop's.
    template <typename F>
    auto onLoop(F work) -> decltype(work()) {
        using Result = decltype(work());
        // On the loop's own thread, queueing the work and waiting would block the one thread that
        // can run it. Observers, which are called on this thread, can therefore use methods that
        // go through onLoop.
        if (std::this_thread::get_id() == thread.get_id())
            return work();
        // GLib hands the task over inside its own uninstrumented code; the mutex, made before any loop's
        // thread, also says so to the race checker (the loop's lock follows this thread's unlock). The loop
        // lets it go before the task runs: a task that steps the client (udisks().udisks_client_settle) runs
        // the tasks other threads handed over meanwhile, on this same thread.
        struct Handoff {
            std::packaged_task<Result()> task;
        };
        // Stays on this thread's stack, and the work may capture the caller's locals by reference,
        // because future.get() below waits for the task.
        Handoff handoff;
        std::future<Result> future;
        {
            std::lock_guard lock(loopHandoffMutex());
            handoff.task = std::packaged_task<Result()>(std::move(work));
            future = handoff.task.get_future();
        }
        // Queues the call as a source of the loop's context, which GLib runs directly only for a
        // thread that owns the context or has it as its default. It is therefore kept even when it
        // arrives before g_main_loop_run has begun.
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                { const std::lock_guard lock(loopHandoffMutex()); }
                // The packaged task catches what the work throws and future.get() throws it again
                // on the calling thread, so no exception passes through GLib's C frames.
                static_cast<Handoff*>(data)->task();
                // Once only: a second round would use a hand-over that is gone from the caller's
                // stack by then.
                return G_SOURCE_REMOVE;
            },
            &handoff, nullptr);
        return future.get();
    }

    // On the loop: the object of a block device by its kernel name.
    UDisksObject* objectFor(std::string_view device) {
        const std::string path = "/dev/" + withoutDev(device);
        // The list holds a reference to each object and gives them up when it is freed below. The
        // match gets one more, which passes to the caller, who keeps it in a GObjectPtr. The
        // result is null when no device fits.
        GList* objects =
            udisks().g_dbus_object_manager_get_objects(udisks().udisks_client_get_object_manager(client));
        UDisksObject* found = nullptr;
        for (GList* item = objects; item; item = item->next) {
            auto* object = asUDisksObject(item->data);
            UDisksBlock* block = udisks().udisks_object_peek_block(object);
            // A loop device without its file (detached) stays a block device of size 0: no disk.
            if (!found && block && udisks().udisks_block_get_size(block) > 0 &&
                text(udisks().udisks_block_get_device(block)) == path)
                found = asUDisksObject((udisks().g_object_ref)(object));
        }
        g_list_free_full(objects, udisks().g_object_unref);
        return found;
    }

    // Empty for a null block, so the result of wholeBlock can be passed on without a test.
    static std::string nameOf(UDisksBlock* block) {
        return block ? withoutDev(text(udisks().udisks_block_get_device(block))) : std::string();
    }

    // On the loop: the whole disk's block of a block.
    UDisksBlock* wholeBlock(UDisksObject* object) {
        // An object that is no partition is its own whole disk. The result is borrowed from the
        // client, and null when the partition's disk is not among its objects.
        UDisksPartition* partition = udisks().udisks_object_peek_partition(object);
        if (!partition)
            return udisks().udisks_object_peek_block(object);
        // A partition's table property is the D-Bus path of the object that carries the partition
        // table, which is the disk.
        UDisksObject* table =
            udisks().udisks_client_peek_object(client, udisks().udisks_partition_get_table(partition));
        return table ? udisks().udisks_object_peek_block(table) : nullptr;
    }

    // Gives borrowed pointers: the list's references are dropped before the return and the
    // client's object manager keeps the objects. Callers use them up within the same task on the
    // loop. A disk without a partition table gives an empty vector.
    std::vector<UDisksObject*> partitionsOf(UDisksObject* whole) {
        std::vector<UDisksObject*> partitions;
        UDisksPartitionTable* table = udisks().udisks_object_peek_partition_table(whole);
        if (!table)
            return partitions;
        GList* list = udisks().udisks_client_get_partitions(client, table);
        for (GList* item = list; item; item = item->next)
            partitions.push_back(
                asUDisksObject(udisks().g_dbus_interface_get_object(asDBusInterface(item->data))));
        g_list_free_full(list, udisks().g_object_unref);
        // Ordered by partition number, so that sda2 comes before sda10, which a sort by name would
        // turn round. The order shows in devices() and in the entries partitionDiskGPT returns.
        std::sort(partitions.begin(), partitions.end(), [](UDisksObject* a, UDisksObject* b) {
            return udisks().udisks_partition_get_number(udisks().udisks_object_peek_partition(a)) <
                   udisks().udisks_partition_get_number(udisks().udisks_object_peek_partition(b));
        });
        return partitions;
    }

    // Empty for an object without a file system as well as for one that is not mounted. The list
    // ends with a null pointer, and one file system can be mounted in several places.
    static std::vector<std::string> mountPoints(UDisksObject* object) {
        std::vector<std::string> points;
        if (UDisksFilesystem* filesystem = udisks().udisks_object_peek_filesystem(object))
            if (const gchar* const* list = udisks().udisks_filesystem_get_mount_points(filesystem))
                for (; *list; ++list)
                    points.emplace_back(*list);
        return points;
    }

    // Compares whole paths: a file system at /home counts, one at /home/data does not. It looks at
    // this one object; diskHoldsSystem extends the question to the disk around it.
    bool holdsSystem(UDisksObject* object) {
        for (const std::string& point : mountPoints(object))
            for (std::string_view system : kSystemMountPoints)
                if (point == system)
                    return true;
        return false;
    }

    // On the loop: whether the disk that holds the object carries a system file system.
    bool diskHoldsSystem(UDisksObject* object) {
        UDisksBlock* whole = wholeBlock(object);
        if (!whole)
            return false;
        // An unpartitioned disk may carry a file system itself, so the disk is looked at before
        // its partitions. With "/" on sdb2, the answer for sdb1 is true as well. Ejecting and
        // partitioning ask this because they affect the whole disk; unmount and checkErase ask
        // holdsSystem about one file system.
        auto* wholeObject = asUDisksObject(udisks().g_dbus_interface_get_object(asDBusInterface(whole)));
        if (holdsSystem(wholeObject))
            return true;
        for (UDisksObject* partition : partitionsOf(wholeObject))
            if (holdsSystem(partition))
                return true;
        return false;
    }

    // Describes a real block device and knows nothing of containers, which
    // MachineDiskBackend::describe adds. Size and file system come from the device itself;
    // partition scheme, media name and bus come from its whole disk, so sda1 reports the bus of
    // sda. Must run on the loop. A device that is not there, or has size 0, gives no description.
    std::optional<Dictionary> describe(std::string_view device) {
        GObjectPtr<UDisksObject> object(objectFor(device));
        if (!object.get())
            return std::nullopt;
        UDisksBlock* block = udisks().udisks_object_peek_block(object.get());
        UDisksPartition* partition = udisks().udisks_object_peek_partition(object.get());
        UDisksFilesystem* filesystem = udisks().udisks_object_peek_filesystem(object.get());
        UDisksBlock* whole = wholeBlock(object.get());
        auto* wholeObject =
            whole ? asUDisksObject(udisks().g_dbus_interface_get_object(asDBusInterface(whole))) : nullptr;

        std::string scheme = "None";
        if (UDisksPartitionTable* table =
                wholeObject ? udisks().udisks_object_peek_partition_table(wholeObject) : nullptr) {
            const std::string type = text(udisks().udisks_partition_table_get_type_(table));
            // udisks2 calls the MBR map "dos". A type other than these two is passed on in
            // capitals.
            scheme = type == "gpt" ? "GPT" : type == "dos" ? "MBR" : upper(type);
        }
        // The starting values are those of a loop disk: external and removable. A drive, or a
        // block with neither drive nor loop, replaces them below.
        std::string mediaName, protocol = "Loop";
        bool internal = false, removable = true;
        UDisksLoop* loop = wholeObject ? udisks().udisks_object_peek_loop(wholeObject) : nullptr;
        GObjectPtr<UDisksObject> driveObject;
        // udisks2 gives "/" as the drive of a block that has none. The object manager returns a
        // new reference, so it goes into the holder directly.
        if (whole && text(udisks().udisks_block_get_drive(whole)) != "/")
            driveObject.object = asUDisksObject(udisks().g_dbus_object_manager_get_object(
                udisks().udisks_client_get_object_manager(client), udisks().udisks_block_get_drive(whole)));
        if (UDisksDrive* drive =
                driveObject.get() ? udisks().udisks_object_peek_drive(driveObject.get()) : nullptr) {
            mediaName = text(udisks().udisks_drive_get_vendor(drive));
            const std::string model = text(udisks().udisks_drive_get_model(drive));
            // Joined with a space when both are there; when one is empty, the other stands without
            // a stray space.
            mediaName = mediaName.empty() ? model : model.empty() ? mediaName : mediaName + " " + model;
            const std::string bus = text(udisks().udisks_drive_get_connection_bus(drive));
            protocol = bus == "usb" ? "USB" : upper(bus);
            removable =
                udisks().udisks_drive_get_removable(drive) || udisks().udisks_drive_get_ejectable(drive);
            // Being removable and being external are separate questions: a USB hard disk may
            // report neither removable nor ejectable media, and is then shown as not removable but
            // still not internal.
            internal = !removable && bus != "usb" && bus != "sdio" && bus != "ieee1394";
        } else if (loop) {
            // A loop disk is a file someone attached and can detach: an external, removable disk.
            mediaName = fs::path(text(udisks().udisks_loop_get_backing_file(loop))).filename().string();
        } else {
            // A block with neither a drive nor a loop behind it, such as a device-mapper volume,
            // is taken for a fixed internal disk, and no protocol is named.
            internal = true;
            removable = false;
            protocol = "";
        }

        const std::string name = withoutDev(device);
        Dictionary description{
            {kDSDescriptionMediaBSDNameKey, name},
            {kDSDescriptionMediaNameKey, mediaName},
            {kDSDescriptionMediaSizeKey, static_cast<int64_t>(udisks().udisks_block_get_size(block))},
            {kDSDescriptionMediaWholeKey, partition == nullptr},
            {kDSDescriptionDeviceInternalKey, internal},
            {kDSDescriptionDeviceRemovableKey, removable},
            {kDSDescriptionDeviceProtocolKey, protocol},
            {kDSDescriptionWholeDiskKey, nameOf(whole)},
            {kDSDescriptionPartitionSchemeKey, scheme}};
        // Empty when no known signature was found, and a partition without one counts as free
        // space. Other contents, encrypted data for instance, still make it a "Volume", though the
        // volume keys are set only when there is a file system.
        const std::string usage = text(udisks().udisks_block_get_id_usage(block));
        std::string content = partition ? (usage.empty() ? "Free" : "Volume") : "Disk";
        if (filesystem) {
            content = partition ? "Volume" : "Disk";
            const std::string type = text(udisks().udisks_block_get_id_type(block));
            // Roles follow from where the file system is mounted now, so one that is not mounted
            // has none.
            Array roles;
            for (const std::string& point : mountPoints(object.get())) {
                if (point == "/")
                    roles.push_back(std::string("System"));
                else if (point == "/home")
                    roles.push_back(std::string("Data"));
            }
            description.set(kDSDescriptionVolumeNameKey, text(udisks().udisks_block_get_id_label(block)));
            // Brought to capitals, the form container volumes have their UUIDs in, so that both
            // kinds compare alike.
            description.set(kDSDescriptionVolumeUUIDKey,
                            upper(text(udisks().udisks_block_get_id_uuid(block))));
            description.set(kDSDescriptionVolumeKindKey, type);
            description.set(kDSDescriptionVolumePersonalityKey, personalityOf(type));
            description.set(kDSDescriptionVolumeCaseSensitiveKey, caseSensitive(type));
            // Of what this backend describes, only a container's volume supports backup stores;
            // the description made for it says so.
            description.set(kDSDescriptionVolumeSupportsBackupStoresKey, false);
            description.set(kDSDescriptionVolumeEncryptedKey, false);
            description.set(kDSDescriptionVolumeReadOnlyKey,
                            static_cast<bool>(udisks().udisks_block_get_read_only(block)));
            description.set(kDSDescriptionVolumeRolesKey, std::move(roles));
            const auto points = mountPoints(object.get());
            // With several mount points the first one listed is used. The key is left out when
            // there is none, and openContainer and makeContainer take its absence to mean that the
            // file system is not mounted.
            if (!points.empty())
                description.set(kDSDescriptionVolumePathKey, URL::fileURL(points.front(), true));
        }
        description.set(kDSDescriptionMediaContentKey, content);
        return description;
    }

    // Waits (stepping the client) until the condition holds on the loop; false after the timeout.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        // The steady clock keeps the timeout right when the system time is set. The condition is
        // tried before the deadline is looked at, so it runs at least once; with the default of 10
        // s and pauses of 20 ms there are about 500 tries at most.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (onLoop([&] {
                    // Takes in what udisksd has already sent, so that the condition reads current
                    // properties. The condition runs on the loop's thread and may therefore look
                    // at the client's objects.
                    udisks().udisks_client_settle(client);
                    return condition();
                }))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Sleeps on the caller's thread between two tasks, which leaves the loop free to
            // receive changes when the caller is another thread.
            std::this_thread::sleep_for(20ms);
        }
    }

    // Held while observers are called: ending an observation waits for a call in progress.
    std::mutex callMutex;

    // Called on the loop's thread for the client's "changed" signal. The list is copied and
    // observersMutex released before the calls, so an observer may start or end observations. One
    // ended by an earlier observer in the same round is still called in that round, from the copy.
    void notify() {
        std::lock_guard calling(callMutex);
        std::vector<std::shared_ptr<Observer>> current;
        {
            std::lock_guard lock(observersMutex);
            current.assign(observers.begin(), observers.end());
        }
        for (const auto& observer : current)
            (*observer)();
    }
};

// Loads the library, starts the loop's thread, waits until it has a client, and asks whether
// udisksd is on the bus. The caller gets either a working backend or null, with
// kDMErrorSessionUnavailable and the reason in `error` when that is given. On failure after the
// thread was started, it is joined and the loop released before the return.
std::shared_ptr<MachineDiskBackend>
MachineDiskBackend::connect(Error* error, std::shared_ptr<SystemKeychainConfig> keychain) {
    registerErrorDescriptions();
    if (std::string missing; !loadUDisks(&missing)) {
        KLLog::error(kLogTag, "No connection to udisks2: " + missing);
        if (error)
            *error = Error(kDiskManagementErrorDomain, kDMErrorSessionUnavailable,
                           Dictionary{{kDebugDescriptionKey, "libudisks2 cannot be loaded: " + missing}});
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->keychain = std::move(keychain);
    // A context of its own, so that signals and tasks arrive whether or not the program runs
    // GLib's default main loop.
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::promise<std::string> started;
    auto ready = started.get_future();
    // A plain pointer, because the thread belongs to the State: a shared one would let the thread
    // keep its own owner alive. The thread is joined here on failure, otherwise in the destructor.
    State* raw = state.get();
    state->thread = std::thread([raw, &started] {
        // GDBus delivers a proxy's signals to the context that was the thread's default when the
        // proxy was made, so this must come before the client.
        g_main_context_push_thread_default(raw->context);
        GError* failure = nullptr;
        raw->client = udisks().udisks_client_new_sync(nullptr, &failure);
        // A non-empty string tells connect() that there is no client and why. No loop runs in this
        // case; the thread simply ends and waits to be joined.
        if (!raw->client) {
            started.set_value(failure ? text(failure->message) : std::string("no udisks2 client"));
            g_clear_error(&failure);
            g_main_context_pop_thread_default(raw->context);
            return;
        }
        // The unary plus turns the lambda, which captures nothing, into the plain function pointer
        // that G_CALLBACK can cast.
        raw->changedHandler = udisks().g_signal_connect_data(
            raw->client, "changed",
            G_CALLBACK(+[](UDisksClient*, gpointer data) { static_cast<State*>(data)->notify(); }), raw,
            nullptr, GConnectFlags(0));
        // The empty string reports success. It is sent before the loop runs; a task handed over in
        // between waits in the context until the loop takes it.
        started.set_value({});
        g_main_loop_run(raw->loop);
        // Disconnected before the reference is dropped, so that releasing the client does not call
        // notify().
        udisks().g_signal_handler_disconnect(raw->client, raw->changedHandler);
        udisks().g_object_unref(raw->client);
        raw->client = nullptr;
        // GDBus frees a proxy's signal subscriptions from idle callbacks on this context: let them run.
        while (g_main_context_iteration(raw->context, FALSE)) {
        }
        g_main_context_pop_thread_default(raw->context);
    });
    const std::string problem = ready.get();
    // udisksd must answer: a client without its name owner sees no disks and would say there are none.
    bool owned = problem.empty();
    // Asked only when there is a client: without one the thread has already returned, and a task
    // handed to its loop would be waited for without end.
    if (owned)
        owned = state->onLoop([raw] {
            gchar* owner = udisks().g_dbus_object_manager_client_get_name_owner(
                asObjectManagerClient(udisks().udisks_client_get_object_manager(raw->client)));
            const bool has = owner != nullptr;
            g_free(owner);
            return has;
        });
    if (!owned) {
        const std::string reason = problem.empty() ? "udisksd does not run on the system bus" : problem;
        KLLog::error(kLogTag, "No connection to udisks2: " + reason);
        if (error)
            *error = Error(kDiskManagementErrorDomain, kDMErrorSessionUnavailable,
                           Dictionary{{kDebugDescriptionKey, reason}});
        // A quit sent before a loop starts is lost. Here the owner check has already run as a task
        // of the loop, or the thread ended without starting one, so the join below returns.
        g_main_loop_quit(state->loop);
        state->thread.join();
        g_main_loop_unref(state->loop);
        g_main_context_unref(state->context);
        return nullptr;
    }
    return std::shared_ptr<MachineDiskBackend>(new MachineDiskBackend(std::move(state)));
}

MachineDiskBackend::~MachineDiskBackend() {
    // The quit goes through the context as a task, after the tasks already waiting there, and is
    // not lost even if the loop has not begun yet.
    g_main_context_invoke(
        _state->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        _state->loop);
    // The thread releases the client before it ends, so the loop and context can go afterwards.
    // The backend must be let go on another thread than the loop's, since a thread cannot join
    // itself.
    _state->thread.join();
    g_main_loop_unref(_state->loop);
    g_main_context_unref(_state->context);
}

// Returns once the client has taken in what udisksd already sent, so that the next devices() or
// describe() reflects it.
void MachineDiskBackend::settle() {
    _state->onLoop([this] { udisks().udisks_client_settle(_state->client); });
}

// Whole disks, each followed by its partitions in numeric order, as in "sda", "sda1", "sda2",
// "sdb". Containers and their volumes are not listed; they are found through the store's
// description and volumesForContainer.
std::vector<std::string> MachineDiskBackend::devices() {
    return _state->onLoop([this] {
        std::vector<std::string> names;
        GList* objects = udisks().g_dbus_object_manager_get_objects(
            udisks().udisks_client_get_object_manager(_state->client));
        for (GList* item = objects; item; item = item->next) {
            auto* object = asUDisksObject(item->data);
            UDisksBlock* block = udisks().udisks_object_peek_block(object);
            // Partitions are skipped here because they are added with their disk below. Size 0 is
            // a reader without a medium or a loop device without its file, and the hint marks
            // devices udisks2 wants hidden from users.
            if (!block || udisks().udisks_object_peek_partition(object) ||
                udisks().udisks_block_get_size(block) == 0 || udisks().udisks_block_get_hint_ignore(block))
                continue;
            names.push_back(State::nameOf(block));
            for (UDisksObject* partition : _state->partitionsOf(object))
                names.push_back(State::nameOf(udisks().udisks_object_peek_block(partition)));
        }
        g_list_free_full(objects, udisks().g_object_unref);
        return names;
    });
}

namespace {

// The container on a store, while its file system is mounted.
std::optional<MachineContainer> openContainer(const std::optional<Dictionary>& store) {
    // Works from the mount path in the description, so a container that is not mounted is not
    // recognised and its store passes for a plain ext4 volume. It reads the file system and needs
    // no udisks2 object, so it runs on the caller's thread.
    const Value* path = store ? store->find(kDSDescriptionVolumePathKey) : nullptr;
    if (!path || !path->url())
        return std::nullopt;
    return MachineContainer::open(path->url()->path());
}

// Removes what belongs to the store's own file system: that one carries the container and is not
// shown as a volume. A container volume sets these keys again with its own values.
void dropVolumeKeys(Dictionary& description) {
    for (const char* key : {kDSDescriptionVolumePathKey, kDSDescriptionVolumeNameKey,
                            kDSDescriptionVolumeUUIDKey, kDSDescriptionVolumeKindKey,
                            kDSDescriptionVolumePersonalityKey, kDSDescriptionVolumeCaseSensitiveKey,
                            kDSDescriptionVolumeEncryptedKey, kDSDescriptionVolumeReadOnlyKey,
                            kDSDescriptionVolumeRolesKey, kDSDescriptionVolumeSupportsBackupStoresKey})
        description.erase(key);
}

} // namespace

// Answers for three kinds of name. A plain device gets State::describe's answer, turned into a
// "ContainerStore" when a container is mounted from it; "loop0p1@" and "loop0p1@UUID" start from
// the store's description and need the container mounted. What is not there gives no description.
std::optional<Dictionary> MachineDiskBackend::describe(std::string_view device) {
    const auto name = containerName(device);
    auto store = _state->onLoop(
        [this, store = name ? name->store : withoutDev(device)] { return _state->describe(store); });
    const auto container = openContainer(store);
    if (!name) {
        if (container) {
            store->set(kDSDescriptionMediaContentKey, std::string("ContainerStore"));
            // The link from the store to its container, which containerForPhysicalStore reads:
            // "loop0p1" points to "loop0p1@".
            store->set(kDSDescriptionContainerKey, withoutDev(device) + "@");
            // Takes the mount path away too. Methods that open the container therefore start from
            // _state->describe(store), which still has it, and not from this method.
            dropVolumeKeys(*store);
        }
        return store;
    }
    if (!container)
        return std::nullopt;
    // What is not replaced below, such as size, bus and partition scheme, stays that of the store.
    // A container volume thus reports the size of the whole store, and checkAddVolume measures
    // quotas against it.
    Dictionary description = *store;
    dropVolumeKeys(description);
    description.set(kDSDescriptionMediaBSDNameKey, withoutDev(device));
    description.set(kDSDescriptionPhysicalStoreKey, name->store);
    // Set even when the store is an unpartitioned disk, whose own description says true.
    description.set(kDSDescriptionMediaWholeKey, false);
    if (!name->volume) {
        description.set(kDSDescriptionMediaContentKey, std::string("Container"));
        return description;
    }
    const auto volume = container->volume(*name->volume);
    if (!volume)
        return std::nullopt;
    Array roles(volume->roles.begin(), volume->roles.end());
    description.set(kDSDescriptionMediaContentKey, std::string("ContainerVolume"));
    description.set(kDSDescriptionContainerKey, name->store + "@");
    description.set(kDSDescriptionVolumeNameKey, volume->name);
    description.set(kDSDescriptionVolumeUUIDKey, volume->uuid);
    description.set(kDSDescriptionVolumeKindKey, std::string("ext4"));
    description.set(kDSDescriptionVolumePersonalityKey, std::string("Case-sensitive Bramble"));
    description.set(kDSDescriptionVolumeCaseSensitiveKey, true);
    description.set(kDSDescriptionVolumeSupportsBackupStoresKey, true);
    description.set(kDSDescriptionVolumeEncryptedKey, volume->encrypted);
    description.set(kDSDescriptionVolumeReadOnlyKey, false);
    description.set(kDSDescriptionVolumeRolesKey, std::move(roles));
    // No key means no quota, which differs from a quota of 0.
    if (volume->quota)
        description.set(kDSDescriptionVolumeQuotaKey, *volume->quota);
    if (volume->passphraseHint)
        description.set(kDSDescriptionVolumePassphraseHintKey, *volume->passphraseHint);
    // A locked volume is there but cannot be read: no mount point until its key is given.
    if (!volume->encrypted || volume->unlocked)
        description.set(kDSDescriptionVolumePathKey, URL::fileURL(volume->path.string(), true));
    // Still there for the pane: its disk is plugged in and its container mounted (keelsond locks it between
    // backups).
    description.set(kDSDescriptionVolumeLockedKey, volume->encrypted && !volume->unlocked);
    // So one of the two path keys is set, not both: the ordinary path for a volume that can be
    // read, the locked path for one that cannot. Code that looks for the ordinary path passes over
    // locked volumes, as deviceAtMountPoint does.
    if (volume->encrypted && !volume->unlocked)
        description.set(kDSDescriptionVolumeLockedPathKey, URL::fileURL(volume->path.string(), true));
    return description;
}

// Existence is tested before kind: a name that leads nowhere gives kDMErrorDiskNotFound, an
// existing device that is no container volume kDMErrorNotInContainer. For "loop0p1@AB12" the
// container is "loop0p1@"; `container` is written only on success.
int32_t MachineDiskBackend::containerForVolume(std::string_view volume, std::string& container) {
    const auto name = containerName(volume);
    if (!describe(volume))
        return kDMErrorDiskNotFound;
    if (!name || !name->volume)
        return kDMErrorNotInContainer;
    container = name->store + "@";
    return 0;
}

int32_t MachineDiskBackend::containerForPhysicalStore(std::string_view store, std::string& container) {
    const auto description = describe(store);
    if (!description)
        return kDMErrorDiskNotFound;
    const Value* found = description->find(kDSDescriptionContainerKey);
    // A volume's description has the container key too, so the name itself is tested: only a plain
    // device can be a store. A device without a mounted container has no such key and is refused
    // in the same way.
    if (containerName(store) || !found || !found->string())
        return kDMErrorNotAPhysicalStore;
    container = *found->string();
    return 0;
}

int32_t MachineDiskBackend::volumesForContainer(std::string_view container,
                                                std::vector<std::string>& volumes) {
    const auto name = containerName(container);
    // A plain device or a single volume is not a container; describe is asked only to choose
    // between the wrong kind and nothing there.
    if (!name || name->volume)
        return describe(container) ? kDMErrorNotAContainer : kDMErrorDiskNotFound;
    const auto opened =
        openContainer(_state->onLoop([this, store = name->store] { return _state->describe(store); }));
    if (!opened)
        return kDMErrorDiskNotFound;
    // Cleared only after the container was opened, so a failed call leaves the caller's list as it
    // was.
    volumes.clear();
    for (const ContainerVolume& volume : opened->volumes())
        volumes.push_back(name->store + "@" + volume.uuid);
    return 0;
}

// Changes nothing, and addVolume runs it first, so a check and the real call refuse for the same
// reasons. The order of the tests decides which number is given when several things are wrong.
int32_t MachineDiskBackend::checkAddVolume(std::string_view container, const NewVolume& volume) {
    const auto name = containerName(container);
    const auto description = describe(container);
    if (!description)
        return kDMErrorDiskNotFound;
    if (!name || name->volume)
        return kDMErrorNotAContainer;
    // Tells a personality that exists but cannot be a container volume from one that is unknown:
    // "FAT32" gives kDMErrorPersonalityNotAllowed, a made-up name kDMErrorUnknownPersonality.
    if (!isContainerPersonality(volume.personality))
        return formatTypeFor(volume.personality).empty() ? kDMErrorUnknownPersonality
                                                         : kDMErrorPersonalityNotAllowed;
    if (!validName(volume.name))
        return kDMErrorInvalidName;
    const Value* size = description->find(kDSDescriptionMediaSizeKey);
    // A quota may lie between 0 and the size of the store, both included. Each volume is measured
    // alone, not together with the quotas of its siblings. Without a known size, only a negative
    // quota is refused.
    if (volume.quota && (*volume.quota < 0 || (size && size->int64() && *volume.quota > *size->int64())))
        return kDMErrorInvalidOptions;
    return 0;
}

// Checks, opens the container, makes the volume and, for an encrypted one, keeps its password.
// `result` is set only when all of it succeeded, to a name like "loop0p1@UUID" that the other
// methods accept.
int32_t MachineDiskBackend::addVolume(std::string_view container, const NewVolume& volume, Dictionary& result,
                                      std::string& detail) {
    if (const int32_t problem = checkAddVolume(container, volume))
        return problem;
    const auto name = containerName(container);
    auto opened =
        openContainer(_state->onLoop([this, store = name->store] { return _state->describe(store); }));
    // The container can be unmounted between the check and this point, so it is tested again.
    if (!opened)
        return kDMErrorDiskNotFound;
    Error error;
    const auto added = opened->addVolume(
        {volume.name, volume.backupRole, volume.password, volume.passphraseHint, volume.quota}, &error);
    if (!added) {
        detail = error.userInfo().stringValue(kDebugDescriptionKey);
        return static_cast<int32_t>(error.code());
    }
    // keelsond unlocks the volume for a backup with no user present: it finds the password in the system
    // keychain by the volume's UUID. A volume it could never open is not left behind.
    const auto keychain = _state->keychain ? _state->keychain : sharedSystemKeychainConfig();
    if (!volume.password.empty() &&
        !keychain->storeSystemKeychainPassword(volume.password, added->uuid, kMachineVolumePasswordService)) {
        // A failure to delete is left out of the answer: the caller is told of the keychain, the
        // cause.
        Error ignored;
        opened->deleteVolume(added->uuid, &ignored);
        detail = "the volume's password could not be kept in the system keychain";
        return kDMErrorWriteFailed;
    }
    result.set(kDMNewDiskDSDiskRefKey, name->store + "@" + added->uuid);
    return 0;
}

// Refuses with the same two numbers as containerForVolume, then leaves the removal to
// MachineContainer.
int32_t MachineDiskBackend::deleteVolume(std::string_view volume, std::string& detail) {
    const auto name = containerName(volume);
    if (!describe(volume))
        return kDMErrorDiskNotFound;
    if (!name || !name->volume)
        return kDMErrorNotInContainer;
    auto opened =
        openContainer(_state->onLoop([this, store = name->store] { return _state->describe(store); }));
    Error error;
    // When the container has gone since describe, nothing has filled `error`, so the number is
    // kDMErrorDiskNotFound and not error.code().
    if (!opened || !opened->deleteVolume(*name->volume, &error)) {
        detail = error.userInfo().stringValue(kDebugDescriptionKey);
        return opened ? static_cast<int32_t>(error.code()) : kDMErrorDiskNotFound;
    }
    return 0;
}

// First looks for a file system mounted exactly at the path, then for a container volume whose
// folder it is. The result is a plain name or one of the form "loop0p1@UUID".
std::optional<std::string> MachineDiskBackend::deviceAtMountPoint(const fs::path& path) {
    std::error_code code;
    // Resolves links and ".." as far as the path exists, because mount points are compared as
    // text. If that fails, the path is tidied without looking at the disk.
    std::string wanted = fs::weakly_canonical(path, code).string();
    if (code)
        wanted = path.lexically_normal().string();
    // "/media/x/" becomes "/media/x", the way mount points are listed; the root stays "/".
    while (wanted.size() > 1 && wanted.back() == '/')
        wanted.pop_back();
    const auto found = _state->onLoop([this, wanted]() -> std::optional<std::string> {
        std::optional<std::string> found;
        GList* objects = udisks().g_dbus_object_manager_get_objects(
            udisks().udisks_client_get_object_manager(_state->client));
        for (GList* item = objects; item && !found; item = item->next)
            for (const std::string& point : State::mountPoints(asUDisksObject(item->data)))
                if (point == wanted)
                    found = State::nameOf(udisks().udisks_object_peek_block(asUDisksObject(item->data)));
        g_list_free_full(objects, udisks().g_object_unref);
        return found;
    });
    if (found)
        return found;
    // A container volume's folder: MOUNT/.keelson-volumes/UUID.
    const fs::path folder(wanted);
    if (folder.parent_path().filename() != ".keelson-volumes")
        return std::nullopt;
    // For "/media/u/Disk/.keelson-volumes/AB12" the method calls itself with "/media/u/Disk"; if
    // that is loop0p1's mount point, the name tried is "loop0p1@AB12".
    const auto store = deviceAtMountPoint(folder.parent_path().parent_path());
    if (!store)
        return std::nullopt;
    const std::string device = *store + "@" + folder.filename().string();
    // The folder's name alone proves nothing: the volume must be known to the container and have
    // an ordinary path, which a locked one has not.
    const auto description = describe(device);
    if (!description || !description->find(kDSDescriptionVolumePathKey))
        return std::nullopt;
    return device;
}

namespace {

// The POSIX ACL of a folder as the kernel stores it (system.posix_acl_access): the owner's, one user's and
// the owning group's entries, the mask, and nothing for others.
std::vector<uint8_t> userACL(uid_t uid, uint16_t ownerPermissions, uint16_t userPermissions,
                             uint16_t groupPermissions) {
    std::vector<uint8_t> bytes;
    // Writes the least significant byte first whatever the machine's own order, as the kernel's
    // format wants: 0x10 in two bytes becomes 10 00.
    const auto put = [&](uint32_t value, size_t size) {
        for (size_t index = 0; index < size; ++index)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * index)));
    };
    // The id of an entry that names no particular user or group.
    constexpr uint32_t kUndefined = 0xFFFFFFFF;
    const auto entry = [&](uint16_t tag, uint16_t permissions, uint32_t id) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    };
    put(2, 4); // the format's version
    // The kernel accepts the entries only in this order: owner, named user, owning group, mask,
    // others. With 4 bytes of header and five entries of 8 bytes, the value has 44 bytes.
    entry(0x01, ownerPermissions, kUndefined);
    entry(0x02, userPermissions, uid);
    entry(0x04, groupPermissions, kUndefined);
    // The mask limits what the named user and the group really get. The union of both takes
    // nothing from either: 05 and 05 give 05.
    entry(0x10, userPermissions | groupPermissions, kUndefined);
    entry(0x20, 0, kUndefined);
    return bytes;
}

// Mounts the device for the user as udisks2 mounts a user's disks, since this udisks2 (2.9) cannot mount
// for another user itself (no "as-user"): under /media/USER, root's folder (0750) whose ACL lets only that
// user in, at /media/USER/LABEL (LABEL1, … when taken). Each folder is opened relative to the one above,
// never through a link; none of them is the user's to change.
int32_t mountForUser(const std::string& device, std::string label, const std::string& user,
                     std::string& detail) {
    // The name becomes one folder below /media, so it must be a single path component. The returns
    // here use the comma operator: they set `detail` and then yield the number on the right.
    if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos)
        return detail = "no folder can be made for the user", kDMErrorInvalidOptions;
    // Holds the strings that `entry` points to, so it has to live as long as the entry is used.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r also returns 0 when there is no such user and says so only by leaving `found`
    // null, so both are tested.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return detail = "no user “" + user + "”", kDMErrorInvalidOptions;
    const uid_t uid = found->pw_uid;
    ::mkdir("/media", 0755);
    // The mkdir before may fail simply because the folder is there; whether this open succeeds is
    // what counts.
    const int media = ::open("/media", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (media < 0)
        return detail = "/media cannot be opened", kDMErrorWriteFailed;
    ::mkdirat(media, user.c_str(), 0750);
    const int folder = ::openat(media, user.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(media);
    struct stat info {};
    // mkdirat leaves an existing folder as it is, so its owner is looked at. In a folder of their
    // own, the user could rename or replace the mount point.
    if (folder < 0 || ::fstat(folder, &info) != 0 || info.st_uid != 0) {
        if (folder >= 0)
            ::close(folder);
        return detail = "/media/" + user + " is no folder of root's", kDMErrorWriteFailed;
    }
    // Root may do everything, the user and the group may list and enter. Without the write bit,
    // the user cannot add or remove folders beside the mount point.
    const auto acl = userACL(uid, 07, 05, 05);
    // The ACL is written last: on a folder that already has one, the group bits of a mode change
    // the mask, so a later chmod could alter what was granted. Both calls use the descriptor and
    // so reach the very folder whose owner was checked.
    if (::fchmod(folder, 0750) != 0 ||
        ::fsetxattr(folder, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        ::close(folder);
        return detail = "/media/" + user + " cannot be opened to its user", kDMErrorWriteFailed;
    }
    // The label becomes a folder name, in which neither character can stand: "A/B" is mounted at
    // "A_B".
    for (char& c : label)
        if (c == '/' || c == '\0')
            c = '_';
    // These cannot name a new folder, so the device's name, such as "sdb1", is used.
    if (label.empty() || label == "." || label == "..")
        label = device;
    std::string name = label;
    // mkdirat both tests and takes a name in one step, so a folder made here is this call's own.
    // For "Disk" it tries "Disk", then "Disk1" up to "Disk99", 100 names in all, before it gives
    // up; an error other than an existing name ends the loop at once.
    for (int suffix = 1; ::mkdirat(folder, name.c_str(), 0700) != 0; ++suffix) {
        if (errno != EEXIST || suffix > 99) {
            ::close(folder);
            return detail = "no mount point can be made in /media/" + user, kDMErrorWriteFailed;
        }
        name = label + std::to_string(suffix);
    }
    ::close(folder);
    const std::string point = "/media/" + user + "/" + name;
    // nosuid and nodev take the effect from set-user-ID bits and device files on the disk, and
    // "--" ends the options. When mount fails, the folder made above is removed again, so the next
    // try finds the plain label free.
    if (runMachineTool({"mount", "-o", "nosuid,nodev", "--", "/dev/" + device, point}) != 0) {
        ::rmdir(point.c_str());
        return detail = "mount could not mount " + device + " for " + user, kDMErrorWriteFailed;
    }
    return 0;
}

// A mount point of mountForUser's, empty after the unmount: udisks2 removes only its own.
void removeUserMountPoint(const std::string& point) {
    // Matches a point exactly two levels below /media: "/media/USER/Disk" does, "/media/Disk" does
    // not. rmdir removes nothing but an empty folder, and fails without consequence when the
    // folder is already gone.
    const fs::path path(point);
    if (path.parent_path().parent_path() == "/media")
        ::rmdir(point.c_str());
}

} // namespace

// Mounts through mountForUser when a MountingFor is active on this thread, otherwise through
// udisks2. Before returning success it gives the client time to show the mount point, so that a
// following describe can have the path.
int32_t MachineDiskBackend::mount(std::string_view device) {
    // A container and its volumes are mounted with their store.
    if (const auto name = containerName(device)) {
        // The store is looked for, not the name given: the container's own names cannot be
        // described before the store is mounted.
        if (!describe(name->store))
            return kDMErrorDiskNotFound;
        const int32_t result = mount(name->store);
        return result == kDMErrorAlreadyMounted && describe(device) ? kDMErrorAlreadyMounted : result;
    }
    // The reference from objectFor keeps the proxy alive after the task, so this thread can make
    // the slow D-Bus call itself and leave the loop free.
    GObjectPtr<UDisksObject> object(_state->onLoop([this, device] { return _state->objectFor(device); }));
    UDisksFilesystem* filesystem =
        object.get() ? udisks().udisks_object_peek_filesystem(object.get()) : nullptr;
    // Tells a device without a file system, a partitioned disk for example, from one that is not
    // there.
    if (!filesystem)
        return object.get() ? kDMErrorNotAVolume : kDMErrorDiskNotFound;
    if (!_state->onLoop([&] { return State::mountPoints(object.get()).empty(); }))
        return kDMErrorAlreadyMounted;
    // Read on the calling thread, as the variable belongs to it; inside a task on the loop it
    // would be the loop thread's own.
    if (!mountingFor.empty()) {
        const auto description = _state->onLoop([this, device] { return _state->describe(device); });
        std::string detail;
        const int32_t problem =
            mountForUser(withoutDev(device),
                         description ? description->stringValue(kDSDescriptionVolumeNameKey) : std::string(),
                         mountingFor, detail);
        if (problem != 0) {
            KLLog::error(kLogTag,
                         "Mounting " + std::string(device) + " for " + mountingFor + " failed: " + detail);
            return problem;
        }
        // udisks2 did not make this mount and has to notice it. The outcome is not used: the mount
        // has succeeded, and a timeout only means that the client is late.
        _state->waitUntil([&] { return !State::mountPoints(object.get()).empty(); });
        return 0;
    }
    GError* error = nullptr;
    gchar* path = nullptr;
    if (!udisks().udisks_filesystem_call_mount_sync(filesystem, emptyOptions(), &path, nullptr, &error)) {
        std::string detail;
        const int32_t number = errorNumber(error, detail);
        KLLog::error(kLogTag, "Mounting " + std::string(device) + " failed: " + detail);
        g_clear_error(&error);
        return number;
    }
    // Not needed: the mount point is read from the client's properties, as for a mount made
    // elsewhere.
    g_free(path);
    _state->waitUntil([&] { return !State::mountPoints(object.get()).empty(); });
    return 0;
}

// What happens depends on the name. "loop0p1@" unmounts the store and so takes its volumes along;
// "loop0p1@UUID" locks an encrypted volume and does nothing to a plain one; a device is unmounted
// through udisks2. `force` has a meaning only where a file system is really unmounted.
int32_t MachineDiskBackend::unmount(std::string_view device, bool force) {
    // One volume of a container stays in its mounted file system; an encrypted one is locked.
    if (const auto name = containerName(device)) {
        const auto description = describe(device);
        if (!description)
            return kDMErrorDiskNotFound;
        if (!name->volume)
            return unmount(name->store, force);
        if (boolOf(*description, kDSDescriptionVolumeEncryptedKey)) {
            // The container's name shows that it is still mounted, but that description has no
            // path; the store's own, from State, has one to open.
            auto opened = openContainer(
                describe(name->store + "@")
                    ? _state->onLoop([this, store = name->store] { return _state->describe(store); })
                    : std::nullopt);
            Error error;
            if (!opened || !opened->lockVolume(*name->volume, &error))
                return kDMErrorWriteFailed;
        }
        return 0;
    }
    GObjectPtr<UDisksObject> object(_state->onLoop([this, device] { return _state->objectFor(device); }));
    UDisksFilesystem* filesystem =
        object.get() ? udisks().udisks_object_peek_filesystem(object.get()) : nullptr;
    if (!filesystem)
        return object.get() ? kDMErrorNotAVolume : kDMErrorDiskNotFound;
    // Tested before `force` is looked at, so a mount point of the running system is refused with
    // it as well.
    if (_state->onLoop([&] { return _state->holdsSystem(object.get()); }))
        return kDMErrorVolumeInUse;
    // Taken before the unmount: afterwards the client no longer lists them, and the folders
    // mountForUser made still have to be removed.
    const auto points = _state->onLoop([&] { return State::mountPoints(object.get()); });
    if (points.empty())
        return kDMErrorNotMounted;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    if (force)
        g_variant_builder_add(&builder, "{sv}", "force", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    if (!udisks().udisks_filesystem_call_unmount_sync(filesystem, g_variant_builder_end(&builder), nullptr,
                                                      &error)) {
        std::string detail;
        const int32_t number = errorNumber(error, detail);
        KLLog::error(kLogTag, "Unmounting " + std::string(device) + " failed: " + detail);
        g_clear_error(&error);
        return number;
    }
    _state->waitUntil([&] { return State::mountPoints(object.get()).empty(); });
    for (const std::string& point : points)
        removeUserMountPoint(point);
    return 0;
}

// Takes the name of a disk, partition, container or volume and lets the whole disk go: it unmounts
// what is mounted on it, then detaches a loop disk or ejects the drive. The first unmount that
// fails ends it, and file systems unmounted before that stay unmounted.
int32_t MachineDiskBackend::eject(std::string_view device) {
    if (const auto container = containerName(device))
        return eject(container->store);
    // Filled in by a single task on the loop, so the disk, its partitions and their mounts are
    // seen at one moment. The unmounts and the ejection follow on the caller's thread.
    struct Plan {
        std::vector<std::string> mounted;
        GObjectPtr<UDisksObject> whole;
        bool system = false;
    };
    auto plan = std::make_shared<Plan>();
    _state->onLoop([&] {
        GObjectPtr<UDisksObject> object(_state->objectFor(device));
        if (!object.get())
            return;
        UDisksBlock* whole = _state->wholeBlock(object.get());
        if (!whole)
            return;
        auto* wholeObject = asUDisksObject(udisks().g_dbus_interface_get_object(asDBusInterface(whole)));
        // The interface only lends its object, so a reference is added for the holder. The
        // parentheses around g_object_ref matter: GLib also defines it as a function-like macro,
        // and they keep it from being expanded in place of the loaded pointer.
        plan->whole.object = asUDisksObject((udisks().g_object_ref)(wholeObject));
        plan->system = _state->diskHoldsSystem(wholeObject);
        // A disk without partitions can be mounted itself.
        if (!State::mountPoints(wholeObject).empty())
            plan->mounted.push_back(State::nameOf(whole));
        for (UDisksObject* partition : _state->partitionsOf(wholeObject))
            if (!State::mountPoints(partition).empty())
                plan->mounted.push_back(State::nameOf(udisks().udisks_object_peek_block(partition)));
    });
    if (!plan->whole.get())
        return kDMErrorDiskNotFound;
    // Decided before the first unmount, so a disk of the running system is refused with its other
    // volumes still mounted.
    if (plan->system)
        return kDMErrorVolumeInUse;
    for (const std::string& mounted : plan->mounted)
        if (const int32_t problem = unmount(mounted, false))
            return problem;
    GError* error = nullptr;
    bool done = false;
    // A loop disk has no drive to eject; deleting the loop detaches it from its file.
    if (UDisksLoop* loop = udisks().udisks_object_peek_loop(plan->whole.get()))
        done = udisks().udisks_loop_call_delete_sync(loop, emptyOptions(), nullptr, &error);
    else {
        const std::string drivePath = _state->onLoop([&] {
            return text(
                udisks().udisks_block_get_drive(udisks().udisks_object_peek_block(plan->whole.get())));
        });
        // For a block without a drive the path is "/", where no drive object is found, and the
        // disk is refused as one that cannot be ejected.
        GObjectPtr<UDisksObject> drive(_state->onLoop([&] {
            return asUDisksObject(udisks().g_dbus_object_manager_get_object(
                udisks().udisks_client_get_object_manager(_state->client), drivePath.c_str()));
        }));
        UDisksDrive* driveInterface = drive.get() ? udisks().udisks_object_peek_drive(drive.get()) : nullptr;
        if (!driveInterface)
            return kDMErrorUnsupportedScheme;
        done = udisks().udisks_drive_call_eject_sync(driveInterface, emptyOptions(), nullptr, &error);
    }
    if (!done) {
        std::string detail;
        const int32_t number = errorNumber(error, detail);
        KLLog::error(kLogTag, "Ejecting " + std::string(device) + " failed: " + detail);
        g_clear_error(&error);
        return number;
    }
    return 0;
}

// "sdb1" and "sdb1@UUID" both give "sdb", and a whole disk gives itself. A device that is not
// found gives its own name back without "/dev/", not an error.
std::string MachineDiskBackend::wholeDiskOf(std::string_view device) {
    if (const auto container = containerName(device))
        return wholeDiskOf(container->store);
    return _state->onLoop([this, device] {
        GObjectPtr<UDisksObject> object(_state->objectFor(device));
        return object.get() ? State::nameOf(_state->wholeBlock(object.get())) : withoutDev(device);
    });
}

// Changes nothing; partitionDiskGPT runs the same check before it starts. A partition or container
// stands for its whole disk, so the name is refused when another partition of that disk holds the
// system.
int32_t MachineDiskBackend::checkPartitionDisk(std::string_view device, std::string_view personality,
                                               std::string_view name) {
    if (const auto container = containerName(device))
        return checkPartitionDisk(container->store, personality, name);
    return _state->onLoop([&]() -> int32_t {
        GObjectPtr<UDisksObject> object(_state->objectFor(device));
        if (!object.get())
            return kDMErrorDiskNotFound;
        if (_state->diskHoldsSystem(object.get()))
            return kDMErrorVolumeInUse;
        return formatProblem(personality, name);
    });
}

// Changes nothing, and erase runs it first. It is for one partition or for a disk without a
// partition table.
int32_t MachineDiskBackend::checkErase(std::string_view device, std::string_view personality,
                                       std::string_view name) {
    // A container's volume is replaced by a sibling, not erased in place.
    if (containerName(device))
        return describe(device) ? kDMErrorUnsupportedScheme : kDMErrorDiskNotFound;
    return _state->onLoop([&]() -> int32_t {
        GObjectPtr<UDisksObject> object(_state->objectFor(device));
        if (!object.get())
            return kDMErrorDiskNotFound;
        // A whole disk with a map is repartitioned, not erased.
        if (!udisks().udisks_object_peek_partition(object.get()) &&
            udisks().udisks_object_peek_partition_table(object.get()))
            return kDMErrorNotAVolume;
        // Asks about this file system alone: sdb1 may be erased while sdb2 holds the system, which
        // checkPartitionDisk would refuse.
        if (_state->holdsSystem(object.get()))
            return kDMErrorVolumeInUse;
        return formatProblem(personality, name);
    });
}

// Replaces the disk's partition table with a GPT and makes one formatted partition, and a
// container in it when the personality asks for one. Once the table is written there is no way
// back: a later error leaves the disk without its old volumes. `result` gets the partition names
// only at the end.
int32_t MachineDiskBackend::partitionDiskGPT(std::string_view device, std::string_view personality,
                                             std::string_view name, Dictionary& result, std::string& detail) {
    if (const auto container = containerName(device))
        return partitionDiskGPT(container->store, personality, name, result, detail);
    if (const int32_t problem = checkPartitionDisk(device, personality, name))
        return problem;
    // The reference from objectFor ends with this task, and the whole disk may be a different
    // object, so the disk gets a reference of its own for the steps that follow.
    GObjectPtr<UDisksObject> whole(_state->onLoop([this, device] {
        GObjectPtr<UDisksObject> object(_state->objectFor(device));
        UDisksBlock* block = object.get() ? _state->wholeBlock(object.get()) : nullptr;
        return block ? asUDisksObject((udisks().g_object_ref)(
                           udisks().g_dbus_interface_get_object(asDBusInterface(block))))
                     : nullptr;
    }));
    if (!whole.get())
        return kDMErrorDiskNotFound;
    const std::string wholeName =
        _state->onLoop([&] { return State::nameOf(udisks().udisks_object_peek_block(whole.get())); });
    // Every volume of the disk goes: unmount them first, as formatting needs.
    const std::vector<std::string> mounted = _state->onLoop([&] {
        std::vector<std::string> names;
        if (!State::mountPoints(whole.get()).empty())
            names.push_back(wholeName);
        for (UDisksObject* partition : _state->partitionsOf(whole.get()))
            if (!State::mountPoints(partition).empty())
                names.push_back(State::nameOf(udisks().udisks_object_peek_block(partition)));
        return names;
    });
    // A volume in use stops the call here, before the disk is written to.
    for (const std::string& volume : mounted)
        if (const int32_t problem = unmount(volume, false))
            return problem;

    GError* error = nullptr;
    UDisksBlock* block = udisks().udisks_object_peek_block(whole.get());
    // For udisks2 "gpt" is a format like a file system type; it writes an empty partition table.
    if (!udisks().udisks_block_call_format_sync(block, "gpt", emptyOptions(), nullptr, &error)) {
        const int32_t number = errorNumber(error, detail);
        g_clear_error(&error);
        return number;
    }
    // The format call can return before the client has the new interface, and without it there is
    // no table object to call below.
    if (!_state->waitUntil(
            [&] { return udisks().udisks_object_peek_partition_table(whole.get()) != nullptr; }))
        return detail = "the new partition table did not appear", kDMErrorWriteFailed;
    const std::string type = formatTypeFor(personality);
    GVariantBuilder format;
    g_variant_builder_init(&format, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&format, "{sv}", "label", g_variant_new_string(labelFor(type, name).c_str()));
    gchar* created = nullptr;
    UDisksPartitionTable* table = udisks().udisks_object_peek_partition_table(whole.get());
    // Offset 0 and size 0 ask for a partition as large as fits, and the empty type and name leave
    // the choice to udisks2. The first options belong to the partition, the second, with the
    // label, to the file system.
    if (!udisks().udisks_partition_table_call_create_partition_and_format_sync(
            table, 0, 0, "", "", emptyOptions(), type.c_str(), g_variant_builder_end(&format), &created,
            nullptr, &error)) {
        const int32_t number = errorNumber(error, detail);
        g_clear_error(&error);
        return number;
    }
    const std::string createdPath = text(created);
    g_free(created);
    std::string partitionName;
    // The condition also stores the name, so an empty name afterwards means that the time ran out.
    // It waits for the file system and not just the partition, because mount() in makeContainer
    // refuses a device without one. The kernel name is read from the block, not cut from the D-Bus
    // path.
    _state->waitUntil([&] {
        UDisksObject* object = udisks().udisks_client_peek_object(_state->client, createdPath.c_str());
        if (!object || !udisks().udisks_object_peek_filesystem(object))
            return false;
        partitionName = State::nameOf(udisks().udisks_object_peek_block(object));
        return true;
    });
    if (partitionName.empty())
        return detail = "the new partition did not appear", kDMErrorWriteFailed;
    if (isContainerPersonality(personality))
        if (const int32_t problem = makeContainer(partitionName, name, detail))
            return problem;
    Array entries;
    // Read back from the client, so the caller gets the names the kernel really gave.
    _state->onLoop([&] {
        for (UDisksObject* partition : _state->partitionsOf(whole.get()))
            entries.push_back(State::nameOf(udisks().udisks_object_peek_block(partition)));
    });
    result.set(kDMNewMapEntriesDSDiskRefsKey, std::move(entries));
    return 0;
}

// Formats one partition or unpartitioned disk in place, so the device keeps its name and `result`
// hands that name back. For a container personality, the new ext4 goes on to makeContainer.
int32_t MachineDiskBackend::erase(std::string_view device, std::string_view personality,
                                  std::string_view name, Dictionary& result, std::string& detail) {
    if (const int32_t problem = checkErase(device, personality, name))
        return problem;
    GObjectPtr<UDisksObject> object(_state->onLoop([this, device] { return _state->objectFor(device); }));
    if (!object.get())
        return kDMErrorDiskNotFound;
    // Unmounts only what is mounted, since unmount answers kDMErrorNotMounted otherwise and would
    // end the erase.
    if (!_state->onLoop([&] { return State::mountPoints(object.get()).empty(); }))
        if (const int32_t problem = unmount(device, false))
            return problem;
    const std::string type = formatTypeFor(personality);
    const std::string label = labelFor(type, name);
    // The device's object stays the same through a format, so something must tell the new file
    // system from the old. When ext4 is erased as ext4, the type matches from the start and only
    // the changed UUID shows that the client has seen the result.
    const std::string oldUUID = _state->onLoop([&] {
        return text(udisks().udisks_block_get_id_uuid(udisks().udisks_object_peek_block(object.get())));
    });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "label", g_variant_new_string(label.c_str()));
    GError* error = nullptr;
    if (!udisks().udisks_block_call_format_sync(udisks().udisks_object_peek_block(object.get()), type.c_str(),
                                                g_variant_builder_end(&options), nullptr, &error)) {
        const int32_t number = errorNumber(error, detail);
        g_clear_error(&error);
        return number;
    }
    const bool appeared = _state->waitUntil([&] {
        UDisksBlock* block = udisks().udisks_object_peek_block(object.get());
        return udisks().udisks_object_peek_filesystem(object.get()) &&
               text(udisks().udisks_block_get_id_type(block)) == type &&
               text(udisks().udisks_block_get_id_uuid(block)) != oldUUID;
    });
    if (!appeared)
        return detail = "the new file system did not appear", kDMErrorWriteFailed;
    if (isContainerPersonality(personality))
        if (const int32_t problem = makeContainer(withoutDev(device), name, detail))
            return problem;
    result.set(kDMNewDiskIdentifierKey, withoutDev(device));
    return 0;
}

// Makes a container of a fresh, unmounted ext4 file system: it enables the feature, mounts it,
// marks it and adds the first volume. The order is fixed, as the mark and the volume are files and
// need the mount. `device` is a kernel name without "/dev/".
int32_t MachineDiskBackend::makeContainer(const std::string& device, std::string_view name,
                                          std::string& detail) {
    // udisks2 makes a plain ext4; native encryption is switched on before the first mount.
    if (runMachineTool({"tune2fs", "-O", "encrypt", "/dev/" + device}) != 0)
        return detail = "tune2fs could not enable encryption on " + device, kDMErrorWriteFailed;
    // Goes through mount(), so an active MountingFor applies here too. Being mounted already is
    // accepted, since a desktop may mount a new file system by itself and just the mount point is
    // needed.
    if (const int32_t problem = mount(device); problem != 0 && problem != kDMErrorAlreadyMounted)
        return detail = "the new container could not be mounted", problem;
    const auto store = _state->onLoop([this, device] { return _state->describe(device); });
    // mount() also succeeds when its wait for the client timed out; the path is then still missing
    // and the call ends here.
    const Value* path = store ? store->find(kDSDescriptionVolumePathKey) : nullptr;
    if (!path || !path->url())
        return detail = "the new container has no mount point", kDMErrorDiskNotFound;
    Error error;
    auto container = MachineContainer::create(path->url()->path(), &error);
    // As a freshly made container, it holds one volume with the name.
    if (!container ||
        !container->addVolume({std::string(name), false, "", std::nullopt, std::nullopt}, &error)) {
        // The error may come without a debug description, so there is a general text to fall back
        // on.
        const Value* why = error.userInfo().find(kDebugDescriptionKey);
        detail = why && why->string() ? *why->string() : std::string("the container could not be made");
        return static_cast<int32_t>(error.code());
    }
    return 0;
}

// The observation lasts as long as the returned token or a copy of it. The token points to
// nothing: a shared_ptr with a null pointer still runs its deleter when the last copy goes, and
// the deleter ends the observation. Observers are called on the loop's thread.
std::shared_ptr<void> MachineDiskBackend::observe(Observer observer) {
    auto entry = std::make_shared<Observer>(std::move(observer));
    {
        std::lock_guard lock(_state->observersMutex);
        _state->observers.push_back(entry);
    }
    // Held weakly, so a token neither keeps the State alive nor minds outlasting it; its deleter
    // then does nothing.
    std::weak_ptr<State> weak = _state;
    return std::shared_ptr<void>(nullptr, [weak, entry](void*) {
        if (auto state = weak.lock()) {
            {
                // Removed first, so that later rounds no longer copy the entry; taking callMutex
                // afterwards waits for a round that copied it before. The two locks are not held
                // together here, because notify() takes them in the other order.
                std::lock_guard lock(state->observersMutex);
                state->observers.remove(entry);
            }
            // From another thread, a call in progress ends before the observation does (an observer that
            // ends its own observation is inside that call).
            if (std::this_thread::get_id() != state->thread.get_id())
                std::lock_guard calling(state->callMutex);
        }
    });
}

} // namespace kl::dm
