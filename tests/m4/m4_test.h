// A small test runner for the Cortex-M4 board under qemu: newlib without
// threads, output and exit status over semihosting. Cases register themselves;
// a run takes one suite name (or none for all) and exits non-zero when a check
// failed or the suite has no cases. A failing check prints the file, line, the
// expression, both values and the table row named by M4_CASE.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace m4test {

using TestFn = void (*)();

struct Registrar {
    Registrar(const char *suite, const char *name, TestFn fn);
};

// Names the table row under test until the scope ends (rows nest one deep).
class CaseLabel {
public:
    explicit CaseLabel(const char *label);
    CaseLabel(const char *label, long index);
    ~CaseLabel();
    CaseLabel(const CaseLabel &) = delete;
    CaseLabel &operator=(const CaseLabel &) = delete;

private:
    const char *saved_;
    long saved_index_;
};

void fail(const char *file, int line, const char *what);
bool check_int(const char *file, int line, const char *a_text, const char *b_text, long long a, long long b);
bool check_mem(const char *file, int line, const char *a_text, const char *b_text, const void *a, const void *b,
               size_t n);
// Compares the first n bytes of a with the terminated text b, and that b has n characters.
bool check_text(const char *file, int line, const char *a_text, const void *a, size_t n, const char *b);

}  // namespace m4test

#define M4_CAT2(a, b) a##b
#define M4_CAT(a, b) M4_CAT2(a, b)

#define M4_TEST(suite, name)                                                                         \
    static void suite##_##name();                                                                    \
    static const m4test::Registrar M4_CAT(reg_, M4_CAT(suite##_##name, __LINE__))(#suite, #name,     \
                                                                                  suite##_##name); \
    static void suite##_##name()

#define M4_CASE(label) const m4test::CaseLabel M4_CAT(m4_case_, __LINE__)(label)
#define M4_CASE_N(label, i) const m4test::CaseLabel M4_CAT(m4_case_, __LINE__)(label, static_cast<long>(i))

#define CHECK(cond) ((cond) ? true : (m4test::fail(__FILE__, __LINE__, #cond), false))
#define CHECK_EQ(a, b) \
    m4test::check_int(__FILE__, __LINE__, #a, #b, static_cast<long long>(a), static_cast<long long>(b))
#define CHECK_MEM(a, b, n) m4test::check_mem(__FILE__, __LINE__, #a, #b, (a), (b), (n))
#define CHECK_TEXT(a, n, b) m4test::check_text(__FILE__, __LINE__, #a, (a), (n), (b))
// Ends the case at the first failure of a check its later steps depend on.
#define REQUIRE(check) \
    do {               \
        if (!(check)) return; \
    } while (0)
