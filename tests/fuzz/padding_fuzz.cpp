// The padding tool's arguments: SIZE (a number and a unit letter) and FILL,
// run on a small file. Sizes that would really write more than 64 KiB are
// left out (sizes beyond what the tool accepts are not); a run that succeeds
// must leave the old content in place and the file no shorter.
// Input: SIZE, a newline, FILL, a newline, then the file's content.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "padding.h"

namespace {

std::string g_path;

std::vector<uint8_t> read_all() {
    std::vector<uint8_t> out;
    if (std::FILE *f = std::fopen(g_path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    const char *dir = std::getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/jyb-fuzz-padding-" + std::to_string(getpid()) + ".bin";
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return -1;
    jyb_fuzz::Fields fields(data, size);
    char *size_text = jyb_fuzz::heap_text(fields.take());
    char *fill_text = jyb_fuzz::heap_text(fields.take());
    const std::string_view content = fields.rest();
    char *unit = nullptr;
    const double number = std::trunc(std::strtod(size_text, &unit));
    const double scale = (*unit == 'k' || *unit == 'K')   ? 1024.0
                         : (*unit == 'm' || *unit == 'M') ? 1048576.0
                         : (*unit == 'g' || *unit == 'G') ? 1073741824.0
                                                          : 1.0;
    if (number * scale > 65536.0 && number <= 2147483647.0 && number * scale <= 2147483647.0) {
        std::free(fill_text);
        std::free(size_text);
        return -1;
    }
    if (std::FILE *f = std::fopen(g_path.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    char prog[] = "padding";
    char *path = jyb_fuzz::heap_text(g_path);
    char *argv[] = {prog, size_text, fill_text, path, nullptr};
    const int status = padding_main(4, argv);
    std::fflush(stdout);
    if (status == 0) {
        const std::vector<uint8_t> after = read_all();
        if (after.size() < content.size() ||
            (!content.empty() && std::memcmp(after.data(), content.data(), content.size()) != 0))
            std::abort();
    }
    std::free(path);
    std::free(fill_text);
    std::free(size_text);
    return 0;
}
