// Runs the built padding tool on temporary files and checks what it prints,
// its exit status and the bytes it leaves in the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// What one run of the tool left behind. Status stays -1, which no exit code can equal, if the tool
// was ended by a signal.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Recognisable content, so that a rewritten or shifted byte shows.
Bytes image(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps the low 8 bits: 3, 10, 17 and so on. As 7 is odd, the pattern repeats
        // only after 256 bytes, so a smaller shift shows.
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return b;
}

// Gives each test its own temporary directory and a path for the image file, which the test writes
// itself. run starts the tool and collects its result; header builds the first line expected on
// standard output.
class PaddingTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "padding-XXXXXX").string();
        // mkdtemp overwrites the X characters in tmpl, so the real directory name is known only
        // after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "image.bin";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the tool without a shell; file_limit > 0 caps the size of files it may write.
    Outcome run(const std::vector<std::string>& args, long file_limit = 0) {
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        std::vector<char*> argv{const_cast<char*>(PADDING_EXE)};
        for (const auto& a : args) {
            // The pointers borrow the strings in args, which outlive the call. execv finds the end
            // of the list by the null entry added below.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
                // _exit skips the exit handlers and unflushed output that the child inherited from
                // the test program. 126 marks a failed redirection and 127 a failed execv; no test
                // expects either.
                _exit(126);
            }
            if (file_limit > 0) {
                // A write past the limit then fails with EFBIG instead of killing the tool.
                signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
                // The ignored signal and this limit both survive execv, so they act on the tool.
                // The two output files come under the limit as well.
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome r;
        int ws = 0;
        EXPECT_EQ(waitpid(pid, &ws, 0), pid);
        EXPECT_TRUE(WIFEXITED(ws)) << "the tool did not exit normally";
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }

    // The number and unit arrive already joined by a blank, which the tool prints even without a
    // unit: "100 " gives "total 100 , padding data ff".
    std::string header(const std::string& number_and_unit, const char* fill_hex, const fs::path& p) const {
        return "total " + number_and_unit + ", padding data " + fill_hex + ", name " + p.string() + "\n";
    }

    fs::path dir_;
    fs::path file_;
};

struct PadCase {
    const char* size;
    const char* fill;
    std::size_t initial;
    const char* echo;  // number before the unit, a blank, then the text after the number
    const char* fill_hex;
    unsigned char fill_byte;
    std::size_t target;
};

// Units, number forms and fill values; shorter, equal and longer files.
TEST_F(PaddingTool, PadsShorterFilesAndLeavesLongerOnes) {
    // The number is cut to a whole one before the unit multiplies it: 1.5m is 1 * 1048576, and
    // 0.9k is 0. The fill is reduced to its low byte, so 256 gives 0, 511 gives ff, and -1.9
    // becomes -1 and then ff. A fill that is no number counts as 0.
    const PadCase cases[] = {
        {"0", "0xff", 40, "0 ", "ff", 0xff, 0},
        {"0.9k", "1", 40, "0 k", "1", 0x01, 0},
        {"100", "0xFF", 40, "100 ", "ff", 0xff, 100},
        {"100", "-1", 300, "100 ", "ff", 0xff, 100},
        {"100", "7", 100, "100 ", "7", 0x07, 100},
        {"16k", "255", 0, "16 k", "ff", 0xff, 16384},
        {"16K", "0", 1000, "16 K", "0", 0x00, 16384},
        {"16kB", "0x5a", 5, "16 kB", "5a", 0x5a, 16384},
        {"2M", "170", 3, "2 M", "aa", 0xaa, 2097152},
        {"1.5m", "0x7f", 10, "1 m", "7f", 0x7f, 1048576},
        {"0x10k", "abc", 10, "16 k", "0", 0x00, 16384},
        {"1e2", "256", 10, "100 ", "0", 0x00, 100},
        {"99.9", "511", 10, "99 ", "ff", 0xff, 99},
        {"-0.5", "-1.9", 10, "0 ", "ff", 0xff, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("SIZE ") + c.size + " FILL " + c.fill + " on " + std::to_string(c.initial) +
                     " bytes");
        const Bytes before = image(c.initial);
        write_bytes(file_, before);

        const Outcome r = run({c.size, c.fill, file_.string()});

        // The reported original size stops at the target: a 300-byte file with target 100 prints
        // 100, although the file keeps its 300 bytes.
        const std::size_t kept = std::min(c.initial, c.target);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, header(c.echo, c.fill_hex, file_) + "Original size " + std::to_string(kept) +
                             "\nPadding  size " + std::to_string(c.target) + "\n");
        EXPECT_EQ(r.err, "");
        Bytes expected = before;
        if (expected.size() < c.target) {
            expected.resize(c.target, c.fill_byte);
        }
        EXPECT_TRUE(read_bytes(file_) == expected) << "file content differs";
    }
}

