// The plot's file names and row layout, the text it may show, and the check of a written plot file: what
// the simulator needs of the plot without loading PLplot.
#include "output/plot.hpp"
#include "scenario/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace selftune::sim {

namespace {
// Names, measures and checks plot files, mostly as plain functions of their arguments. The file
// names follow from the format and the row width from the wiring; plot_text builds its result from
// a list of displayed characters; verify_plot_file reads a finished file back and judges it by its
// first and last bytes. They share no mutable state and need no order of calls, except that
// verify_plot_file must run after the plot has been written out and closed.
constexpr const char* kFormats[] = {"svg", "pdf", "png"};

std::string errno_text(int e) { return std::strerror(e); }

} // namespace

std::string plot_file_name(const std::string& format) { return "plot." + format; }

std::vector<std::string> plot_file_names() {
    std::vector<std::string> names;
    for (const char* f : kFormats) names.push_back(plot_file_name(f));
    return names;
}

size_t plot_row_width(const Wiring& w) {
    // The 4 stands for w, y, u and e; the 2 * order term counts twice, for the estimate and for
    // the true parameters. Order 2 with 3 synthesis outputs gives 4 + 8 + 3 = 15.
    return 4 + 2 * static_cast<size_t>(2 * w.order) + w.synthesis_outputs.size();
}

std::string plot_text(std::string_view text, size_t max_chars) {
    // One piece per character shown, as PLplot is to get it.
    std::vector<std::string> pieces;
    // Stops at one piece beyond max_chars, which is enough to know that the text is too long
    // without decoding the rest.
    for (size_t i = 0; i < text.size() && pieces.size() <= max_chars;) {
        char32_t cp = 0;
        const size_t n = utf8_at(text, i, cp);
        if (n == 0) {
            pieces.emplace_back("?");
            // Advancing a single byte resynchronises at the next valid character; each undecodable
            // byte becomes its own '?'.
            ++i;
            continue;
        }
        const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF;
        // The doubled '#' is one piece, so it counts as one character and truncation cannot split
        // the pair.
        pieces.emplace_back(control ? std::string("?") : cp == '#' ? std::string("##") : std::string(text.substr(i, n)));
        i += n;
    }
    if (pieces.size() > max_chars) {
        // With max_chars 10, a longer text keeps 7 pieces plus the dots; below 3 there is no room
        // for dots and the text is just cut.
        pieces.resize(max_chars >= 3 ? max_chars - 3 : max_chars);
        if (max_chars >= 3) pieces.emplace_back("...");
    }
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
}

void verify_plot_file(const std::string& path, const std::string& format, const std::string& shown_as) {
    const std::string name = shown_as.empty() ? path : shown_as;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot write " + name + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error("cannot write " + name + ": " + errno_text(e));
    }
    const off_t size = st.st_size;
    std::string head(16, '\0'), tail(static_cast<size_t>(std::min<off_t>(size, 1024)), '\0');
    const ssize_t nh = ::pread(fd, head.data(), head.size(), 0);
    // The tail is never longer than the file, so the offset cannot be negative: 5000 bytes are
    // read from 3976, a file under 1024 bytes from 0.
    const ssize_t nt = ::pread(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size()));
    struct statvfs fs {};
    const bool disk_full = ::fstatvfs(fd, &fs) == 0 && fs.f_bavail == 0;
    ::close(fd);
    // A failed or short read leaves less text, so the file then counts as incomplete instead of
    // matching on zero padding.
    head.resize(nh > 0 ? static_cast<size_t>(nh) : 0);
    tail.resize(nt > 0 ? static_cast<size_t>(nt) : 0);
    const auto trimmed = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        return s;
    };
    bool complete = false;
    if (format == "svg") {
        complete = (head.starts_with("<?xml") || head.starts_with("<svg")) && trimmed(tail).ends_with("</svg>");
    } else if (format == "pdf") {
        complete = head.starts_with("%PDF-") && trimmed(tail).ends_with("%%EOF");
    } else if (format == "png") {
        static const char sig[] = "\x89PNG\r\n\x1a\n";
        static const char iend[] = "\0\0\0\0IEND\xae\x42\x60\x82";
        // The explicit lengths are needed because iend begins with NUL bytes and would otherwise
        // read as an empty string. The tail is not trimmed, as binary data may end in a byte that
        // looks like white space.
        complete = head.starts_with(std::string_view(sig, 8)) && tail.ends_with(std::string_view(iend, 12));
    } else {
        throw std::logic_error("verify_plot_file: unknown format " + format);
    }
    if (complete) return;
    // PLplot does not say why it stopped: the usual reasons are a file size limit and a full disk.
    std::string reason;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) >= rl.rlim_cur)
        reason = errno_text(EFBIG);
    else if (disk_full)
        reason = errno_text(ENOSPC);
    else
        reason = "the plot file is incomplete (" + std::to_string(size) + " bytes, no end of " + format + ")";
    throw std::runtime_error("cannot write " + name + ": " + reason);
}

} // namespace selftune::sim
