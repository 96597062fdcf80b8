/*
 * Supplies volume bytes on POSIX from an image file or a block device. open_image() opens the
 * path, checks its kind, finds its size once and hands the descriptor to an ImageFile, which
 * closes it when destroyed. Reads are then checked against that size. Raw access to a mounted
 * volume is not offered here, so locate_volume() and open_volume() only report why.
 */
#include "ntfs_source.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestovar::ntfs {

namespace {

class ImageFile final : public ByteSource {
  public:
    ImageFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~ImageFile() override { ::close(fd_); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool read(std::uint64_t offset, void* into, std::size_t size, SysError& error) override {
        // Written as a subtraction because offset + size could wrap round. A read that ends
        // exactly at size_ passes.
        if (offset > size_ || size > size_ - offset) {
            error = {EIO, "beyond the end of the image"};
            return false;
        }
        auto* at = static_cast<char*>(into);
        while (size > 0) {
            // pread() takes its own offset and leaves the descriptor's position alone, so several
            // threads can read through one descriptor. It may return fewer bytes than asked, hence
            // the loop.
            const ssize_t got = ::pread(fd_, at, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means the file has become shorter than the size taken at opening; without this
            // case the loop would never end.
            if (got <= 0) {
                error = got < 0 ? sys_error(errno) : SysError{EIO, "the image ended early"};
                return false;
            }
            at += got;
            offset += static_cast<std::uint64_t>(got);
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    std::uint64_t size() const override { return size_; }

  private:
    int fd_;
    std::uint64_t size_;
};

} // namespace

std::unique_ptr<ByteSource> open_image(const NativeString& path, SysError& error) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = sys_error(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return nullptr;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        // fstat() gives no usable size for a block device, so its end is sought instead. The
        // position this leaves behind does not matter to pread().
        const off_t end = ::lseek(fd, 0, SEEK_END);
        size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return std::make_unique<ImageFile>(fd, size);
}

std::optional<VolumeSpot> locate_volume(const NativeString&, std::string& why) {
    why = "the master file table is read from a volume only on Windows; give an image with "
          "--ntfs-image";
    return std::nullopt;
}

std::unique_ptr<ByteSource> open_volume(const NativeString&, SysError& error) {
    error = sys_error(ENOTSUP);
    return nullptr;
}

} // namespace kestovar::ntfs
