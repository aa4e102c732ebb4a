// The runner's checks and main(): see m4_test.h.
#include "m4_test.h"

#include <stdio.h>
#include <string.h>

namespace m4test {
namespace {

// Keeps the pointers only, which is enough because M4_TEST passes string literals.
struct Entry {
    const char *suite;
    const char *name;
    TestFn fn;
};

// Registrar stores no more cases than this, so keep it above the number of tests linked in.
constexpr int kMaxCases = 256;
// The table and its count are zeroed before any constructor runs, so registrars in different
// source files may run in any order.
Entry g_cases[kMaxCases];
int g_count;
int g_failures_in_case;
const char *g_label;
// Negative means that the label has no index to print.
long g_label_index = -1;

void where(const char *file, int line) {
    const char *base = strrchr(file, '/');
    printf("  %s:%d: ", base ? base + 1 : file, line);
}

void label_line() {
    if (g_label == nullptr) return;
    if (g_label_index >= 0)
        printf("    in case: %s [%ld]\n", g_label, g_label_index);
    else
        printf("    in case: %s\n", g_label);
}

// newlib here has no C99 length modifiers (%lld, %zu): numbers are spelt out by hand.
const char *dec(long long v, char (&buf)[24]) {
    // Digits are written backwards from the end. The longest value needs 19 digits, a sign and the
    // terminator, 21 of the 24 bytes. The result points into buf, so each number in one printf
    // needs its own buffer.
    char *p = buf + sizeof buf - 1;
    *p = '\0';
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // does not fit the signed type.
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // The body runs once even for 0, which prints as "0".
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *--p = '-';
    return p;
}

void hex_line(const char *what, const uint8_t *p, size_t n) {
    printf("    %s:", what);
    for (size_t i = 0; i < n && i < 48; ++i) printf(" %02x", p[i]);
    printf(n > 48 ? " ...\n" : "\n");
}

}  // namespace

// Called during static initialisation by each M4_TEST, so the table is filled before main() reads
// it.
Registrar::Registrar(const char *suite, const char *name, TestFn fn) {
    if (g_count < kMaxCases) g_cases[g_count++] = Entry{suite, name, fn};
}

CaseLabel::CaseLabel(const char *label) : saved_(g_label), saved_index_(g_label_index) {
    g_label = label;
    g_label_index = -1;
}

CaseLabel::CaseLabel(const char *label, long index) : saved_(g_label), saved_index_(g_label_index) {
    g_label = label;
    g_label_index = index;
}

// Puts back the outer label, also when REQUIRE returns early from the case.
CaseLabel::~CaseLabel() {
    g_label = saved_;
    g_label_index = saved_index_;
}

void fail(const char *file, int line, const char *what) {
    ++g_failures_in_case;
    where(file, line);
    printf("check failed: %s\n", what);
    label_line();
}

// The values are compared as long long, so -1 and 0xFFFFFFFFu differ although the hex column, cut
// to the 32-bit long of this board, shows ffffffff for both. The decimals tell them apart.
bool check_int(const char *file, int line, const char *a_text, const char *b_text, long long a, long long b) {
    if (a == b) return true;
    ++g_failures_in_case;
    where(file, line);
    char da[24], db[24];
    printf("expected %s == %s\n    actual: %s (0x%08lx) vs %s (0x%08lx)\n", a_text, b_text, dec(a, da),
           static_cast<unsigned long>(a), dec(b, db), static_cast<unsigned long>(b));
    label_line();
    return false;
}

bool check_mem(const char *file, int line, const char *a_text, const char *b_text, const void *a, const void *b,
               size_t n) {
    if (memcmp(a, b, n) == 0) return true;
    ++g_failures_in_case;
    where(file, line);
    printf("expected %lu equal bytes: %s vs %s\n", static_cast<unsigned long>(n), a_text, b_text);
    hex_line("got ", static_cast<const uint8_t *>(a), n);
    hex_line("want", static_cast<const uint8_t *>(b), n);
    label_line();
    return false;
}

bool check_text(const char *file, int line, const char *a_text, const void *a, size_t n, const char *b) {
    // The length is compared first, so memcmp never reads beyond the text b.
    if (strlen(b) == n && memcmp(a, b, n) == 0) return true;
    ++g_failures_in_case;
    where(file, line);
    // The precision limits the output to n bytes, as a need not be terminated.
    printf("expected %s to be \"%s\"\n    got \"%.*s\"\n", a_text, b, static_cast<int>(n),
           static_cast<const char *>(a));
    label_line();
    return false;
}

}  // namespace m4test

// m4_tests [SUITE]: runs the cases of SUITE, or every case.
int main(int argc, char **argv) {
    using namespace m4test;
    const char *only = argc > 1 ? argv[1] : nullptr;
    int run = 0, failed = 0;
    for (int i = 0; i < g_count; ++i) {
        const Entry &e = g_cases[i];
        if (only != nullptr && strcmp(only, e.suite) != 0) continue;
        printf("[ RUN      ] %s.%s\n", e.suite, e.name);
        // Checks only count failures and let the case run on, so the counter starts afresh here
        // and a case with several failures adds one to failed.
        g_failures_in_case = 0;
        g_label = nullptr;
        e.fn();
        ++run;
        if (g_failures_in_case != 0) {
            ++failed;
            printf("[  FAILED  ] %s.%s\n", e.suite, e.name);
        } else {
            printf("[       OK ] %s.%s\n", e.suite, e.name);
        }
    }
    printf("%d case(s) run, %d failed%s%s\n", run, failed, only ? " in suite " : "", only ? only : "");
    // A misspelt suite name would otherwise end as a pass with 0 failures; status 2 sets it apart
    // from failed checks, which give 1.
    if (run == 0) {
        printf("no case in suite %s\n", only ? only : "(any)");
        return 2;
    }
    return failed == 0 ? 0 : 1;
}
