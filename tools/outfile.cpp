// The output files of the store tool's commands (see outfile.h).
#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace tool {

namespace {

// All of `bytes` to fd; false with errno set when a write fails.
bool writeall(int fd, std::string_view bytes) {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest: 4 taken of 10 leaves 6.
    while (!bytes.empty()) {
        const ssize_t k = ::write(fd, bytes.data(), bytes.size());
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(k));
    }
    return true;
}

[[noreturn]] void cannot(std::string_view what, const std::string& path, int err) {
    failed(std::string(what) + ": cannot write " + shown(path) + ": " + std::strerror(err));
}

// The permissions a new file gets here: 0666 less the process's umask.
mode_t newfilemode() {
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the result is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

void direct(std::string_view what, const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) cannot(what, path, errno);
    const bool wrote = writeall(fd, bytes);
    // Saved because close may change errno. When both fail, the error of the write is the one
    // reported.
    const int err = errno;
    if (::close(fd) != 0 && wrote) cannot(what, path, errno);
    if (!wrote) cannot(what, path, err);
}

void replacing(std::string_view what, const std::string& path, std::string_view bytes, const struct stat* old) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // The temporary file sits beside the target because rename works only within one filesystem.
    // Until that rename, the old content stays whole under its name.
    std::string tmp = folder + ".zelk-out.XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) cannot(what, path, errno);
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : newfilemode();
    // mkstemp gives access to the owner only, so the wanted mode has to be set before the file
    // takes its final name.
    bool ok = ::fchmod(fd, mode) == 0 && writeall(fd, bytes);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        cannot(what, path, err);
    }
}

}  // namespace

void writeout(std::string_view what, const std::string& path, std::string_view bytes) {
    if (path == "-") {
        // The flush brings out errors for bytes that fwrite only buffered.
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
            failed(std::string(what) + ": cannot write standard output: " + std::strerror(errno));
        return;
    }
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The link stays; what it points to is the file written.
        char* real = ::realpath(path.c_str(), nullptr);
        // realpath fails, for one, when the link's target does not exist; opening through the link
        // can still create that target.
        if (real == nullptr) return direct(what, path, bytes);
        target = real;
        std::free(real);
    }
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) cannot(what, path, errno);
        return replacing(what, target, bytes, nullptr);
    }
    if (S_ISDIR(st.st_mode)) cannot(what, path, EISDIR);
    // A device or pipe is written in place, since a rename would put a regular file where it
    // stood.
    if (!S_ISREG(st.st_mode)) return direct(what, target, bytes);
    // A rename would pass over the file's own permissions.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) cannot(what, path, errno);
    replacing(what, target, bytes, &st);
}

}  // namespace tool
