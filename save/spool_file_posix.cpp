#include "spool_file.h"

#include "sink_io_posix.h"
#include "sys_error.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestovar {

namespace {

// One file holding the spooled bytes after `room` bytes kept free for the head.
struct Layout {
    Layout(int fd, off_t room) : fd(fd), room(room) {}
    sink::Fd fd;
    const off_t room;
    sink::DropBehind behind;
};

// Writes bytes at `at` and starts them on their way to the disk; 0 or errno.
int write_piece(Layout& layout, std::string_view bytes, off_t at) {
    if (const int e = sink::write_all(layout.fd.get(), bytes, at))
        return e;
    layout.behind.wrote(layout.fd.get(), at, bytes.size());
    return 0;
}

// Writes a piece into the second layout on a thread of its own while the spool's writer writes
// it into the first, so that keeping two layouts costs the writer no more time than one. At
// most one job; the mutex guards it and the flags. The piece's bytes stay the caller's: it
// waits (done()) before it lets them go. Without a thread the caller writes both in turn.
class AlongWriter {
  public:
    AlongWriter() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // none to be had
        }
    }
    ~AlongWriter() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    AlongWriter(const AlongWriter&) = delete;
    AlongWriter& operator=(const AlongWriter&) = delete;

    // False where there is no thread: nothing was started.
    bool start(Layout& layout, std::string_view bytes, off_t at) {
        if (!thread_.joinable())
            return false;
        {
            std::lock_guard lock(mutex_);
            layout_ = &layout;
            bytes_ = bytes;
            at_ = at;
            busy_ = true;
        }
        changed_.notify_all();
        return true;
    }
    // Waits for the piece started; 0 or its errno.
    int done() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        return error_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || quit_; });
            if (!busy_)
                return;
            lock.unlock();
            const int e = write_piece(*layout_, bytes_, at_);
            lock.lock();
            error_ = e;
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Layout* layout_ = nullptr;
    std::string_view bytes_;
    off_t at_ = 0;
    bool busy_ = false;
    bool quit_ = false;
    int error_ = 0;
    std::thread thread_;
};

} // namespace

// The spooled bytes live in `main`. A spool made for a head of a foreseen length may keep a
// second layout, `other`, for the length the head has once it grows: every byte goes to both,
// so that whichever length the head has at the end finds its file ready. `other` is a help,
// never the truth: where it cannot be made or written it is dropped and the bytes are copied
// behind the head at the end instead.
class SpoolHandle {
  public:
    SpoolHandle(int fd, bool unnamed, bool beside, NativeString folder)
        : main(std::make_unique<Layout>(fd, 0)), unnamed(unnamed), beside(beside),
          folder(std::move(folder)) {}
    std::unique_ptr<Layout> main;
    std::unique_ptr<Layout> other;
    const bool unnamed;
    // Made for a report, unnamed, beside the file it may become: its pages go on their way to
    // the disk at once, and a head gets room in front.
    const bool beside;
    const NativeString folder;
    mode_t mode = 0600;
    off_t size = 0;                     // bytes spooled
    off_t size_at_change = 0;           // when the head's foreseen length last changed
    off_t wanted = -1;                  // the room `other` is to have, or -1
    std::unique_ptr<AlongWriter> along; // made with the first `other`
};

void SpoolHandleDeleter::operator()(SpoolHandle* handle) const {
    delete handle;
}

namespace spool {

namespace {

// The folders to try, in order: the target's own (so that the spool takes room where the
// report will), then the temporary folder. A device or pipe gets no spool beside it.
// `beside` tells whether the first is the target's.
std::vector<NativeString> folders_for(const NativeString& near, bool& beside) {
    std::vector<NativeString> folders;
    struct stat st;
    beside =
        !near.empty() && near != "-" && (::stat(near.c_str(), &st) != 0 || S_ISREG(st.st_mode));
    if (beside)
        folders.push_back(sink::folder_of(near));
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp)
        folders.emplace_back(tmp);
    folders.emplace_back("/tmp");
    return folders;
}

// A layout with `room` free bytes in front holding the spool's bytes so far, or null.
std::unique_ptr<Layout> copied_layout(const SpoolHandle& handle, off_t room) {
    const int fd = ::open(handle.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, handle.mode);
    if (fd < 0)
        return nullptr;
    auto layout = std::make_unique<Layout>(fd, room);
    if (::lseek(fd, room, SEEK_SET) != room ||
        sink::copy_whole(handle.main->fd.get(), fd, handle.size, handle.main->room) != 0)
        return nullptr;
    return layout;
}

// Makes `other` once the spool has doubled since the head's length last changed: the copy then
// costs at most as much as the bytes written along until the head grows again.
void make_other(SpoolHandle& handle) {
    if (handle.wanted < 0 || handle.other || handle.size < 2 * handle.size_at_change)
        return;
    handle.other = copied_layout(handle, handle.wanted);
    if (!handle.other)
        handle.wanted = -1; // no second file to be had: the copy is made at the end
    else if (!handle.along)
        handle.along = std::make_unique<AlongWriter>();
}

void drop_other(SpoolHandle& handle) {
    handle.other.reset();
    handle.wanted = -1;
}

} // namespace

