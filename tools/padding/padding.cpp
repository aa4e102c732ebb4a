// padding: brings a file (a built firmware image) up to a fixed size by
// appending a fill byte. It never shortens a file.
//
//   padding SIZE FILL FILE
//
// The existing content is measured, never rewritten, and the fill bytes are
// written through one fixed chunk, so memory stays the same whatever SIZE is.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "padding.h"

namespace {

constexpr int kFailure = 1;
constexpr std::size_t kChunk = 64 * 1024;
// Byte counts are 32-bit signed: the largest size the tool accepts.
constexpr long long kMaxSize = 2147483647LL;

void print_usage(std::FILE* out) {
    std::fputs(
        "usage: padding SIZE FILL FILE\n"
        "Appends the byte FILL to FILE until it is SIZE bytes long; a longer file is left as it is.\n"
        "  SIZE  a number (decimal, with fraction or exponent, or 0x hexadecimal), truncated to an\n"
        "        integer, then an optional unit: k/K (1024), m/M (1048576), g/G (1073741824);\n"
        "        the result must be below 2 GiB\n"
        "  FILL  a number; its low 8 bits are the fill byte (255, 0xff and -1 all give ff)\n"
        "  FILE  an existing file, opened for reading and writing\n"
        "exit status: 0 done; 1 missing arguments, size out of range or I/O error;\n"
        "  for an unknown unit, the length of the \"unit ... is Not valid\" line (at most 255)\n",
        out);
}

int size_out_of_range(const char* text) {
    std::fprintf(stderr, "padding: size %s is out of range (0 to %lld bytes)\n", text, kMaxSize);
    return kFailure;
}

int io_failure(const char* what, const char* path, int err) {
    std::fprintf(stderr, "padding: cannot %s %s: %s\n", what, path, std::strerror(err));
    return kFailure;
}

// Low 8 bits of the value truncated toward zero, so 255, 0xFF and -1 agree.
// Text that is no number reads as 0; an infinite or NaN value gives 0 too.
unsigned parse_fill(const char* text) {
    const double value = std::trunc(std::strtod(text, nullptr));
    if (!std::isfinite(value)) {
        return 0;
    }
    double low = std::fmod(value, 256.0);  // exact, sign of value
    if (low < 0) {
        low += 256.0;
    }
    return static_cast<unsigned>(low);
}

// 0 when the unit letter is not one we know.
long long unit_multiplier(char letter) {
    switch (letter) {
        case '\0': return 1;
        case 'k': case 'K': return 1024LL;
        case 'm': case 'M': return 1024LL * 1024;
        case 'g': case 'G': return 1024LL * 1024 * 1024;
        default: return 0;
    }
}

std::array<unsigned char, kChunk> g_chunk;

}  // namespace

int padding_main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_usage(stdout);
        return 0;
    }
    if (argc < 4) {
        std::fputs("padding: missing arguments\nusage: padding SIZE FILL FILE (padding --help for details)\n",
                   stderr);
        return kFailure;
    }
    const char* size_text = argv[1];
    const char* path = argv[3];

    char* unit = nullptr;
    const double number = std::trunc(std::strtod(size_text, &unit));
    // Checked before the conversion: a value outside int32 has no defined conversion.
    if (!(number >= 0.0 && number <= static_cast<double>(kMaxSize))) {
        return size_out_of_range(size_text);
    }
    const int count = static_cast<int>(number);
    const unsigned fill = parse_fill(argv[2]);
    std::printf("total %d %s, padding data %x, name %s\n", count, unit, fill, path);

    const long long multiplier = unit_multiplier(unit[0]);
    if (multiplier == 0) {
        // The status is the length of the line; clamped so that it never wraps to 0.
        const int printed = std::printf("unit %s is Not valid\n", unit);
        return (printed > 0 && printed <= 255) ? printed : 255;
    }
    const long long target = count * multiplier;
    if (target > kMaxSize) {
        std::fflush(stdout);
        return size_out_of_range(size_text);
    }

    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) {
        const int err = errno;
        std::fflush(stdout);
        return io_failure("open", path, err);
    }

    // Count the existing bytes, up to SIZE, by reading them: a read error then
    // shows before anything is written.
    long long have = 0;
    while (have < target) {
        const auto want = static_cast<std::size_t>(std::min<long long>(kChunk, target - have));
        const std::size_t got = std::fread(g_chunk.data(), 1, want, file);
        have += static_cast<long long>(got);
        if (got < want) {
            break;
        }
    }
    if (std::ferror(file)) {
        // Stop before writing: padding after a short read would overwrite content.
        const int err = errno;
        std::fclose(file);
        std::fflush(stdout);
        return io_failure("read", path, err);
    }
    std::printf("Original size %d\n", static_cast<int>(have));

    long long written = have;
    int err = 0;
    if (have < target) {
        if (std::fseek(file, static_cast<long>(have), SEEK_SET) != 0) {
            err = errno;
        } else {
            g_chunk.fill(static_cast<unsigned char>(fill));
            while (written < target) {
                const auto want = static_cast<std::size_t>(std::min<long long>(kChunk, target - written));
                const std::size_t put = std::fwrite(g_chunk.data(), 1, want, file);
                written += static_cast<long long>(put);
                if (put < want) {
                    err = errno != 0 ? errno : EIO;
                    break;
                }
            }
        }
    }
    // Buffered bytes may still fail (disk full): flush before claiming them written.
    if (err == 0 && std::fflush(file) != 0) {
        err = errno;
    }
    std::printf("Padding  size %d\n", static_cast<int>(written));
    if (std::fclose(file) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        std::fflush(stdout);
        return io_failure("write", path, err);
    }
    return 0;
}
