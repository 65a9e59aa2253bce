// Machine-wide named mutex on POSIX: an flock()ed file in one shared lock directory. The
// kernel drops the lock when the descriptor closes or the process dies, which gives the
// "released when the holder ends" behaviour. A holder that releases removes its file while
// it still holds the lock; a claimer that locked a file which is no longer the one under
// the name (removed meanwhile) lets it go and tries again, so two holders never meet. The
// file of a holder that died stays until the name is claimed and released again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "platform/NamedMutex.h"

namespace platform {
namespace {

constexpr const char* kLockDirectory = "/tmp/orvclient-locks";
constexpr size_t kMaxFileName = 255;

// flock() already refuses a second open file of this process, but names claimed here are
// also tracked so that the answer does not depend on how descriptors were duplicated.
std::mutex g_claimedMutex;
std::set<std::string> g_claimed;

// Only [A-Za-z0-9._-] pass; everything else becomes %XX, so no name can hold a '/' or
// walk out of the lock directory. A leading '.' is escaped too ("." and "..").
std::string escapeName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i != 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// The directory is shared by every user, like /tmp itself: world-writable with the sticky
// bit, so nobody can remove or replace another's lock file. A symlink or a directory
// anyone could tamper with is refused.
int openLockDirectory() {
    if (mkdir(kLockDirectory, 01777) == 0) {
        chmod(kLockDirectory, 01777);  // mkdir's mode was cut by the umask
    } else if (errno != EEXIST) {
        return -1;
    }
    const int fd = open(kLockDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    const bool safe = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
                      ((info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0) &&
                      (info.st_uid == 0 || info.st_uid == geteuid() || (info.st_mode & S_ISVTX) != 0);
    if (!safe) {
        close(fd);
        return -1;
    }
    return fd;
}

int openLockFile(int directory, const std::string& fileName) {
    // Read-only is enough for flock() and lets other users lock a file someone else made.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = openat(directory, fileName.c_str(), flags | O_CREAT, 0644);
    // protected_regular refuses O_CREAT on another user's file in a sticky directory.
    if (fd < 0 && errno == EACCES) fd = openat(directory, fileName.c_str(), flags);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether fd is still the file under fileName in the directory (not removed, not replaced).
bool stillNamed(int directory, const std::string& fileName, int fd) {
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && fstatat(directory, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A release that removes the file lets a claimer that opened it find it gone after its lock:
// a few rounds settle that.
constexpr int kClaimRounds = 16;

}  // namespace

struct NamedMutex::State {
    std::string key;
    int directory = -1;
    int fd = -1;
};

std::unique_ptr<NamedMutex> NamedMutex::claim(const std::string& name, Claim* outcome) {
    Claim ignored;
    Claim& result = outcome != nullptr ? *outcome : ignored;
    result = Claim::Failed;
    const std::string fileName = escapeName(name);
    if (fileName.empty() || fileName.size() > kMaxFileName) return nullptr;

    std::lock_guard<std::mutex> lock(g_claimedMutex);
    if (g_claimed.count(fileName) != 0) {
        result = Claim::AlreadyTaken;
        return nullptr;
    }
    const int directory = openLockDirectory();
    if (directory < 0) return nullptr;
    for (int round = 0; round < kClaimRounds; ++round) {
        const int fd = openLockFile(directory, fileName);
        if (fd < 0) break;
        int rc;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            result = errno == EWOULDBLOCK ? Claim::AlreadyTaken : Claim::Failed;
            close(fd);
            close(directory);
            return nullptr;
        }
        if (!stillNamed(directory, fileName, fd)) {
            close(fd);  // its holder released it and removed it: the name has a new file
            continue;
        }
        std::unique_ptr<NamedMutex> mutex(new NamedMutex());
        mutex->m_state = std::make_unique<State>();
        mutex->m_state->key = fileName;
        mutex->m_state->directory = directory;
        mutex->m_state->fd = fd;
        g_claimed.insert(fileName);
        result = Claim::Acquired;
        return mutex;
    }
    close(directory);
    return nullptr;
}

NamedMutex::~NamedMutex() {
    if (!m_state) return;
    std::lock_guard<std::mutex> lock(g_claimedMutex);
    // Removed while still locked; another user's file in the sticky directory may not be,
    // and then stays.
    if (stillNamed(m_state->directory, m_state->key, m_state->fd))
        unlinkat(m_state->directory, m_state->key.c_str(), 0);
    close(m_state->fd);  // drops the flock
    close(m_state->directory);
    g_claimed.erase(m_state->key);
}

}  // namespace platform