std::unique_ptr<SpoolHandle, SpoolHandleDeleter> open_near(const NativeString& near,
                                                           SpoolFile::Use use) {
    const bool report = use != SpoolFile::Use::Replayed;
    bool beside = false;
    const std::vector<NativeString> folders = folders_for(near, beside);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const NativeString& folder = folders[i];
        // A spool that may become the report has the mode a new file gets (the umask applied);
        // unnamed, it cannot be opened by anyone meanwhile. Its pages go to the disk at once
        // only beside the file it may become: a spool for standard output or a device is
        // read back, and needs no room for a head.
        const mode_t mode = report ? 0666 : 0600;
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            std::unique_ptr<SpoolHandle, SpoolHandleDeleter> handle(
                new SpoolHandle(fd, true, report && beside && i == 0, folder));
            handle->mode = mode;
            return handle;
        }
    }
    // No unnamed files here: a name that is gone the moment the file is open.
    for (const NativeString& folder : folders) {
        NativeString name = folder + "/.kestovar-spool-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            continue;
        ::unlink(name.c_str());
        return std::unique_ptr<SpoolHandle, SpoolHandleDeleter>(
            new SpoolHandle(fd, false, false, folder));
    }
    return nullptr;
}

bool write(SpoolHandle& handle, std::string_view bytes, std::string& error) {
    Layout& main = *handle.main;
    const off_t at = main.room + handle.size;
    Layout* other = handle.other.get();
    const off_t other_at = other ? other->room + handle.size : 0;
    const bool along = other && handle.along && handle.along->start(*other, bytes, other_at);
    int e = sink::write_all(main.fd.get(), bytes, at);
    // The file will be synced as the report: its pages go on their way now.
    if (e == 0 && handle.beside)
        main.behind.wrote(main.fd.get(), at, bytes.size());
    if (other) {
        const int other_error = along ? handle.along->done() : write_piece(*other, bytes, other_at);
        if (other_error != 0)
            drop_other(handle);
    }
    if (e != 0) {
        error = sys_error(e).reason;
        return false;
    }
    handle.size += static_cast<off_t>(bytes.size());
    make_other(handle);
    return true;
}

void foresee(SpoolHandle& handle, std::size_t likely, std::size_t next) {
    if (!handle.beside)
        return; // not to be taken whole: the head goes before the bytes as they are replayed
    const auto room = static_cast<off_t>(likely);
    if (handle.main->room != room) {
        if (handle.other && handle.other->room == room) {
            handle.main = std::move(handle.other);
        } else if (std::unique_ptr<Layout> moved = copied_layout(handle, room)) {
            handle.main = std::move(moved);
        }
        // else: the bytes stay where they are, and are copied behind the head at the end
        handle.size_at_change = handle.size;
    }
    handle.wanted = next > 0 ? static_cast<off_t>(next) : -1;
    if (handle.other && handle.other->room != handle.wanted)
        handle.other.reset();
    make_other(handle);
}

int take(SpoolHandle& handle, std::string_view head) {
    if (!handle.unnamed)
        return -1;
    const auto room = static_cast<off_t>(head.size());
    Layout* layout = handle.main->room == room                    ? handle.main.get()
                     : handle.other && handle.other->room == room ? handle.other.get()
                                                                  : nullptr;
    if (!layout || sink::write_all(layout->fd.get(), head, 0) != 0)
        return -1;
    return layout->fd.get();
}

bool read_at(SpoolHandle& handle, std::uint64_t at, std::size_t count, std::string& into,
             std::string& error) {
    into.resize(count);
    const off_t start = handle.main->room + static_cast<off_t>(at);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(handle.main->fd.get(), into.data() + done, count - done,
                                  start + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? sys_error(errno).reason : std::string("a temporary file was cut short");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace spool

} // namespace kestovar
