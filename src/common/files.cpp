#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace files {

std::expected<void, FileError> replace_durably(const std::filesystem::path& target, std::string_view data,
                                               std::optional<mode_t> mode) {
    std::string temp = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(FileError{"create", std::strerror(errno)});
    auto fail = [&](std::string_view step) {
        FileError error{std::string(step), std::strerror(errno)};
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    for (std::size_t written = 0; written < data.size();) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (mode && ::fchmod(fd, *mode) != 0) return fail("permissions");
    if (::fsync(fd) != 0) return fail("sync");
    // A failed close can be the only report of a failed delayed write.
    if (::close(fd) != 0) {
        FileError error{"close", std::strerror(errno)};
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        FileError error{"rename", std::strerror(errno)};
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    }
    // The rename itself lasts only once the folder is synced; a folder that cannot be opened or
    // synced (some file systems) still holds a complete file.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace files
