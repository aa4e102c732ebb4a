// What the fake modules (tests/fakes/<module>/) were asked, and what they
// answer. A fake stands in for a whole module of the library in a test
// program or fuzz target: each of its functions records one Call here and
// answers with the result set for its name (0 unless a test set another). A
// module's *_reset() functions forget that module's calls and results, so the
// common fixture's reset starts every test afresh.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jyb_fake {

struct Call {
    std::string module;              // "cloud", "connection", "service"
    std::string name;                // the function's name, e.g. "OPP_NET_Pack"
    std::vector<long long> args;     // its whole-number arguments, in order
    std::vector<std::string> texts;  // its text arguments, in order (a null text as "(null)")
    std::vector<uint8_t> bytes;      // the bytes of its buffer or record argument
};

// Every call since each module's last reset, oldest first (a copy: fakes may
// be called from task threads).
std::vector<Call> calls();
// The calls of one function, oldest first.
std::vector<Call> calls_of(std::string_view name);
// The names of the calls, oldest first; with `only`, just those named there.
std::vector<std::string> names(const std::vector<std::string> &only = {});
// Forgets every call (results stay).
void clear();

// What `name` answers from now on, until its module's reset.
void set_result(std::string_view name, long long value);
// The text a function returning one answers (its fake's own default until
// set: an empty text, or null where the real module answers null for nothing
// known); nullopt answers a null pointer.
void set_text(std::string_view name, std::optional<std::string> text);

// For the fakes themselves.
namespace detail {
// Records the call and returns the result set for its name.
long long answer(Call call);
// The text set for `name`, or `fallback` when none was set.
const char *text(std::string_view name, const char *fallback);
// Forgets the module's calls and the results and texts of its functions.
void reset_module(std::string_view module, const std::vector<std::string_view> &functions);
// A text argument as recorded (reads the whole text, so a read past its end shows).
std::string text_arg(const char *s);
std::vector<uint8_t> bytes_arg(const void *p, long long len);
}  // namespace detail

}  // namespace jyb_fake
