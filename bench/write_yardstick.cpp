// The time to put a file's bytes on disk the plainest way: read into memory first, then written into a new
// file in the same folder with one write(2) per large buffer, closed and removed. The yardstick for how
// near `selftune simulate` writes result.csv to what the disk allows: `write_yardstick DIR/result.csv
// [BUFFER_BYTES]` prints the seconds of the writing alone.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: write_yardstick FILE [BUFFER_BYTES]\n");
        return 2;
    }
    const std::string from = argv[1];
    const size_t buffer = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : size_t{1} << 20;
    std::ifstream in(from, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in || bytes.empty() || buffer == 0) {
        std::fprintf(stderr, "write_yardstick: cannot read %s\n", from.c_str());
        return 1;
    }
    const std::string to = from + ".yardstick";
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(to.c_str());
        return 1;
    }
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(buffer, bytes.size() - done);
        const ssize_t w = ::write(fd, bytes.data() + done, n);
        if (w <= 0) {
            std::perror(to.c_str());
            ::unlink(to.c_str());
            return 1;
        }
        done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
        std::perror(to.c_str());
        return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::unlink(to.c_str());
    std::printf("%zu bytes in %.3f s with one write per %zu bytes\n", bytes.size(), s, buffer);
    return 0;
}
