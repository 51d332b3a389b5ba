#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "tarnwick/platform/files.hpp"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// The mappings the SIGBUS handler answers for. A fixed table of atomics, because the
// handler may run at any moment on any thread and can take no lock.
struct Guard {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> hit{false};
};
constexpr int kGuards = 256;
Guard g_guards[kGuards];
struct sigaction g_previous {};
uintptr_t g_page = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code == BUS_ADRERR) {
        for (Guard& g : g_guards) {
            const uintptr_t begin = g.begin.load(std::memory_order_acquire);
            if (begin == 0 || addr < begin || addr >= g.end.load(std::memory_order_acquire)) continue;
            // The page is gone from the file: a page of zeros takes its place and the
            // faulting read is retried on it.
            void* page = reinterpret_cast<void*>(addr & ~(g_page - 1));
            if (::mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
                g.hit.store(true, std::memory_order_release);
                return;
            }
            break;
        }
    }
    // Not one of ours: as if this handler were not there.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: the faulting access runs again and ends the process as usual.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
}

bool install_handler() {
    static bool installed = [] {
        g_page = uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &g_previous) == 0;
    }();
    return installed;
}

int claim_guard(const void* data, size_t size) {
    if (!install_handler()) return -1;
    for (int i = 0; i < kGuards; ++i) {
        bool expected = false;
        if (!g_guards[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
        g_guards[i].hit.store(false, std::memory_order_relaxed);
        g_guards[i].end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
        g_guards[i].begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
        return i;
    }
    return -1;
}

void release_guard(int slot) {
    g_guards[slot].begin.store(0, std::memory_order_release);
    g_guards[slot].end.store(0, std::memory_order_release);
    g_guards[slot].used.store(false, std::memory_order_release);
}

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const fs::path& path) {
    // Without blocking: a named pipe must not hold the caller up before it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error(os_error_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error("Not a regular file");
    if (st.st_size <= 0) return Error("The file is empty");
    const size_t size = size_t(st.st_size);

    std::shared_ptr<MappedFile> file(new MappedFile());
    file->size_ = size;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
        const int slot = claim_guard(map, size);
        if (slot >= 0) {
            file->data_ = static_cast<const uint8_t*>(map);
            file->mapped_ = size;
            file->slot_ = slot;
            return std::shared_ptr<const MappedFile>(std::move(file));
        }
        ::munmap(map, size);
    }

    // No guarded mapping: the bytes are read into memory instead.
    auto* buffer = new (std::nothrow) uint8_t[size];
    if (!buffer) return Error("Out of memory reading the file");
    size_t got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd, buffer + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int err = errno;
            delete[] buffer;
            return Error(os_error_text(err));
        }
        if (r == 0) break;
        got += size_t(r);
    }
    if (got == 0) {
        delete[] buffer;
        return Error("The file is empty");
    }
    file->data_ = buffer;
    file->size_ = got;
    return std::shared_ptr<const MappedFile>(std::move(file));
}

MappedFile::~MappedFile() {
    if (mapped_ > 0) {
        // The guard goes first: once unmapped, the addresses may be handed to someone else.
        release_guard(slot_);
        ::munmap(const_cast<uint8_t*>(data_), mapped_);
    } else {
        delete[] data_;
    }
}

void MappedFile::release(size_t from, size_t to) const {
    if (mapped_ == 0) return;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) / page * page;
    to = to >= size_ ? (mapped_ + page - 1) / page * page : to / page * page;
    if (from < to) ::madvise(const_cast<uint8_t*>(data_) + from, to - from, MADV_DONTNEED);
}

bool MappedFile::cut_short() const {
    return slot_ >= 0 && g_guards[slot_].hit.load(std::memory_order_acquire);
}

}  // namespace tarnwick
