// keelson-smbfs: one SMB share as a FUSE file system, over libsmbclient; and the server's share list, which
// checks the account. libsmbclient (not for several threads, and with state of its own that it never frees)
// thus runs only in this helper, never in the pane or the daemon.
//
//   keelson-smbfs --url smb://HOST[:PORT]/SHARE --mount-point DIR [--user USER] [--fsname NAME]
//   keelson-smbfs --list-shares --url smb://HOST[:PORT]/ [--user USER]
//
// Listing prints "share NAME" (percent-encoded) for each disk share, then "done"; or "failed ERRNO".
// The password comes on standard input (read to its end), never in the arguments. Descriptor 3, when open,
// is the owner's: once its other end closes (the owner ended, however), the file system unmounts and the
// program ends. When mounted it prints "ready rw" or "ready ro" on standard output; otherwise
// "failed ERRNO" and exits 1. The mount is made with auto_unmount, so even a killed helper leaves no stale
// mount behind. Requests are served one at a time: libsmbclient's contexts are not for several threads.

#define FUSE_USE_VERSION 31

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <libsmbclient.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kOwnerDescriptor = 3;

struct Credentials {
    std::string user;
    std::string password;
};

Credentials credentials;
std::string baseURL; // smb://host:port/share, no trailing slash

void authenticate(SMBCCTX*, const char*, const char*, char* workgroup, int workgroupLength, char* user,
                  int userLength, char* password, int passwordLength) {
    (void)workgroup;
    (void)workgroupLength;
    std::snprintf(user, static_cast<size_t>(userLength), "%s", credentials.user.c_str());
    std::snprintf(password, static_cast<size_t>(passwordLength), "%s", credentials.password.c_str());
}

// libsmbclient decodes percent escapes in its URLs: every byte of a name that is not plainly safe goes
// encoded.
std::string encodedPath(const char* path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : std::string(path)) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string urlFor(const char* path) {
    if (!path || std::strcmp(path, "/") == 0)
        return baseURL + "/";
    return baseURL + encodedPath(path);
}

int failure() {
    return -(errno ? errno : EIO);
}

void fillStat(struct stat* st) {
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    // SMB keeps no Unix modes: the server decides; show what a plain folder or file of ours would have.
    if (S_ISDIR(st->st_mode))
        st->st_mode = S_IFDIR | 0755;
    else
        st->st_mode = S_IFREG | 0644;
    st->st_nlink = S_ISDIR(st->st_mode) ? 2 : 1;
}

int fsGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    errno = 0;
    // By name: a handle opened for writing only may not read its own attributes on the server.
    const int result =
        path || !fi ? smbc_stat(urlFor(path).c_str(), st) : smbc_fstat(static_cast<int>(fi->fh), st);
    if (result < 0)
        return failure();
    fillStat(st);
    return 0;
}

int fsReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    errno = 0;
    const int dir = smbc_opendir(urlFor(path).c_str());
    if (dir < 0)
        return failure();
    while (const smbc_dirent* entry = smbc_readdir(static_cast<unsigned>(dir))) {
        if (entry->smbc_type != SMBC_DIR && entry->smbc_type != SMBC_FILE && entry->smbc_type != SMBC_LINK)
            continue;
        struct stat st {};
        st.st_mode = entry->smbc_type == SMBC_DIR ? S_IFDIR : S_IFREG;
        fill(buffer, entry->name, &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    smbc_closedir(dir);
    return 0;
}

// libsmbclient refuses flags it does not know (O_LARGEFILE and the like). Appending needs no flag: the
// kernel hands every write its offset, the end of the file included.
int openFlags(int flags) {
    return flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC);
}

int fsOpen(const char* path, struct fuse_file_info* fi) {
    errno = 0;
    const int fd = smbc_open(urlFor(path).c_str(), openFlags(fi->flags) & ~(O_CREAT | O_EXCL), 0);
    if (fd < 0)
        return failure();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fsCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    errno = 0;
    const int fd = smbc_open(urlFor(path).c_str(), openFlags(fi->flags) | O_CREAT, mode);
    if (fd < 0)
        return failure();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fsRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    errno = 0;
    if (smbc_lseek(fd, offset, SEEK_SET) < 0)
        return failure();
    size_t done = 0;
    while (done < size) {
        const ssize_t got = smbc_read(fd, buffer + done, size - done);
        if (got < 0)
            return failure();
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int>(done);
}

int fsWrite(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    errno = 0;
    if (smbc_lseek(fd, offset, SEEK_SET) < 0)
        return failure();
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = smbc_write(fd, buffer + done, size - done);
        if (wrote <= 0)
            return wrote < 0 ? failure() : -EIO;
        done += static_cast<size_t>(wrote);
    }
    return static_cast<int>(done);
}

int fsTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    errno = 0;
    if (fi)
        return smbc_ftruncate(static_cast<int>(fi->fh), size) < 0 ? failure() : 0;
    const int fd = smbc_open(urlFor(path).c_str(), O_WRONLY, 0);
    if (fd < 0)
        return failure();
    const int result = smbc_ftruncate(fd, size) < 0 ? failure() : 0;
    smbc_close(fd);
    return result;
}

int fsRelease(const char*, struct fuse_file_info* fi) {
    smbc_close(static_cast<int>(fi->fh));
    return 0;
}

// Every write was answered by the server before it returned, so nothing is left here to flush; whether the
// server has it on its disk is the server's setting (libsmbclient sends no flush of its own).
int fsFsync(const char*, int, struct fuse_file_info*) {
    return 0;
}

int fsUnlink(const char* path) {
    errno = 0;
    return smbc_unlink(urlFor(path).c_str()) < 0 ? failure() : 0;
}

int fsMkdir(const char* path, mode_t mode) {
    errno = 0;
    return smbc_mkdir(urlFor(path).c_str(), mode) < 0 ? failure() : 0;
}

int fsRmdir(const char* path) {
    errno = 0;
    return smbc_rmdir(urlFor(path).c_str()) < 0 ? failure() : 0;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE)
        return -EINVAL;
    if (flags & RENAME_NOREPLACE) {
        struct stat st {};
        if (smbc_stat(urlFor(to).c_str(), &st) == 0)
            return -EEXIST;
    }
    errno = 0;
    return smbc_rename(urlFor(from).c_str(), urlFor(to).c_str()) < 0 ? failure() : 0;
}

int fsStatfs(const char* path, struct statvfs* st) {
    errno = 0;
    std::string url = urlFor(path);
    if (smbc_statvfs(url.data(), st) < 0)
        return failure();
    // libsmbclient puts the bytes per sector in f_bsize and the sectors per allocation unit in f_frsize: the
    // unit the block counts are in is their product.
    unsigned long unit = st->f_frsize ? st->f_frsize : 1;
    if (unit < st->f_bsize)
        unit *= st->f_bsize;
    st->f_bsize = st->f_frsize = unit;
    return 0;
}

int fsUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
    struct timeval times[2];
    const time_t now = std::time(nullptr);
    for (int i = 0; i < 2; ++i) {
        const bool current = !tv || tv[i].tv_nsec == UTIME_NOW;
        times[i].tv_sec = current ? now : tv[i].tv_sec;
        times[i].tv_usec = current ? 0 : tv[i].tv_nsec / 1000;
    }
    if (tv && (tv[0].tv_nsec == UTIME_OMIT || tv[1].tv_nsec == UTIME_OMIT)) {
        struct stat st {};
        if (smbc_stat(urlFor(path).c_str(), &st) < 0)
            return failure();
        if (tv[0].tv_nsec == UTIME_OMIT)
            times[0] = {st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000};
        if (tv[1].tv_nsec == UTIME_OMIT)
            times[1] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000};
    }
    errno = 0;
    return smbc_utimes(urlFor(path).c_str(), times) < 0 ? failure() : 0;
}

// Modes and owners do not exist on the share; accepting the change keeps copying tools working.
int fsChmod(const char*, mode_t, struct fuse_file_info*) {
    return 0;
}
int fsChown(const char*, uid_t, gid_t, struct fuse_file_info*) {
    return 0;
}

void* fsInit(struct fuse_conn_info*, struct fuse_config* config) {
    // Attributes come from the server each time: another client may change the share.
    config->attr_timeout = 1;
    config->entry_timeout = 1;
    config->negative_timeout = 0;
    config->use_ino = 0;
    return nullptr;
}