struct RejectCase {
    const char* size;
    const char* echo;      // nullptr: refused before the first line
    const char* unit_line; // the invalid-unit line, or nullptr
    int status;
    const char* err;       // expected on stderr, or "" for nothing
};

// Bad units and sizes out of range: refused before the file is touched.
TEST_F(PaddingTool, RefusesBadUnitsAndSizesBeforeOpening) {
    const std::string long_unit(237, 'Q');  // makes the invalid-unit line 256 characters
    const std::string long_size = "1" + long_unit;
    // For a bad unit the status is the length of the invalid-unit line, 19 characters plus the
    // unit: X gives 20 and xyz 22. An exit status has 8 bits, so 256 would arrive as 0 and look
    // like success; the long row therefore expects 255. The sizes 2g, 2048m and 2097152k all come
    // to 2147483648, one more than the largest 32-bit int.
    const RejectCase cases[] = {
        {"16X", "16 X", "unit X is Not valid\n", 20, ""},
        {"16xyz", "16 xyz", "unit xyz is Not valid\n", 22, ""},
        {"16 k", "16  k", "unit  k is Not valid\n", 21, ""},
        {"abc", "0 abc", "unit abc is Not valid\n", 22, ""},
        {long_size.c_str(), nullptr, nullptr, 255, ""},
        {"2g", "2 g", nullptr, 1, "out of range"},
        {"2048m", "2048 m", nullptr, 1, "out of range"},
        {"2097152k", "2097152 k", nullptr, 1, "out of range"},
        {"2147483648", nullptr, nullptr, 1, "out of range"},
        {"0x80000000", nullptr, nullptr, 1, "out of range"},
        {"1e10", nullptr, nullptr, 1, "out of range"},
        {"-1", nullptr, nullptr, 1, "out of range"},
        {"-5k", nullptr, nullptr, 1, "out of range"},
        {"inf", nullptr, nullptr, 1, "out of range"},
        {"nan", nullptr, nullptr, 1, "out of range"},
    };
    const Bytes before = image(40);
    write_bytes(file_, before);
    const fs::path absent = dir_ / "absent.bin";
    for (const auto& c : cases) {
        // An existing file shows it is unchanged; an absent one shows it was never opened.
        for (const fs::path& target : {file_, absent}) {
            SCOPED_TRACE(std::string("SIZE ") + c.size + " on " + target.string());
            const Outcome r = run({c.size, "0xff", target.string()});
            EXPECT_EQ(r.status, c.status);
            if (c.size == long_size) {
                EXPECT_EQ(r.out, header("1 " + long_unit, "ff", target) + "unit " + long_unit + " is Not valid\n");
            } else {
                // A null echo means standard output stays empty, as for -5k, whose number is
                // already out of range. 2g prints the first line, since 2 is acceptable and just
                // the product is too large.
                std::string out = c.echo ? header(c.echo, "ff", target) : "";
                out += c.unit_line ? c.unit_line : "";
                EXPECT_EQ(r.out, out);
            }
            if (*c.err == '\0') {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
                EXPECT_NE(r.err.find(c.size), std::string::npos) << "message names the size: " << r.err;
            }
            EXPECT_TRUE(read_bytes(file_) == before);
            EXPECT_FALSE(fs::exists(absent));
        }
    }
}

