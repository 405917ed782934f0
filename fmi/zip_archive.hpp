// FMU archives: writing one from files and texts, and unpacking one safely into a private folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace selftune::fmi {

// What an unpacked archive may hold at most: a larger or stranger archive is refused before anything of
// it is trusted.
inline constexpr uint64_t kMaxUnpackedBytes = 1ull << 30; // 1 GiB in all entries together
inline constexpr uint64_t kMaxEntries = 10000;

// One entry to write: the bytes come from `source` (a file) or, when it is empty, from `text`.
struct ArchiveEntry {
    std::string name; // path inside the archive, '/'-separated
    std::string source;
    std::string text;
    bool executable = false; // a shared library: marked rwxr-xr-x
};

// Writes the entries, deflated, to `path` (replaced as a whole: a temporary file beside it, renamed at the
// end). Throws std::runtime_error naming the file.
void write_archive(const std::string& path, const std::vector<ArchiveEntry>& entries);

// What the central directory says of one entry, as read from the archive's own bytes.
struct EntryRecord {
    std::string name;
    uint16_t version_needed = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t made_by = 0;
    uint32_t external_attributes = 0;
    uint64_t compressed_size = 0, size = 0;
};

// Every entry of the archive's central directory; throws std::runtime_error when it is not a zip file.
std::vector<EntryRecord> read_central_directory(const std::string& path);

// Why an entry may not be unpacked ("escapes the folder", "is a symbolic link", ...), or empty when it may.
std::string unsafe_entry_reason(const EntryRecord& e);

// A private folder (mode 0700) that the archive was unpacked into, removed with everything in it when the
// object goes. Refuses (std::runtime_error naming the archive and the entry) an archive with an entry
// whose name is absolute, climbs out with "..", holds a backslash or is empty, an entry that is a symbolic
// link or anything but a file or folder, an encrypted one, one compressed other than stored or deflated,
// more than kMaxEntries entries, and more than kMaxUnpackedBytes in all (as the archive declares them, and
// counted again as they are written). The folder is removed also when SIGINT or SIGTERM ends the program
// (where the program left those signals at their default).
class UnpackedArchive {
public:
    explicit UnpackedArchive(const std::string& archive, uint64_t max_bytes = kMaxUnpackedBytes);
    ~UnpackedArchive();
    UnpackedArchive(const UnpackedArchive&) = delete;
    UnpackedArchive& operator=(const UnpackedArchive&) = delete;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    const void* cleanup_ = nullptr; // what a signal handler removes
};

} // namespace selftune::fmi
