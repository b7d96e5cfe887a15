#include "Daemon/OpenAsUser.h"

#include "Platform/Services/DiskManagement/MachineDiskImage.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kl::daemon {

namespace {

constexpr int kChannel = 3;

// One int, and a descriptor with it when `passed` is not -1.
bool sendWith(int channel, int value, int passed) {
    iovec part{&value, sizeof value};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (passed >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    }
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof value);
}

// The int (false at the end or on a short message) and the descriptor that came with it, if any.
bool receiveWith(int channel, int& value, int& passed) {
    passed = -1;
    iovec part{&value, sizeof value};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); received > 0 && header;
         header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
    return received == static_cast<ssize_t>(sizeof value) && (message.msg_flags & MSG_CTRUNC) == 0;
}

// The child's side: only system calls from here on (the parent may have had other threads when it forked).
[[noreturn]] void serveAsUser(int channel, const char* folder, const char* name, uid_t uid, gid_t gid) {
    // Nothing of keelsond's stays open in a process of the user's but the channel.
    if (channel != kChannel && ::dup2(channel, kChannel) != kChannel)
        ::_exit(1);
    ::syscall(SYS_close_range, kChannel + 1U, ~0U, 0U);
    ::syscall(SYS_close_range, 0U, kChannel - 1U, 0U);
    // Raw calls, for this one thread: the C library's would signal threads the child does not have. Once
    // every uid is the user's, no capability is left; not dumpable, so the user cannot take the process over.
    int answer = 0;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0 || ::getuid() != uid || ::geteuid() != uid ||
        ::getegid() != gid || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        answer = EPERM;
    int file = -1;
    if (answer == 0) {
        const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0)
            answer = errno;
        else {
            file = ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (file < 0)
                answer = errno;
            struct stat info {};
            if (file >= 0 && (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))) {
                answer = EINVAL;
                ::close(file);
                file = -1;
            }
            ::close(dir);
        }
    }
    if (!sendWith(kChannel, answer, file) || file < 0)
        ::_exit(answer == 0 ? 1 : 0);
    // Loop devices to bind, one at a time, until the parent closes the channel.
    int readOnly = 0, device = -1;
    while (receiveWith(kChannel, readOnly, device)) {
        const int bound =
            device < 0 ? EBADF : dm::MachineDiskImage::bindLoopDevice(device, file, readOnly != 0);
        if (device >= 0)
            ::close(device);
        if (!sendWith(kChannel, bound, -1))
            break;
    }
    ::_exit(0);
}

} // namespace

bool FileOpenedAsUser::_await(int seconds) {
    // A FUSE server of the user's may never answer the child.
    pollfd ready{_channel.get(), POLLIN, 0};
    int polled = 0;
    do
        polled = ::poll(&ready, 1, seconds * 1000);
    while (polled < 0 && errno == EINTR);
    return polled > 0;
}

std::unique_ptr<FileOpenedAsUser> FileOpenedAsUser::open(const std::string& folder, const std::string& name,
                                                         uid_t uid, gid_t gid, int* failure, int seconds) {
    const auto failed = [&](int number) {
        if (failure)
            *failure = number;
        return nullptr;
    };
    // Never as root: that is no user's opening.
    if (uid == 0 || gid == 0 || name.empty() || name.find('/') != std::string::npos)
        return failed(EINVAL);
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return failed(errno);
    const pid_t child = ::fork();
    if (child < 0) {
        const int number = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return failed(number);
    }
    if (child == 0)
        serveAsUser(pair[1], folder.c_str(), name.c_str(), uid, gid);
    ::close(pair[1]);
    std::unique_ptr<FileOpenedAsUser> opened(new FileOpenedAsUser);
    opened->_child = child;
    opened->_channel = FileDescriptor(pair[0]);
    opened->_seconds = seconds;
    int answer = ETIMEDOUT, passed = -1;
    if (opened->_await(seconds) && !receiveWith(opened->_channel.get(), answer, passed))
        answer = EIO;
    opened->_file = FileDescriptor(passed);
    if (answer != 0 || !opened->_file)
        return failed(answer != 0 ? answer : EIO); // the child goes with it
    return opened;
}

int FileOpenedAsUser::bindLoopDevice(int device, bool readOnly) {
    if (!sendWith(_channel.get(), readOnly ? 1 : 0, device))
        return EIO;
    int answer = ETIMEDOUT, passed = -1;
    if (_await(_seconds) && !receiveWith(_channel.get(), answer, passed))
        answer = EIO;
    if (passed >= 0)
        ::close(passed);
    return answer;
}

FileOpenedAsUser::~FileOpenedAsUser() {
    _file.reset();
    _channel.reset();
    if (_child <= 0)
        return;
    // It ends once the channel closes; one that hangs in the user's file system is ended.
    for (int waited = 0; waited < 200; ++waited) {
        if (::waitpid(_child, nullptr, WNOHANG) != 0)
            return;
        ::usleep(10'000);
    }
    ::kill(_child, SIGKILL);
    while (::waitpid(_child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace kl::daemon
