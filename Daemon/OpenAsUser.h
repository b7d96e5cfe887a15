#pragma once

#include "Daemon/FileDescriptor.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace kl::daemon {

// The file `name` of the folder `folder`, opened for reading and writing as a user would open it: by a
// short-lived child of keelsond that has become that user (uid, gid, no supplementary groups, no
// capability left), never following a link, and only a regular file. The child hands the descriptor back
// over a socket pair and waits, as the user, to bind a loop device to it. For what only that user can
// reach, such as the user's own FUSE mount (it refuses root), and never more than the user could open.
class FileOpenedAsUser {
public:
    // Null and `failure` (an errno value, ETIMEDOUT when the child did not answer within `seconds`).
    static std::unique_ptr<FileOpenedAsUser> open(const std::string& folder, const std::string& name,
                                                  uid_t uid, gid_t gid, int* failure, int seconds = 20);
    ~FileOpenedAsUser(); // the child ends and is reaped
    FileOpenedAsUser(const FileOpenedAsUser&) = delete;
    FileOpenedAsUser& operator=(const FileOpenedAsUser&) = delete;

    int file() const { return _file.get(); }
    // Has the child bind the loop device (open for writing) to the file: the loop driver asks the file's
    // size as whoever binds it, and the user's FUSE mount answers only the user. 0 or an errno value.
    int bindLoopDevice(int device, bool readOnly);

private:
    FileOpenedAsUser() = default;
    bool _await(int seconds);
    pid_t _child = -1;
    FileDescriptor _channel;
    FileDescriptor _file;
    int _seconds = 20;
};

} // namespace kl::daemon