TEST_F(PaddingTool, MissingArgumentsFailWithUsage) {
    const Bytes before = image(10);
    write_bytes(file_, before);
    // The last call leaves out FILL, so the file name sits in its place; the file must stay
    // unchanged there too.
    const std::vector<std::vector<std::string>> calls = {{}, {"1k"}, {"1k", "0xff"}, {"1k", file_.string()}};
    for (const auto& args : calls) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("missing arguments"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: padding SIZE FILL FILE"), std::string::npos) << r.err;
        EXPECT_TRUE(read_bytes(file_) == before);
    }
}

TEST_F(PaddingTool, HelpPrintsUsage) {
    for (const char* opt : {"--help", "-h"}) {
        SCOPED_TRACE(opt);
        const Outcome r = run({opt});
        EXPECT_EQ(r.status, 0);
        // Starting at position 0, rfind can match only at the very beginning, which makes this a
        // starts-with test.
        EXPECT_EQ(r.out.rfind("usage: padding SIZE FILL FILE\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("k/K (1024), m/M (1048576), g/G (1073741824)"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// A file that cannot be opened is a failure, not a silent success.
TEST_F(PaddingTool, UnopenableFileFails) {
    fs::create_directory(dir_ / "subdir");
    // These are a missing file, a directory and a file in a missing directory. The first must not
    // be created by the attempt, as checked after the loop.
    for (const fs::path& p : {dir_ / "absent.bin", dir_ / "subdir", dir_ / "nodir" / "image.bin"}) {
        SCOPED_TRACE(p.string());
        const Outcome r = run({"1k", "0xff", p.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, header("1 k", "ff", p));
        EXPECT_NE(r.err.find("cannot open " + p.string()), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "absent.bin"));
}

// A write that the file system refuses must not end in status 0.
TEST_F(PaddingTool, WriteFailureIsReported) {
    const Bytes before = image(10);
    write_bytes(file_, before);

    // Padding to 16384 bytes would take the file past the 4096 it may reach, so the tool meets a
    // write error on the way.
    const Outcome r = run({"16k", "0xff", file_.string()}, 4096);

    EXPECT_EQ(r.status, 1);
    // The number after "Padding  size" is left open, because it depends on how much was written
    // before the failure; the next check rules out a claim of the full 16384.
    EXPECT_EQ(r.out.rfind(header("16 k", "ff", file_) + "Original size 10\nPadding  size ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Padding  size 16384"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot write " + file_.string()), std::string::npos) << r.err;
    const Bytes after = read_bytes(file_);
    // A failure must end the test here, because std::equal below reads before.size() bytes from
    // after.
    ASSERT_GE(after.size(), before.size());
    EXPECT_LE(after.size(), 4096u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "existing content was changed";
}

// A read error stops the tool before it writes anything. Reading the start of
// a process's own memory file fails with EIO, which gives a real read error.
TEST_F(PaddingTool, ReadFailureStopsBeforeWriting) {
    // Opening for update without truncating shows whether this system would let the tool get as
    // far as reading. If not, an open failure would hide the read error wanted here.
    if (FILE* probe = std::fopen("/proc/self/mem", "r+b")) {
        std::fclose(probe);
    } else {
        GTEST_SKIP() << "/proc/self/mem cannot be opened for update here";
    }
    const Outcome r = run({"16", "0xff", "/proc/self/mem"});
    EXPECT_EQ(r.status, 1);
    // No size lines may follow the first one once the read has failed.
    EXPECT_EQ(r.out, header("16 ", "ff", "/proc/self/mem"));
    EXPECT_NE(r.err.find("cannot read /proc/self/mem"), std::string::npos) << r.err;
}

}  // namespace