// Whether the account may create files at the top of the share: a probe file that is removed at once.
bool writable() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string name =
            "/.keelson-probe-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        const int fd = smbc_open(urlFor(name.c_str()).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            smbc_close(fd);
            smbc_unlink(urlFor(name.c_str()).c_str());
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void* watchOwner(void* session) {
    pollfd owner{kOwnerDescriptor, POLLIN, 0};
    char byte;
    for (;;) {
        if (::poll(&owner, 1, -1) < 0 && errno == EINTR)
            continue;
        if (owner.revents & (POLLHUP | POLLERR | POLLNVAL))
            break;
        if ((owner.revents & POLLIN) && ::read(kOwnerDescriptor, &byte, 1) <= 0)
            break;
    }
    // The owner is gone: end the loop as a signal would, so that the file system unmounts.
    fuse_session_exit(static_cast<fuse_session*>(session));
    ::kill(::getpid(), SIGTERM);
    return nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: keelson-smbfs --url smb://HOST[:PORT]/SHARE --mount-point DIR [--user USER] "
                         "[--fsname NAME] (password on standard input)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Checked before anything is opened, or the descriptor could be one of our own.
    const bool owned = ::fcntl(kOwnerDescriptor, F_GETFD) >= 0;
    std::string url, mountPoint, fsname;
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--list-shares") {
            listing = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--url")
            url = value;
        else if (option == "--mount-point")
            mountPoint = value;
        else if (option == "--user")
            credentials.user = value;
        else if (option == "--fsname")
            fsname = value;
        else
            return usage();
    }
    if (url.rfind("smb://", 0) != 0 || (mountPoint.empty() && !listing))
        return usage();
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    baseURL = url;
    if (fsname.empty())
        fsname = url;
    if (fsname.find_first_of(",\\ \t\n") != std::string::npos)
        return usage();

    char chunk[256];
    for (;;) {
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        credentials.password.append(chunk, static_cast<size_t>(got));
    }
    ::close(0);
    ::open("/dev/null", O_RDONLY);

    SMBCCTX* context = smbc_new_context();
    if (!context) {
        std::printf("failed %d\n", ENOMEM);
        return 1;
    }
    smbc_setDebug(context, 0);
    smbc_setFunctionAuthDataWithContext(context, authenticate);
    smbc_setOptionNoAutoAnonymousLogin(context, !credentials.user.empty());
    if (!smbc_init_context(context)) {
        std::printf("failed %d\n", errno ? errno : EIO);
        return 1;
    }
    smbc_set_context(context);

    if (listing) {
        errno = 0;
        const int dir = smbc_opendir((baseURL + "/").c_str());
        if (dir < 0) {
            std::printf("failed %d\n", errno ? errno : EIO);
            return 1;
        }
        while (const smbc_dirent* entry = smbc_readdir(static_cast<unsigned>(dir)))
            if (entry->smbc_type == SMBC_FILE_SHARE)
                std::printf("share %s\n", encodedPath(entry->name).c_str());
        smbc_closedir(dir);
        std::printf("done\n");
        return 0;
    }

    struct stat root {};
    errno = 0;
    if (smbc_stat(urlFor("/").c_str(), &root) < 0) {
        std::printf("failed %d\n", errno ? errno : EIO);
        return 1;
    }
    const bool readWrite = writable();

    fuse_operations operations{};
    operations.getattr = fsGetattr;
    operations.readdir = fsReaddir;
    operations.open = fsOpen;
    operations.create = fsCreate;
    operations.read = fsRead;
    operations.write = fsWrite;
    operations.truncate = fsTruncate;
    operations.release = fsRelease;
    operations.fsync = fsFsync;
    operations.unlink = fsUnlink;
    operations.mkdir = fsMkdir;
    operations.rmdir = fsRmdir;
    operations.rename = fsRename;
    operations.statfs = fsStatfs;
    operations.utimens = fsUtimens;
    operations.chmod = fsChmod;
    operations.chown = fsChown;
    operations.init = fsInit;

    const std::string options =
        "fsname=" + fsname + ",subtype=keelson-smb,auto_unmount" + (readWrite ? "" : ",ro");
    std::vector<std::string> arguments = {"keelson-smbfs", "-o", options};
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (!fs) {
        std::printf("failed %d\n", EINVAL);
        return 1;
    }
    if (fuse_mount(fs, mountPoint.c_str()) != 0) {
        fuse_destroy(fs);
        std::printf("failed %d\n", EIO);
        return 1;
    }
    fuse_session* session = fuse_get_session(fs);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        std::printf("failed %d\n", EIO);
        return 1;
    }
    // The watcher never takes the signals: they must interrupt the loop's read on this thread.
    pthread_t watcher{};
    bool watching = false;
    if (owned) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        watching = pthread_create(&watcher, nullptr, watchOwner, session) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    std::printf("ready %s\n", readWrite ? "rw" : "ro");
    std::fflush(stdout);
    ::close(1);
    ::open("/dev/null", O_WRONLY);

    const int result = fuse_loop(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    if (watching)
        pthread_detach(watcher);
    smbc_free_context(context, 1);
    return result == 0 ? 0 : 1;
}
