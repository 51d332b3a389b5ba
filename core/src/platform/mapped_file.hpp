#pragma once
// A regular file's bytes mapped read-only into memory, the way the decoders read their
// input: the pages come straight from the page cache, so a large file is neither copied
// nor zero-filled before decoding starts.
//
// A file cut short by another process while it is mapped would make a read past its new
// end raise SIGBUS. While a MappedFile lives, such a fault on its pages is answered by
// putting a page of zeros there and noting it (cut_short()); a reader that trusts the bytes
// checks cut_short() once it has finished with them. A file whose mapping cannot be
// guarded (too many mapped at once) is read into memory instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

class MappedFile {
public:
    // Opens a regular file and maps (or reads) all of it. Errors: "Not a regular file",
    // "The file is empty", the system's text for an open/stat/map failure.
    static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // True when part of the file vanished while it was mapped; those bytes read as zeros.
    bool cut_short() const;
    // Gives back the pages wholly inside bytes [from, to) that a reader is done with, so that
    // they stop counting towards this process's memory; touched again, they are read back
    // from the page cache. Nothing happens for a file read into memory.
    void release(size_t from, size_t to) const;

private:
    MappedFile() = default;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes mapped (0: the bytes were read into a heap buffer)
    int slot_ = -1;      // the fault guard's record of this mapping
};

}  // namespace tarnwick
